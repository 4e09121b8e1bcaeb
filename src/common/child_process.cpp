/*
 * Finds a program on PATH and runs a child to completion under a time limit, capturing both output
 * streams. run_child wires standard output and error to two close-on-exec pipes, spawns the
 * program in a new process group, then polls both pipes until each reaches end of file or the
 * deadline passes. After the output closes, it waits for the exit in short sleeps within the same
 * deadline. A child still running at the deadline has its whole group killed and is reaped before
 * returning.
 */
#include "common/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velm {
namespace {

// Owns one descriptor and closes it on reset or destruction, so every early return below releases
// the pipe ends opened so far.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// Returns the first regular, executable file made by joining each absolute PATH entry with `name`.
// For PATH "/usr/bin::bin:/opt/" and name "ffmpeg", "/usr/bin/ffmpeg" is checked first, the empty
// and relative entries are skipped, then "/opt/ffmpeg" is checked without a doubled slash.
std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string all(path);
  std::size_t start = 0;
  // The bound allows a start equal to the size, so a trailing colon yields one last empty entry,
  // which the absolute-path test then skips.
  while (start <= all.size()) {
    const std::size_t end = all.find(':', start);
    const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Returns with started false when argv is empty or a pipe or the spawn fails. A timeout_ms of zero
// or less times out on the first pass of the read loop, and the child is killed at once.
ChildResult run_child(const std::vector<std::string>& argv, int timeout_ms) {
  ChildResult r;
  if (argv.empty()) return r;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting these pipe ends; the dup2 actions below give it
  // clear copies on descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Its own process group, so a time-out kills whatever the program started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the pipes would never reach end of file and the read
  // loop would run until the deadline.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return r;
  r.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    // Only streams still open are polled, so a stream that has ended is not read again.
    if (out_open) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_r.fd, POLLIN, 0};
    const int p = ::poll(fds, n, static_cast<int>(left));
    if (p < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up is read too: the read then returns 0, which marks that stream closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out_r.fd;
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }

  int status = 0;
  if (r.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return r;
  }
  // Output closed: wait for the exit within what is left of the limit.
  for (;;) {
    // WNOHANG with a 2 ms sleep keeps this wait under the same deadline as the reads.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return r;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return r;
    }
    ::usleep(2000);
  }
  // A child ended by a signal leaves exited false and exit_code at -1.
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace velm
