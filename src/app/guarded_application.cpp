/*
 * Routes every event the application delivers through run_guarded, so an exception that escapes a
 * handler becomes a console line and a false result instead of ending the event loop.
 */
#include "app/guarded_application.h"

#include <exception>

#include "common/console.h"

namespace velm {

bool run_guarded(const std::function<bool()>& deliver) {
  try {
    return deliver();
  } catch (const std::exception& e) {
    console_line(QStringLiteral("[App] ") + QString::fromUtf8(e.what()));
  } catch (...) {
    console_line(QStringLiteral("[App] unknown failure"));
  }
  return false;
}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  return run_guarded([&] { return QApplication::notify(receiver, event); });
}

}  // namespace velm
