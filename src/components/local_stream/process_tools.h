#pragma once
// Small process and socket helpers for the server and the tunnel: pid files, live-process checks
// that see through zombies and reused pids, bounded child runs with an argument vector, and
// loopback port checks.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace velm::local_stream {

// The pid written in `pid_file`, when it holds a positive number.
std::optional<qint64> read_pid_file(const QString& pid_file);

// True while `pid` is a process that has not ended (a zombie counts as ended).
bool process_alive(qint64 pid);

// True while `pid` is stopped (by a signal, or held by a debugger).
bool process_stopped(qint64 pid);

// The argument vector of a live process, as the kernel shows it; empty when it has ended.
QStringList process_cmdline(qint64 pid);

// The live processes of the nginx that runs from `state_dir`, wherever their master is: their
// title begins "nginx:" (master, worker, cache processes) and either names the configuration
// file `conf` (a master's title holds its command line) or they hold a file under `state_dir`
// open (the error log every one of them inherits). A name alone never counts.
QList<qint64> server_processes(const QString& state_dir, const QString& conf);

// The files a live process holds open, as the kernel shows their paths.
QStringList open_files(qint64 pid);

// Sends `signal` to `pid` and waits up to `limit_ms` for it to end.
bool signal_and_wait(qint64 pid, int signal, int limit_ms);

struct ChildRun {
  bool started = false;
  bool finished = false;  // false: killed at the time limit
  int exit_code = -1;
  QString output;  // standard output and error, merged
};

// Runs `program` with `args` (never through a shell), its output going to `log_file`, and waits
// up to `limit_ms`; a child still running then is killed.
ChildRun run_bounded(const QString& program, const QStringList& args, const QString& log_file, int limit_ms);

// True when a TCP connection to `host`:`port` is accepted within `limit_ms`. The kernel accepts
// connections for a listening socket whose process does nothing (stopped, hung): see
// server_answers for a server that must do its work.
bool port_answers(const QString& host, int port, int limit_ms);

// True when the server at `host`:`port` answers `request` within `limit_ms` with bytes that
// begin with `prefix`.
bool server_answers(const QString& host, int port, const QByteArray& request, const QByteArray& prefix, int limit_ms);

// The opening bytes of an RTMP handshake (C0 and C1), and what a server's answer begins with.
QByteArray rtmp_hello();
QByteArray rtmp_hello_answer();

// True when `port` can be bound on `host` (empty: every address), as a server would bind it.
bool port_free(const QString& host, int port);

// The last `max_chars` characters of a text, on whole lines, trimmed.
QString tail_text(const QString& text, int max_chars);

// Serialises a step across threads and processes with a lock file; waits up to `limit_ms`.
class FolderLock final {
 public:
  FolderLock(const QString& lock_file, int limit_ms);
  ~FolderLock();
  bool held() const { return fd_ >= 0; }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace velm::local_stream
