#pragma once
// Small text rules shared by the window's labels: cutting a text to a number of characters, and
// numbers written with a fixed count of decimals.
#include <QString>

namespace velm {

// The first `n` characters (Unicode code points, not UTF-16 units) of `text`; a cut never
// splits a character.
QString cut_chars(const QString& text, int n);

// `value` with `decimals` digits after the point, as printf's "%.Nf" writes it: the exact
// binary value rounded to the nearest, a tie going to the even neighbour (12.5 gives "12").
QString format_fixed(double value, int decimals);

}  // namespace velm
