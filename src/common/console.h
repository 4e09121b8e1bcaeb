#pragma once
// One console line per report: a bracketed tag followed by the text, UTF-8, flushed at once.
#include <QString>
#include <functional>

namespace velm {

// Writes `line` and a line feed to standard output and flushes. Safe from any thread.
void console_line(const QString& line);

// Tests capture console lines: while a sink is set, lines go to it instead of standard output.
// Returns the previous sink.
using ConsoleSink = std::function<void(const QString&)>;
ConsoleSink set_console_sink(ConsoleSink sink);

}  // namespace velm
