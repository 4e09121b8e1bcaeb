/*
 * Starts a child with its standard input on a pipe the parent writes to, and tracks its exit.
 * Writes hold io_m_ for their whole length; reaping holds status_m_. close_stdin sets an atomic
 * flag, so a close requested during a write is carried out by that write when it returns. The exit
 * status is collected once through poll_locked and is cached after that.
 */
#include "common/pipe_child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace velm {

// Resolves the program with find_program before spawning, so a missing program throws a clear
// message rather than a spawn error code.
std::shared_ptr<PipeChild> PipeChild::spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("empty command");
  const std::string program = find_program(argv[0]);
  if (program.empty()) throw std::runtime_error("program not found: " + argv[0]);

  // Both ends are close-on-exec. The dup2 below gives the child a clear copy of the read end on
  // descriptor 0, and the write end stays out of every child.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group: a terminal's interrupt reaches the window, not the encoder. The child
  // starts with default signal handling, whatever the window ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw std::runtime_error(std::string(std::strerror(rc)) + ": " + program);
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<PipeChild>(new PipeChild(pid, fds[1]));
}

// close_stdin runs first, so a child waiting on its input sees end of file. A child that has not
// ended by then is killed and reaped, leaving no zombie.
PipeChild::~PipeChild() {
  close_stdin();
  std::lock_guard<std::mutex> lock(status_m_);
  if (!reaped_) {
    if (!poll_locked()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
}

// The stall limit of -1 makes poll wait without a limit. A descriptor already switched to
// non-blocking by write_all_within therefore still blocks here until the child reads.
bool PipeChild::write_all(const void* data, std::size_t size, std::string* error) {
  std::lock_guard<std::mutex> lock(io_m_);
  return write_locked(data, size, -1, nullptr, error);
}

bool PipeChild::write_all_within(const void* data, std::size_t size, int stall_ms, bool* stalled,
                                 std::string* error) {
  std::lock_guard<std::mutex> lock(io_m_);
  // The switch to non-blocking happens once and is never undone; non_blocking_ records that it is
  // done.
  if (fd_ >= 0 && !non_blocking_) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) non_blocking_ = true;
  }
  // A negative stall_ms becomes 0, so a full pipe counts as a stall at once.
  return write_locked(data, size, std::max(stall_ms, 0), stalled, error);
}

bool PipeChild::write_locked(const void* data, std::size_t size, int stall_ms, bool* stalled, std::string* error) {
  if (stalled) *stalled = false;
  // On any failure the descriptor is closed only if a close was requested during the write;
  // otherwise it stays open for later writes.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (close_requested_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  };
  if (fd_ < 0 || close_requested_) return fail("standard input closed");

  // A broken pipe must come back as EPIPE, not as a signal that ends the program: SIGPIPE is
  // held back on this thread for the write and a pending one is taken away afterwards.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  int err = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN comes only from a non-blocking descriptor. With a 500 ms stall_ms, a child that reads
    // nothing for 500 ms ends the write with ETIMEDOUT and sets *stalled.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The pipe is full: wait until the child takes some of it, or for as long as allowed.
      pollfd out{fd_, POLLOUT, 0};
      const int ready = ::poll(&out, 1, stall_ms);
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready == 0) {
        if (stalled) *stalled = true;
        err = ETIMEDOUT;
      } else {
        err = errno;
      }
      break;
    }
    // A write that returns 0 bytes is reported as EIO, so the loop cannot spin on it.
    err = n < 0 ? errno : EIO;
    break;
  }
  // Consumes the SIGPIPE the failed write left pending on this thread before the old mask comes
  // back, so it is never delivered.
  if (err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return fail(std::strerror(err));
  // Carries out a close that close_stdin requested while this write held the lock.
  if (close_requested_) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

// Polls FIONREAD each millisecond until no bytes are left unread in the pipe, giving up once the
// deadline passes or the child has ended.
bool PipeChild::wait_read(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int unread = 0;
    {
      std::lock_guard<std::mutex> lock(io_m_);
      if (fd_ < 0 || close_requested_ || ::ioctl(fd_, FIONREAD, &unread) != 0) return false;
    }
    if (unread == 0) return true;
    if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The flag is set before the lock is tried, so a write now under way sees it and closes the
// descriptor itself.
void PipeChild::close_stdin() {
  close_requested_ = true;
  std::unique_lock<std::mutex> lock(io_m_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the running write closes it when it returns
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// While a write holds the lock and no close was requested, the input counts as open.
bool PipeChild::has_stdin() const {
  if (close_requested_) return false;
  std::unique_lock<std::mutex> lock(io_m_, std::try_to_lock);
  return !lock.owns_lock() || fd_ >= 0;
}

// Called with status_m_ held. Maps the status once and caches it: exit 3 gives 3, SIGKILL (9)
// gives 137, anything else gives -1.
std::optional<int> PipeChild::poll_locked() {
  if (reaped_) return status_code_;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w != pid_) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(status)) status_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) status_code_ = 128 + WTERMSIG(status);
  else status_code_ = -1;
  return status_code_;
}

std::optional<int> PipeChild::exit_code() {
  std::lock_guard<std::mutex> lock(status_m_);
  return poll_locked();
}

// The flag is set before the check, so even a child that has already exited is reported as ended
// by its owner.
void PipeChild::kill_now() {
  ended_by_owner_ = true;
  std::lock_guard<std::mutex> lock(status_m_);
  if (!poll_locked()) ::kill(pid_, SIGKILL);
}

// Polls exit_code each millisecond, so the wait lasts at most about `ms` plus one sleep.
bool PipeChild::wait_for(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (exit_code()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velm
