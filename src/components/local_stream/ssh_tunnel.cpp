/*
 * Reads the tunnel settings, starts ssh with a remote forward of the HLS port and keeps one such
 * tunnel per state folder. A started tunnel is recorded in two files: its pid, and the
 * NUL-separated program and arguments it was run with. Later calls find it again only when that
 * pid still runs exactly that command. ensure_tunnel reuses a matching tunnel, ends one recorded
 * with other settings, and writes the record only after a new ssh has stayed alive for the settle
 * time; stop_tunnel ends the recorded one and removes the record.
 */
#include "components/local_stream/ssh_tunnel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <unistd.h>

#include "components/local_stream/process_tools.h"

namespace velm::local_stream {

namespace {

struct TunnelFiles {
  QString pid_file, args_file, log_file;
};

TunnelFiles tunnel_files(const ServerConfig& c) {
  const QDir d(c.state_dir);
  return {d.filePath(QStringLiteral("tunnel.pid")), d.filePath(QStringLiteral("tunnel.args")),
          d.filePath(QStringLiteral("logs/tunnel.log"))};
}

// Accepts a JSON number or a numeric string: 8080 and "8080" give 8080, while 0, 70000, "x" or a
// missing value give -1.
int port_value(const QJsonValue& v) {
  const int p = v.isDouble() ? v.toInt(-1) : (v.isString() ? v.toString().toInt() : -1);
  return p >= 1 && p <= 65535 ? p : -1;
}

// The recorded tunnel's pid when that process still runs `program` with `args`. A stand-in
// script shows its interpreter first, so the match is on the program and the arguments that
// follow it.
std::optional<qint64> running_tunnel(const TunnelFiles& f, const QString& program, const QStringList& args) {
  const std::optional<qint64> pid = read_pid_file(f.pid_file);
  if (!pid) return std::nullopt;
  const QStringList cmd = process_cmdline(*pid);
  // The cmdline must hold the program plus every argument; an ended process gives an empty one.
  if (cmd.size() < args.size() + 1) return std::nullopt;
  // With n arguments, the last n entries must equal them and the entry just before must be the
  // program: for [ssh, -N, ...] the start is 1.
  const int start = static_cast<int>(cmd.size() - args.size());
  if (cmd.mid(start) != args || cmd.at(start - 1) != program) return std::nullopt;
  return pid;
}

QStringList recorded_arguments(const TunnelFiles& f) {
  QFile in(f.args_file);
  if (!in.open(QIODevice::ReadOnly)) return {};
  QByteArray all = in.readAll();
  if (all.isEmpty()) return {};
  QStringList out;
  for (const QByteArray& a : all.split('\0')) out << QString::fromUtf8(a);
  // "a\0b\0" splits into a, b and a trailing empty element, which is dropped; the first element
  // left is the program.
  out.removeLast();  // the record ends with a separator
  return out;
}

// The pid file first, then the program and each argument ended by NUL, the layout
// recorded_arguments reads; a file that cannot be opened is left unwritten without an error.
void write_record(const TunnelFiles& f, qint64 pid, const QString& program, const QStringList& args) {
  QFile p(f.pid_file);
  if (p.open(QIODevice::WriteOnly | QIODevice::Truncate)) p.write(QByteArray::number(pid) + '\n');
  QFile a(f.args_file);
  if (a.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    a.write(program.toUtf8() + '\0');
    for (const QString& s : args) a.write(s.toUtf8() + '\0');
  }
}

void end_group(qint64 pid, int limit_ms) {
  // The tunnel was started detached, in a session and process group of its own: the group goes
  // with it (a stand-in script's children included), never ours.
  if (!process_alive(pid)) return;
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  // The group is signalled only when getpgid succeeded with a group above 1 that is not ours. Then
  // the process itself gets SIGTERM and, if still alive after `limit_ms`, SIGKILL with one more
  // second.
  if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGTERM);
  if (!signal_and_wait(pid, SIGTERM, limit_ms)) signal_and_wait(pid, SIGKILL, 1000);
}

}  // namespace

bool valid_destination(const QString& destination) {
  static const QRegularExpression re(
      QStringLiteral("^(?:[A-Za-z0-9_][A-Za-z0-9._-]{0,63}@)?[A-Za-z0-9](?:[A-Za-z0-9.-]{0,252}[A-Za-z0-9])?$"));
  return re.match(destination).hasMatch();
}

// `why` must not be null; every failure sets it. A missing file reads as "no tunnel host set",
// just as an empty tunnel_host does.
std::optional<TunnelSettings> read_tunnel_settings(const QString& settings_file, QString* why) {
  QFile f(settings_file);
  if (!f.open(QIODevice::ReadOnly)) {
    *why = QStringLiteral("no tunnel host set");
    return std::nullopt;
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(f.read(64 * 1024), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    *why = QStringLiteral("%1 is not a JSON object").arg(settings_file);
    return std::nullopt;
  }
  const QJsonObject o = doc.object();
  TunnelSettings s;
  s.destination = o.value(QStringLiteral("tunnel_host")).toString().trimmed();
  if (s.destination.isEmpty()) {
    *why = QStringLiteral("no tunnel host set");
    return std::nullopt;
  }
  if (!valid_destination(s.destination)) {
    *why = QStringLiteral("the tunnel host in %1 is not a valid host name").arg(settings_file);
    return std::nullopt;
  }
  s.host = s.destination.section('@', -1);
  s.remote_port = port_value(o.value(QStringLiteral("tunnel_port")));
  if (s.remote_port < 0) {
    *why = QStringLiteral("the tunnel port in %1 is not a port number").arg(settings_file);
    return std::nullopt;
  }
  // ssh_port may be absent; when present it must be a valid port too.
  if (o.contains(QStringLiteral("ssh_port"))) {
    s.ssh_port = port_value(o.value(QStringLiteral("ssh_port")));
    if (s.ssh_port < 0) {
      *why = QStringLiteral("the ssh port in %1 is not a port number").arg(settings_file);
      return std::nullopt;
    }
  }
  return s;
}

QStringList tunnel_arguments(const TunnelSettings& s, int local_port, int connect_timeout_s) {
  QStringList a{QStringLiteral("-N"),
                QStringLiteral("-T"),
                QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
                QStringLiteral("-o"), QStringLiteral("ConnectTimeout=%1").arg(connect_timeout_s),
                QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=15"),
                QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3")};
  if (s.ssh_port > 0) a << QStringLiteral("-p") << QString::number(s.ssh_port);
  a << QStringLiteral("-R") << QStringLiteral("0.0.0.0:%1:127.0.0.1:%2").arg(s.remote_port).arg(local_port);
  a << QStringLiteral("--") << s.destination;
  return a;
}

TunnelResult ensure_tunnel(const ServerConfig& c, const TunnelSettings& s) {
  TunnelResult r;
  if (c.ssh_program.isEmpty()) {
    r.detail = QStringLiteral("ssh was not found (Debian package openssh-client)");
    return r;
  }
  const TunnelFiles f = tunnel_files(c);
  QDir().mkpath(c.state_dir);
  // One tunnel start at a time, also across windows.
  const FolderLock lock(QDir(c.state_dir).filePath(QStringLiteral(".tunnel.lock")),
                        c.tunnel_settle_ms + c.lock_limit_ms);
  // The lock wait allowed above is the settle time plus lock_limit_ms, since the holder may spend
  // a whole settle time watching its ssh; without the lock nothing is started.
  if (!lock.held()) {
    r.detail = QStringLiteral("another tunnel start did not finish in time");
    return r;
  }
  const QStringList args = tunnel_arguments(s, c.http_port, c.ssh_connect_timeout_s);
  // The same program and arguments as now, still running: that tunnel is reused untouched.
  if (const std::optional<qint64> pid = running_tunnel(f, c.ssh_program, args)) {
    r.ok = r.reused = true;
    r.pid = *pid;
    r.detail = QStringLiteral("the SSH tunnel to %1 is already running").arg(s.host);
    return r;
  }
  // A tunnel recorded with other settings is ours: it is ended before the new one starts.
  const QStringList old = recorded_arguments(f);
  if (!old.isEmpty()) {
    // The old record is matched against its own command, not the new one, so only that exact
    // process and its group are ended.
    if (const std::optional<qint64> pid = running_tunnel(f, old.first(), old.mid(1))) end_group(*pid, 3000);
  }
  // Both record files go before the start, so a start that fails leaves no record.
  QFile::remove(f.pid_file);
  QFile::remove(f.args_file);
  QDir().mkpath(QFileInfo(f.log_file).absolutePath());

  QProcess p;
  p.setProgram(c.ssh_program);
  p.setArguments(args);
  p.setStandardInputFile(QProcess::nullDevice());
  // The log is truncated for output, then errors are appended to the same file, so it holds only
  // this run.
  p.setStandardOutputFile(f.log_file, QIODevice::Truncate);
  p.setStandardErrorFile(f.log_file, QIODevice::Append);
  qint64 pid = 0;
  if (!p.startDetached(&pid) || pid <= 0) {
    r.detail = QStringLiteral("ssh could not be started");
    return r;
  }
  QElapsedTimer t;
  t.start();
  // ssh must stay alive for the whole settle time; one that exits earlier, such as on a refused
  // key or an unbindable remote port, is reported with the last 300 characters of its log.
  while (t.elapsed() < c.tunnel_settle_ms) {
    if (!process_alive(pid)) {
      QFile log(f.log_file);
      const QString said = log.open(QIODevice::ReadOnly) ? tail_text(QString::fromLocal8Bit(log.readAll()), 300) : QString();
      r.detail = QStringLiteral("the SSH tunnel to %1 ended at once").arg(s.host) +
                 (said.isEmpty() ? QString() : QStringLiteral(": ") + said);
      return r;
    }
    QThread::msleep(50);
  }
  // The record is written only now, after ssh has stayed alive for the whole settle time.
  write_record(f, pid, c.ssh_program, args);
  r.ok = true;
  r.pid = pid;
  r.detail = QStringLiteral("SSH tunnel to %1 started").arg(s.host);
  return r;
}

// No record means no tunnel of ours: true at once. The record is removed even when its pid no
// longer runs the recorded command; the result is false only when the process still lives after
// being ended.
bool stop_tunnel(const ServerConfig& c, int limit_ms) {
  const TunnelFiles f = tunnel_files(c);
  const QStringList old = recorded_arguments(f);
  if (old.isEmpty()) return true;
  const std::optional<qint64> pid = running_tunnel(f, old.first(), old.mid(1));
  if (pid) end_group(*pid, limit_ms);
  QFile::remove(f.pid_file);
  QFile::remove(f.args_file);
  return !pid || !process_alive(*pid);
}

}  // namespace velm::local_stream
