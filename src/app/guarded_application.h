#pragma once
// The application object of the program. An exception that escapes an event handler (a slot, a
// timer tick, a queued call) ends that handler only: it is written as one console line and the
// event loop goes on.
#include <QApplication>
#include <functional>

namespace velm {

// Runs `deliver`; an exception it throws becomes the console line "[App] " + its message, and the
// result is false.
bool run_guarded(const std::function<bool()>& deliver);

class GuardedApplication final : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace velm
