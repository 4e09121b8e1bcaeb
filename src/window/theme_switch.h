#pragma once
// The two looks on one window. The window carries a single style sheet that holds both looks, each
// rule keyed by the window's "look" property, so a switch changes no sheet: it flips the property
// and brings widgets up to date one by one. Settings pages that are not shown are brought up to
// date when their tab is chosen, so a switch costs the shown part of the window only.
#include <QString>

class QTabWidget;
class QWidget;

namespace velm {

// `sheet` with every selector keyed to the look `look` ("light" or "dark") of the nearest window
// that has the "look" property: once as a descendant of it, once as that window itself.
QString keyed_look_sheet(const QString& sheet, const QString& look);

// Both looks of window_sheet(), keyed.
QString looks_sheet();

// The look's name for a dark flag: "dark" or "light".
QString look_name(bool dark);

// Puts the look on `window` the first time (the keyed sheet and the property). From then on the
// tooltips of the window's widgets are shown on behalf of the window, so that its sheet alone
// styles them, whatever sheets the widgets and their parents carry of their own.
void apply_initial_look(QWidget* window, bool dark);

// Switches `window` to the other look: flips the property, restyles every widget outside the
// settings pages of `pages` that are not shown, and those pages when their tab is chosen.
void switch_look(QWidget* window, QTabWidget* pages, bool dark);

}  // namespace velm
