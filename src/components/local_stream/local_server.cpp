/*
 * Runs a local nginx with its RTMP module as the streaming server: ensure_installed tests program
 * and module with a config check, start_server starts or replaces the server, stop_server ends it,
 * check_server reports its state, and addresses starts it and builds the push and play addresses.
 * A server counts as ours by its pid file plus the master's command line, and as working when both
 * ports answer. mutex_ serialises install, start and stop in this process, a lock file serialises
 * starts on the state folder, and address_mutex_ serialises address requests. Failures are thrown
 * as runtime_error with a message naming the cause.
 */
#include "components/local_stream/local_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <csignal>
#include <future>
#include <stdexcept>
#include <tuple>
#include <sys/stat.h>

#include "components/local_stream/lan_address.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"
#include "components/local_stream/ssh_tunnel.h"
#include "components/local_stream/upnp_mapping.h"

namespace velm::local_stream {

namespace {

// RTMP is for publishing from this machine only.
const QString kRtmpHost = QStringLiteral("127.0.0.1");

// How long a running server may take to answer the check.
constexpr int kAnswerLimitMs = 1500;

// What the HLS port is asked: its "/" answers 404 at once and writes nothing to the error log,
// which a look every few seconds during a push would otherwise fill.
const QByteArray kHttpHello = "HEAD / HTTP/1.0\r\n\r\n";

// E.g. 1500 gives "1.5 s" and 12345 gives "12.3 s" (three significant digits).
QString seconds(int ms) { return QString::number(ms / 1000.0, 'g', 3) + QStringLiteral(" s"); }

[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

QString install_hint(const QString& packages) {
  return QStringLiteral("Install the Debian packages %1: sudo apt-get install -y --no-install-recommends %1")
      .arg(packages);
}

// E.g. {12, 34} gives "12, 34".
QString pid_list(const QList<qint64>& pids) {
  QStringList parts;
  for (const qint64 pid : pids) parts << QString::number(pid);
  return parts.join(QStringLiteral(", "));
}

// Which of the two ports did not answer, in words.
QString silent_ports(const ServerHealth& h, const ServerConfig& c) {
  if (!h.rtmp_answers && !h.http_answers)
    return QStringLiteral("neither RTMP port %1 nor HLS port %2 answered within %3")
        .arg(c.rtmp_port)
        .arg(c.http_port)
        .arg(seconds(kAnswerLimitMs));
  if (!h.rtmp_answers)
    return QStringLiteral("RTMP port %1 did not answer within %2").arg(c.rtmp_port).arg(seconds(kAnswerLimitMs));
  return QStringLiteral("HLS port %1 did not answer within %2").arg(c.http_port).arg(seconds(kAnswerLimitMs));
}

// "; process 123 of it is stopped", or nothing.
QString stopped_note(const ServerHealth& h) {
  if (h.stopped.isEmpty()) return QString();
  return (h.stopped.size() == 1 ? QStringLiteral("; process %1 of it is stopped")
                                : QStringLiteral("; its processes %1 are stopped"))
      .arg(pid_list(h.stopped));
}

// Truncates earlier content; false when the file cannot be opened or the write reports an error.
bool write_text(const QString& path, const QString& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(text.toUtf8()) >= 0;
}

}  // namespace

LocalServer::LocalServer(ServerConfig config) : config_(std::move(config)) {}

void LocalServer::make_folders() {
  const ServerFiles f = server_files(config_);
  // Creates the state, HLS, error-log and temporary folders; mkpath also succeeds for folders that
  // already exist, so this can run on every call.
  for (const QString& d : {config_.state_dir, f.hls_dir, QFileInfo(f.error_log).absolutePath(), f.temp_dir})
    if (!QDir().mkpath(d)) fail(QStringLiteral("cannot create the folder %1").arg(d));
  ::chmod(QFile::encodeName(config_.state_dir).constData(), 0700);
}

QString LocalServer::stream_key() {
  make_folders();
  return load_or_make_stream_key(server_files(config_).key_file);
}

QString LocalServer::push_url() {
  // RTMP is pushed to the loopback address, where the server listens for RTMP.
  return QStringLiteral("rtmp://127.0.0.1:%1/%2/%3").arg(config_.rtmp_port).arg(config_.app, stream_key());
}

QString LocalServer::play_url(const QString& host) {
  return QStringLiteral("http://%1:%2/hls/%3.m3u8").arg(host).arg(config_.http_port).arg(stream_key());
}

QVariantMap LocalServer::ensure_installed() {
  std::lock_guard<std::mutex> lock(mutex_);
  const ServerConfig& c = config_;
  // Program and module are checked before anything is written, each failure naming the packages to
  // install.
  if (c.nginx_program.isEmpty() || !QFileInfo(c.nginx_program).isExecutable())
    fail(QStringLiteral("nginx is not installed. ") + install_hint(QStringLiteral("nginx libnginx-mod-rtmp")));
  if (!QFileInfo(c.rtmp_module).isFile())
    fail(QStringLiteral("the RTMP module of nginx is not installed (%1 is missing). ").arg(c.rtmp_module) +
         install_hint(QStringLiteral("libnginx-mod-rtmp")));
  make_folders();
  const ServerFiles f = server_files(c);
  if (!write_text(f.check_conf, nginx_config_text(c, root_identity())))
    fail(QStringLiteral("cannot write %1").arg(f.check_conf));
  const QString out = QDir(c.state_dir).filePath(QStringLiteral("logs/check.log"));
  // -t -q tests the config quietly, -p sets the prefix to the state folder, -c names the config
  // and -e the error log; output goes to logs/check.log and the run is cut off after
  // check_limit_ms.
  const ChildRun run = run_bounded(c.nginx_program,
                                   {QStringLiteral("-t"), QStringLiteral("-q"), QStringLiteral("-p"), c.state_dir + '/',
                                    QStringLiteral("-c"), f.check_conf, QStringLiteral("-e"), f.error_log},
                                   out, c.check_limit_ms);
  if (!run.started) fail(QStringLiteral("nginx could not be run (%1). ").arg(c.nginx_program) +
                         install_hint(QStringLiteral("nginx libnginx-mod-rtmp")));
  if (!run.finished) fail(QStringLiteral("the nginx check did not finish within %1").arg(seconds(c.check_limit_ms)));
  // The last 400 characters of nginx's output become the message.
  if (run.exit_code != 0)
    fail(QStringLiteral("nginx cannot use its RTMP module: %1. ").arg(tail_text(run.output, 400)) +
         install_hint(QStringLiteral("nginx libnginx-mod-rtmp")));
  return {{QStringLiteral("nginx"), c.nginx_program},
          {QStringLiteral("module"), c.rtmp_module},
          {QStringLiteral("message"), QStringLiteral("nginx and its RTMP module are installed (nothing is downloaded)")}};
}

std::optional<qint64> LocalServer::our_master() {
  // No pid file, or no pid in it, gives no master.
  const std::optional<qint64> pid = read_pid_file(server_files(config_).pid_file);
  if (!pid) return std::nullopt;
  // nginx rewrites its title: "nginx: master process <program> -p ... -c <conf> ...".
  const QString cmd = process_cmdline(*pid).join(' ');
  // The pid must belong to an nginx started with this server's config file, so a pid file naming
  // an unrelated process or another nginx is not taken as ours.
  if (!cmd.contains(QLatin1String("nginx")) || !cmd.contains(server_files(config_).conf)) return std::nullopt;
  return pid;
}

std::optional<qint64> LocalServer::running_pid() {
  const std::optional<qint64> pid = our_master();
  if (!pid) return std::nullopt;
  // The server must do its work, not only hold its ports: the kernel accepts connections for a
  // worker that is stopped or hung.
  if (!server_answers(kRtmpHost, config_.rtmp_port, rtmp_hello(), rtmp_hello_answer(), kAnswerLimitMs) ||
      !server_answers(config_.listen_host, config_.http_port, kHttpHello, "HTTP/", kAnswerLimitMs))
    return std::nullopt;
  return pid;
}

ServerHealth LocalServer::health() {
  ServerHealth h;
  h.master = our_master();
  h.processes = server_processes(config_.state_dir, server_files(config_).conf);
  // Both ports at once: a server that does not answer costs one answer limit, not two.
  std::future<bool> rtmp = std::async(std::launch::async, [host = kRtmpHost, port = config_.rtmp_port] {
    return server_answers(host, port, rtmp_hello(), rtmp_hello_answer(), kAnswerLimitMs);
  });
  h.http_answers =
      server_answers(config_.listen_host, config_.http_port, kHttpHello, "HTTP/", kAnswerLimitMs);
  // get waits for the RTMP probe, so both results are in before the processes are examined.
  h.rtmp_answers = rtmp.get();
  for (const qint64 pid : h.processes) {
    if (process_stopped(pid)) h.stopped << pid;
    // The first command-line word is the title nginx sets, which tells master from worker.
    const QString title = process_cmdline(pid).value(0);
    if (title.startsWith(QLatin1String("nginx: worker"))) h.workers << pid;
    // A master found by its title is recorded only when the pid file names none.
    if (!h.master && title.startsWith(QLatin1String("nginx: master"))) h.unnamed_master = pid;
  }
  return h;
}

QVariantMap LocalServer::check_server() {
  const ServerConfig& c = config_;
  const ServerHealth h = health();
  QString state, message;
  // States in order: gone when no process is left, answering when answers() holds and the pid file
  // names the master, headless when it holds without that master, silent otherwise.
  if (h.processes.isEmpty()) {
    state = QStringLiteral("gone");
    message = QStringLiteral("no process of the local server is left; the install or start step starts the server "
                             "again");
  } else if (h.answers() && h.master) {
    state = QStringLiteral("answering");
    message = QStringLiteral("the local server (pid %1) answers on RTMP port %2 and HLS port %3")
                  .arg(*h.master)
                  .arg(c.rtmp_port)
                  .arg(c.http_port);
  } else if (h.answers() && h.unnamed_master) {
    state = QStringLiteral("headless");
    message = QStringLiteral("the pid file of the local server does not name its master process (pid %1), which "
                             "still serves RTMP port %2 and HLS port %3. The next install or address step replaces "
                             "the server, which ends a push to it")
                  .arg(*h.unnamed_master)
                  .arg(c.rtmp_port)
                  .arg(c.http_port);
  } else if (h.answers()) {
    state = QStringLiteral("headless");
    message = QStringLiteral("the master process of the local server has ended while its worker (pid %1) still "
                             "serves RTMP port %2 and HLS port %3, but nothing restarts the worker if it fails. The "
                             "next install or address step replaces the server, which ends a push to it")
                  .arg(pid_list(h.workers.isEmpty() ? h.processes : h.workers))
                  .arg(c.rtmp_port)
                  .arg(c.http_port);
  } else {
    state = QStringLiteral("silent");
    // The opening clause names who holds the ports: the master from the pid file, an unnamed
    // master, or processes left behind.
    const QString who = h.master ? QStringLiteral("the local server (pid %1) runs, but ").arg(*h.master)
                        : h.unnamed_master
                            ? QStringLiteral("the pid file of the local server does not name its processes (pid %1), "
                                             "and ")
                                  .arg(pid_list(h.processes))
                            : QStringLiteral("the master process of the local server has ended; its processes left "
                                             "(pid %1) hold its ports, but ")
                                  .arg(pid_list(h.processes));
    message = who + silent_ports(h, c) + stopped_note(h) +
              QStringLiteral(". Viewers get nothing while it does not answer; the next install or address step "
                             "replaces it, which ends a push to it");
  }
  QVariantMap out{{QStringLiteral("state"), state}, {QStringLiteral("message"), message}};
  // pid is present only when the pid file names a live nginx master of this config.
  if (h.master) out.insert(QStringLiteral("pid"), *h.master);
  return out;
}

QVariantMap LocalServer::start_server() {
  std::lock_guard<std::mutex> lock(mutex_);
  make_folders();
  // A start that cannot take the folder lock within lock_limit_ms fails instead of starting a
  // second server.
  const FolderLock folder(server_files(config_).lock_file, config_.lock_limit_ms);
  if (!folder.held())
    fail(QStringLiteral("another start of the local server did not finish within %1").arg(seconds(config_.lock_limit_ms)));
  return start_locked();
}

QVariantMap LocalServer::start_locked() {
  const ServerConfig& c = config_;
  const ServerFiles f = server_files(c);
  load_or_make_stream_key(f.key_file);
  const ServerHealth found = health();
  // A server that is ours and answers is kept as it is, with started false, so a push to it goes
  // on.
  if (found.master && found.answers()) {
    return {{QStringLiteral("message"), QStringLiteral("server found running (pid %1)").arg(*found.master)},
            {QStringLiteral("pid"), *found.master},
            {QStringLiteral("started"), false}};
  }
  // Ours but not answering (stopped or hung, or on other ports), or answering without its master
  // (killed, crashed: nothing would restart a failed worker and the server cannot be stopped as a
  // whole): replaced. Stopped processes are woken first so that they can end as asked.
  const QList<qint64> old = found.processes;
  for (const qint64 pid : old) ::kill(static_cast<pid_t>(pid), SIGCONT);
  if (const std::optional<qint64> pid = our_master()) {
    // SIGQUIT asks nginx for a graceful shutdown; SIGTERM follows if the master is still there
    // after three seconds.
    if (!signal_and_wait(*pid, SIGQUIT, 3000)) signal_and_wait(*pid, SIGTERM, 2000);
  }
  // Workers whose master died (killed, crashed) keep the ports; a master that lost its pid file
  // too. They are ours by their title and the files they hold in the state folder.
  stop_leftovers(3000);
  // Whatever was pushed to the old server, and whoever watched it, was cut off with it: said as
  // it was.
  QString replaced;
  // found still describes the old server, since health is not asked again after stopping it; the
  // four messages follow check_server's cases in the same order.
  if (!old.isEmpty() && found.unnamed_master) {
    replaced = QStringLiteral("; the pid file of the server before it did not name its master process (pid %1), so "
                              "that server (pid %2) was replaced and a push to it has ended: start the push again")
                   .arg(*found.unnamed_master)
                   .arg(pid_list(old));
  } else if (!old.isEmpty() && !found.master && found.answers()) {
    replaced = QStringLiteral("; the master process of the server before it had ended while its worker (pid %1) "
                              "still served, so that server was replaced and a push to it has ended: start the "
                              "push again")
                   .arg(pid_list(found.workers.isEmpty() ? old : found.workers));
  } else if (!old.isEmpty() && !found.master) {
    replaced = QStringLiteral("; the master process of the server before it had ended, and its processes left "
                              "(pid %1) did not serve: %2%3; they were stopped, so a push to it has ended: start the "
                              "push again")
                   .arg(pid_list(old), silent_ports(found, c), stopped_note(found));
  } else if (!old.isEmpty()) {
    replaced = QStringLiteral("; the server before it (pid %1) did not answer (%2%3) and was stopped, so a push to "
                              "it has ended: start the push again")
                   .arg(*found.master)
                   .arg(silent_ports(found, c), stopped_note(found));
  }
  // The pid file stays as it is until the new server writes its own.
  if (c.nginx_program.isEmpty()) fail(QStringLiteral("nginx is not installed. ") + install_hint("nginx libnginx-mod-rtmp"));
  // Equal ports are refused before any port check, since the two listeners would collide.
  if (c.rtmp_port == c.http_port) fail(QStringLiteral("the RTMP and HLS ports are both %1").arg(c.rtmp_port));
  const std::tuple<QString, int, const char*> ports[] = {{kRtmpHost, c.rtmp_port, "RTMP"},
                                                         {c.listen_host, c.http_port, "HLS"}};
  // Ports are checked only after the old server is stopped, so its own ports do not count as
  // taken.
  for (const auto& [host, port, what] : ports) {
    if (!port_free(host, port))
      fail(QStringLiteral("port %1 (%2) is already in use by another program; the local server cannot start")
               .arg(port)
               .arg(QLatin1String(what)));
  }
  if (!write_text(f.conf, nginx_config_text(c, root_identity()))) fail(QStringLiteral("cannot write %1").arg(f.conf));

  // The timer starts before nginx is launched, so start_limit_ms bounds the launch and the wait
  // for answers together.
  QElapsedTimer t;
  t.start();
  // nginx daemonises itself (new session, parent gone), so the server outlives this process.
  const ChildRun run = run_bounded(c.nginx_program,
                                   {QStringLiteral("-p"), c.state_dir + '/', QStringLiteral("-c"), f.conf,
                                    QStringLiteral("-e"), f.error_log},
                                   f.start_log, c.start_limit_ms);
  if (!run.started) fail(QStringLiteral("nginx could not be run (%1)").arg(c.nginx_program));
  if (!run.finished) fail(QStringLiteral("nginx did not finish starting within %1").arg(seconds(c.start_limit_ms)));
  if (run.exit_code != 0) fail(QStringLiteral("nginx did not start: %1").arg(tail_text(run.output, 400)));
  // Polls every 20 ms until the pid file names a master of this config and both ports answer; fail
  // ends the method when the time runs out.
  while (t.elapsed() < c.start_limit_ms) {
    if (const std::optional<qint64> pid = running_pid()) {
      return {{QStringLiteral("message"), QStringLiteral("server started (pid %1)").arg(*pid) + replaced},
              {QStringLiteral("pid"), *pid},
              {QStringLiteral("started"), true},
              {QStringLiteral("replaced"), !old.isEmpty()}};
    }
    QThread::msleep(20);
  }
  fail(QStringLiteral("nginx does not answer on ports %1 and %2 within %3 (see %4)")
           .arg(c.rtmp_port)
           .arg(c.http_port)
           .arg(seconds(c.start_limit_ms), f.error_log));
}

// A stop escalates to SIGKILL after limit_ms, then ends processes the master left behind.
bool LocalServer::stop_server(int limit_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const std::optional<qint64> pid = our_master()) {
    if (!signal_and_wait(*pid, SIGQUIT, limit_ms)) signal_and_wait(*pid, SIGKILL, 1000);
  }
  return stop_leftovers(limit_ms);
}

bool LocalServer::stop_leftovers(int limit_ms) {
  const ServerFiles f = server_files(config_);
  const QList<qint64> pids = server_processes(config_.state_dir, f.conf);
  for (const qint64 pid : pids) {
    ::kill(static_cast<pid_t>(pid), SIGCONT);  // a stopped process ends only once it runs
    ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  // Every process was already signalled above, so the waits below overlap while all of them end.
  bool all = true;
  for (const qint64 pid : pids) {
    // The SIGKILL call stands before && all, so it is sent for each slow process even after an
    // earlier one has failed.
    if (!signal_and_wait(pid, SIGTERM, limit_ms)) all = signal_and_wait(pid, SIGKILL, 1000) && all;
  }
  return all;
}

QString LocalServer::lan_address(const QString& hint) {
  QString a;
  if (config_.lan_address) a = config_.lan_address();
  if (a.isEmpty() && !hint.isEmpty() && !hint.startsWith(QLatin1String("127."))) a = hint;
  if (a.isEmpty()) a = system_lan_address();
  return a.isEmpty() ? QStringLiteral("127.0.0.1") : a;
}

outside::LocalStreamInfo LocalServer::addresses(bool prefer_public, bool allow_tunnel) {
  // Requests are answered one at a time; start_server takes mutex_ itself, so the two locks are
  // separate.
  std::lock_guard<std::mutex> serial(address_mutex_);
  // The push needs a running server: it is started here when nothing else did.
  const QVariantMap server = start_server();
  outside::LocalStreamInfo info;
  info.push_url = push_url();
  // A server replaced here cut off the push to it: the status line says so first.
  const QString restarted = server.value(QStringLiteral("replaced")).toBool()
                                ? server.value(QStringLiteral("message")).toString() + QStringLiteral(". ")
                                : QString();
  QStringList tried;
  QString lan_hint;
  // Tried in order: UPnP, then the SSH tunnel if allowed and configured, then the LAN; each
  // failure adds its reason to tried for the final message.
  if (prefer_public) {
    const UpnpResult u = map_port_by_upnp(config_, config_.http_port);
    if (u.ok) {
      info.play_url = play_url(u.external_ip);
      info.mode = QStringLiteral("UPnP");
      info.message = restarted + QStringLiteral("Public address by UPnP: %1 (not checked from outside)").arg(u.detail);
      return info;
    }
    // UPnP's view of the LAN address is kept as the hint for the LAN fallback.
    lan_hint = u.lan_address;
    tried << QStringLiteral("UPnP: ") + u.detail;
    if (allow_tunnel) {
      QString why;
      if (const std::optional<TunnelSettings> s = read_tunnel_settings(config_.settings_file, &why)) {
        const TunnelResult tr = ensure_tunnel(config_, *s);
        if (tr.ok) {
          // Through the tunnel, viewers use the tunnel host and its remote port instead of this
          // machine's HLS port.
          info.play_url = QStringLiteral("http://%1:%2/hls/%3.m3u8").arg(s->host).arg(s->remote_port).arg(stream_key());
          info.mode = QStringLiteral("SSH tunnel");
          info.message = restarted + tried.join(QStringLiteral("; ")) +
                         QStringLiteral("; %1: viewers reach port %2 on %3").arg(tr.detail).arg(s->remote_port).arg(s->host);
          return info;
        }
        tried << QStringLiteral("SSH tunnel: ") + tr.detail;
      } else {
        tried << QStringLiteral("SSH tunnel: ") + why;
      }
    } else {
      tried << QStringLiteral("SSH tunnel: not allowed");
    }
  } else {
    tried << QStringLiteral("no public address asked for");
  }
  // lan_hint is empty unless UPnP was tried, so lan_address then goes from the configured lookup
  // to the interfaces.
  info.play_url = play_url(lan_address(lan_hint));
  info.mode = QStringLiteral("LAN");
  info.message = restarted + QStringLiteral("LAN address only (%1). Viewers outside this network cannot reach it; for them, "
                                "set a tunnel host in %2, for example {\"tunnel_host\": \"user@host\", "
                                "\"tunnel_port\": 8080}")
                     .arg(tried.join(QStringLiteral("; ")), config_.settings_file);
  return info;
}

}  // namespace velm::local_stream
