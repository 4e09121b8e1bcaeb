#pragma once
// SIGTERM and SIGINT end the program the way closing the window does: the signal handler only
// writes a byte into a pipe; a socket notifier on the GUI thread reads it and runs the quit step
// there (the window's close, which stops the run in its fixed order and finishes a recording).
// A second signal while that step runs ends the program at once (default handling again).
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace velm {

class QuitSignals final : public QObject {
  Q_OBJECT

 public:
  explicit QuitSignals(std::function<void(int signal)> on_quit, QObject* parent = nullptr);
  ~QuitSignals() override;  // restores default handling
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void on_readable();

  std::function<void(int)> on_quit_;
  QSocketNotifier* notifier_ = nullptr;
  int fds_[2] = {-1, -1};
};

}  // namespace velm
