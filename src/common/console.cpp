/*
 * Each line goes to the installed sink, or else to standard output as UTF-8 with a line feed. One
 * mutex covers both, so lines from different threads never interleave, and a sink must not call
 * console_line.
 */
#include "common/console.h"

#include <QByteArray>
#include <cstdio>
#include <mutex>

namespace velm {
namespace {
std::mutex g_console_mutex;
ConsoleSink g_sink;
}  // namespace

void console_line(const QString& line) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

ConsoleSink set_console_sink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  ConsoleSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace velm
