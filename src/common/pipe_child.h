#pragma once
// A child process fed through a pipe on its standard input: started with an argument vector (no
// shell), written from any one thread while another thread may end it. Owns the process: the
// destructor kills a child that still runs and reaps it.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace velm {

class PipeChild final {
 public:
  // Starts argv[0] (a bare name is looked up with find_program) with standard input a new pipe,
  // standard error the null device and standard output inherited, in a process group of its
  // own. Throws std::runtime_error with the reason when the program cannot be started.
  static std::shared_ptr<PipeChild> spawn(const std::vector<std::string>& argv);

  ~PipeChild();
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's standard input, blocking while the pipe is full. Returns
  // false with the reason in `error` when the pipe is closed or broken. Never raises SIGPIPE.
  bool write_all(const void* data, std::size_t size, std::string* error);
  // As write_all, but gives up when the child has taken nothing for `stall_ms` milliseconds:
  // false with `*stalled` set (the child is left as it is). From the first such call on, the
  // write end does not block (the child's end is not affected).
  bool write_all_within(const void* data, std::size_t size, int stall_ms, bool* stalled, std::string* error);
  // Waits up to `ms` milliseconds until the child has read everything written to it so far; true
  // when it has. False at once when the input is closed, and as soon as the child has ended.
  bool wait_read(int ms);
  // Closes the write end. When another thread is inside write_all the close happens as soon as
  // that write returns, so a descriptor is never closed under a running write.
  void close_stdin();
  bool has_stdin() const;

  // The exit status once the child has ended: the exit code, or 128 + signal number for a child
  // ended by a signal. Absent while it runs. Never blocks.
  std::optional<int> exit_code();
  bool running() { return !exit_code().has_value(); }

  // Ends the child at once (SIGKILL) when it still runs and marks it as ended by its owner.
  void kill_now();
  // Waits up to `ms` milliseconds for the child to end; true when it has.
  bool wait_for(int ms);
  // True once kill_now() was called: an end the owner asked for, not one of the child's own.
  bool ended_by_owner() const { return ended_by_owner_.load(); }

 private:
  PipeChild(pid_t pid, int stdin_fd) : pid_(pid), fd_(stdin_fd) {}
  std::optional<int> poll_locked();
  bool write_locked(const void* data, std::size_t size, int stall_ms, bool* stalled, std::string* error);

  const pid_t pid_;
  std::mutex status_m_;  // guards reaping
  bool reaped_ = false;
  int status_code_ = -1;

  mutable std::mutex io_m_;  // held for the whole of a write
  int fd_ = -1;
  bool non_blocking_ = false;  // under io_m_
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> ended_by_owner_{false};
};

using PipeChildPtr = std::shared_ptr<PipeChild>;

// A field holding a child handle, read and replaced as one unit from any thread. A reader keeps
// the child alive for as long as it holds the handle it loaded.
class SharedChildSlot final {
 public:
  SharedChildSlot() = default;
  SharedChildSlot(const SharedChildSlot&) = delete;
  SharedChildSlot& operator=(const SharedChildSlot&) = delete;

  PipeChildPtr load() const {
    std::lock_guard<std::mutex> lock(m_);
    return child_;
  }
  void store(PipeChildPtr child) {
    PipeChildPtr old;
    {
      std::lock_guard<std::mutex> lock(m_);
      old = std::move(child_);
      child_ = std::move(child);
    }
  }
  PipeChildPtr exchange(PipeChildPtr child) {
    std::lock_guard<std::mutex> lock(m_);
    std::swap(child_, child);
    return child;
  }
  // Clears the field only when it still holds `expected`; true when it did.
  bool clear_if(const PipeChildPtr& expected) {
    PipeChildPtr old;
    std::lock_guard<std::mutex> lock(m_);
    if (child_ != expected) return false;
    old = std::move(child_);
    child_.reset();
    return true;
  }
  explicit operator bool() const { return static_cast<bool>(load()); }

 private:
  mutable std::mutex m_;
  PipeChildPtr child_;
};

}  // namespace velm
