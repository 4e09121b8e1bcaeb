/*
 * Reads process facts from /proc and probes loopback sockets, for code that must recognise, watch
 * and stop the private nginx and its tunnel. process_state is the one reader of /proc/<pid>/stat;
 * process_alive, process_cmdline and server_processes build on it in turn, so an ended or zombie
 * process is treated as gone by each of them. Socket checks connect without blocking and wait with
 * poll, so none outlasts its time limit. run_bounded and FolderLock bound how long a child run or
 * a lock wait can take.
 */
#include "components/local_stream/process_tools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velm::local_stream {

namespace {

// The one-letter state of a process from /proc/<pid>/stat ('\0' when it is gone).
char process_state(qint64 pid) {
  // The stat line reads "pid (comm) S ...": for "812 (nginx) S 1 ..." the state 'S' is two bytes
  // after the last ')'. A missing file means the process has ended.
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return '\0';
  const QByteArray stat = f.readAll();
  // The name is in parentheses and may hold anything; the state follows the last ')'.
  const int close = stat.lastIndexOf(')');
  if (close < 0 || close + 2 >= stat.size()) return '\0';
  return stat.at(close + 2);
}

// No name lookup: an empty host means INADDR_ANY, anything else must be a dotted IPv4 address, so
// "localhost" gives false.
bool fill_ipv4(const QString& host, int port, sockaddr_in* a) {
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  if (host.isEmpty()) {
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return ::inet_pton(AF_INET, host.toLatin1().constData(), &a->sin_addr) == 1;
}

}  // namespace

// Reads at most 32 bytes: "4321\n" gives 4321, while an empty file, text, zero or a negative
// number gives nothing.
std::optional<qint64> read_pid_file(const QString& pid_file) {
  QFile f(pid_file);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  bool ok = false;
  const qint64 pid = f.read(32).trimmed().toLongLong(&ok);
  if (!ok || pid <= 0) return std::nullopt;
  return pid;
}

// 'Z' is a zombie and 'X' a dead process: both count as ended, like a missing entry.
bool process_alive(qint64 pid) {
  if (pid <= 0) return false;
  const char s = process_state(pid);
  return s != '\0' && s != 'Z' && s != 'X';
}

// 'T' is stopped by a signal, 't' stopped by tracing.
bool process_stopped(qint64 pid) {
  const char s = process_state(pid);
  return s == 'T' || s == 't';
}

// Arguments are NUL-separated with a trailing NUL, chopped so no empty last element appears; a
// process with an empty cmdline, such as a kernel thread, gives an empty list.
QStringList process_cmdline(qint64 pid) {
  QStringList out;
  if (!process_alive(pid)) return out;
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return out;
  QByteArray all = f.readAll();
  if (all.endsWith('\0')) all.chop(1);
  if (all.isEmpty()) return out;
  for (const QByteArray& part : all.split('\0')) out << QString::fromLocal8Bit(part);
  return out;
}

// Entries that cannot be read, such as another user's descriptors, are skipped; readlink does not
// end its result with NUL, so its returned length is used.
QStringList open_files(qint64 pid) {
  QStringList out;
  const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
  const QByteArray d = QFile::encodeName(dir);
  DIR* fds = ::opendir(d.constData());
  if (!fds) return out;
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[4096];
    const QByteArray link = d + '/' + e->d_name;
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n > 0) out << QFile::decodeName(QByteArray(target, int(n)));
  }
  ::closedir(fds);
  return out;
}

// Our own pid and any title not starting with "nginx:" are skipped. The title match on `conf` is
// tried first, and reading every descriptor link is the fallback.
QList<qint64> server_processes(const QString& state_dir, const QString& conf) {
  QList<qint64> out;
  if (state_dir.isEmpty()) return out;
  // The trailing '/' keeps sibling folders out: with state /s/local-server, a file in
  // /s/local-server2 does not match.
  const QString prefix = QDir::cleanPath(state_dir) + '/';
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    bool numeric = false;
    const qint64 pid = QByteArray(e->d_name).toLongLong(&numeric);
    if (!numeric || pid <= 0 || pid == ::getpid()) continue;
    const QStringList cmd = process_cmdline(pid);
    if (cmd.isEmpty() || !cmd.first().startsWith(QLatin1String("nginx:"))) continue;
    const QString title = cmd.join(' ');
    bool ours = !conf.isEmpty() && title.contains(conf);
    if (!ours) {
      for (const QString& f : open_files(pid)) {
        if (f.startsWith(prefix)) {
          ours = true;
          break;
        }
      }
    }
    if (ours) out << pid;
  }
  ::closedir(proc);
  // Returned in ascending pid order, whatever order /proc lists them in.
  std::sort(out.begin(), out.end());
  return out;
}

// A process already gone gives true without a signal. Otherwise it is polled every 20 ms, and
// false means it still lived after `limit_ms` although the signal was sent.
bool signal_and_wait(qint64 pid, int signal, int limit_ms) {
  if (!process_alive(pid)) return true;
  ::kill(static_cast<pid_t>(pid), signal);
  QElapsedTimer t;
  t.start();
  while (process_alive(pid)) {
    if (t.elapsed() > limit_ms) return false;
    QThread::msleep(20);
  }
  return true;
}

ChildRun run_bounded(const QString& program, const QStringList& args, const QString& log_file, int limit_ms) {
  ChildRun r;
  {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setStandardInputFile(QProcess::nullDevice());
    // Output goes to a file: a daemon that the child leaves behind must not hold our pipes.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardOutputFile(log_file, QIODevice::Truncate);
    p.start();
    r.started = p.waitForStarted(limit_ms);
    if (r.started) {
      r.finished = p.waitForFinished(limit_ms);
      if (!r.finished) {
        // A child killed at the limit keeps exit_code -1, as does one that ended by a crash.
        p.kill();
        p.waitForFinished(1000);
      } else {
        r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
      }
    }
  }
  QFile f(log_file);
  // Only the first 64 KiB of the log are returned.
  if (f.open(QIODevice::ReadOnly)) r.output = QString::fromLocal8Bit(f.read(64 * 1024));
  return r;
}

// An empty host means 127.0.0.1. A connect that completes at once succeeds; one still in progress
// must become writable within `limit_ms` with SO_ERROR 0, so a refused or silent port gives false.
bool port_answers(const QString& host, int port, int limit_ms) {
  sockaddr_in a;
  if (!fill_ipv4(host.isEmpty() ? QStringLiteral("127.0.0.1") : host, port, &a)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, limit_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool server_answers(const QString& host, int port, const QByteArray& request, const QByteArray& prefix, int limit_ms) {
  sockaddr_in a;
  if (!fill_ipv4(host.isEmpty() ? QStringLiteral("127.0.0.1") : host, port, &a)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  QElapsedTimer t;
  t.start();
  // One deadline covers connect, send and receive: left() is the time still remaining, never below
  // zero.
  auto left = [&] { return std::max<qint64>(0, limit_ms - t.elapsed()); };
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::poll(&p, 1, int(left())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  int sent = 0;
  QByteArray got;
  // Sends the request while reading. Reading stops once as many bytes as `prefix` holds have
  // arrived, on close or error, or at the deadline.
  while (connected && got.size() < prefix.size() && left() > 0) {
    pollfd p{fd, short(sent < request.size() ? POLLIN | POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, int(left())) != 1) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += int(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Only bytes up to the length of `prefix` are kept: with a one-byte prefix, only the first
      // byte of a longer reply is compared.
      got.append(buf, int(std::min<ssize_t>(n, prefix.size() - got.size())));
    }
  }
  ::close(fd);
  return got.size() == prefix.size() && got == prefix;
}

QByteArray rtmp_hello() {
  // 1537 bytes in all: one for C0 and 1536 for C1.
  QByteArray c(1 + 1536, '\0');
  c[0] = 3;  // the protocol version; C1 is a time, four zeros and bytes of no meaning
  for (int i = 9; i < c.size(); ++i) c[i] = char(i * 31);
  return c;
}

// A server's S0 repeats version 3, so one byte shows that an RTMP server answered.
QByteArray rtmp_hello_answer() { return QByteArray(1, 3); }

// SO_REUSEADDR lets a port whose last connections are still in TIME_WAIT count as free, as it
// would for a server that sets the same option. The socket listens and is closed at once.
bool port_free(const QString& host, int port) {
  sockaddr_in a;
  if (!fill_ipv4(host, port, &a)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// For "a\nbb\nccc" and max 5, the tail "b\nccc" is cut after its first newline to "ccc"; a tail
// with no newline is kept as cut.
QString tail_text(const QString& text, int max_chars) {
  QString t = text.trimmed();
  if (t.size() <= max_chars) return t;
  t = t.right(max_chars);
  const int nl = t.indexOf('\n');
  if (nl >= 0 && nl + 1 < t.size()) t = t.mid(nl + 1);
  return t.trimmed();
}

// flock locks belong to the open file description, so two FolderLocks on one file exclude each
// other even within one process. The non-blocking attempt is retried every 25 ms; a failed open or
// a timeout leaves held() false.
FolderLock::FolderLock(const QString& lock_file, int limit_ms) {
  const int fd = ::open(QFile::encodeName(lock_file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  QElapsedTimer t;
  t.start();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (t.elapsed() > limit_ms) {
      ::close(fd);
      return;
    }
    QThread::msleep(25);
  }
  fd_ = fd;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace velm::local_stream
