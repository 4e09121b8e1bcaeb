/*
 * A one-byte socket pair carries each caught signal from the handler to the thread that owns this
 * object. The handler writes the signal number into fds_[0], and a QSocketNotifier on fds_[1]
 * wakes that thread, which drains the socket and passes the last signal to on_quit_. If socketpair
 * fails, no handler is installed, so both signals keep their default handling.
 */
#include "app/quit_signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velm {
namespace {

volatile std::sig_atomic_t g_write_fd = -1;

void on_signal(int sig) {
  // write may change errno, so it is put back for the code the signal interrupted.
  const int saved = errno;
  const int fd = g_write_fd;
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> on_quit, QObject* parent)
    : QObject(parent), on_quit_(std::move(on_quit)) {
  // Non-blocking ends the drain loop in on_readable once the socket is empty, and makes a write to
  // a full socket fail rather than block inside the handler.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { on_readable(); });
  g_write_fd = fds_[0];
  set_handler(SIGTERM, on_signal);
  set_handler(SIGINT, on_signal);
}

QuitSignals::~QuitSignals() {
  set_handler(SIGTERM, SIG_DFL);
  set_handler(SIGINT, SIG_DFL);
  g_write_fd = -1;
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void QuitSignals::on_readable() {
  unsigned char b = 0;
  int sig = 0;
  while (::read(fds_[1], &b, 1) == 1) sig = b;
  if (sig == 0) return;
  // A second signal during the orderly end ends the program at once.
  set_handler(SIGTERM, SIG_DFL);
  set_handler(SIGINT, SIG_DFL);
  if (on_quit_) on_quit_(sig);
}

}  // namespace velm
