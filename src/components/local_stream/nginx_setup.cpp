/*
 * Derives every path the private nginx uses from the state folder, renders its whole configuration
 * from a ServerConfig, and keeps the stream key on disk. server_files is the one source of those
 * paths, so the configuration text and its callers agree on where the pid file, logs, HLS
 * fragments and key live. The configuration takes RTMP publishes only from loopback and serves the
 * HLS output over HTTP for reading only. root_identity supplies the user line when the process
 * runs as root, and load_or_make_stream_key reuses a well-formed key file or else writes a fresh
 * random key.
 */
#include "components/local_stream/nginx_setup.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace velm::local_stream {

// Every path is the state folder joined with a fixed name: for a state folder /s, the pid file is
// /s/nginx.pid and fragments go under /s/hls. Nothing is created here.
ServerFiles server_files(const ServerConfig& c) {
  const QDir d(c.state_dir);
  ServerFiles f;
  f.conf = d.filePath(QStringLiteral("nginx.conf"));
  f.check_conf = d.filePath(QStringLiteral("nginx-check.conf"));
  f.pid_file = d.filePath(QStringLiteral("nginx.pid"));
  f.error_log = d.filePath(QStringLiteral("logs/error.log"));
  f.start_log = d.filePath(QStringLiteral("logs/start.log"));
  f.hls_dir = d.filePath(QStringLiteral("hls"));
  f.temp_dir = d.filePath(QStringLiteral("temp"));
  f.key_file = d.filePath(QStringLiteral("stream.key"));
  f.lock_file = d.filePath(QStringLiteral(".lock"));
  return f;
}

// Empty unless the effective uid is 0; then the names of the effective user and group, such as
// "root root", or empty when either lookup fails.
QString root_identity() {
  if (::geteuid() != 0) return QString();
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  if (!pw || !gr) return QString();
  return QString::fromLocal8Bit(pw->pw_name) + ' ' + QString::fromLocal8Bit(gr->gr_name);
}

QString nginx_config_text(const ServerConfig& c, const QString& run_as) {
  const ServerFiles f = server_files(c);
  const QString host = c.listen_host.isEmpty() ? QString() : c.listen_host + ':';
  const QString temp = f.temp_dir + '/';
  QString t;
  t += "# Written by Velmora for its local streaming server; rewritten at every start.\n";
  t += "load_module " + c.rtmp_module + ";\n";
  // Written only for root: nginx changes the identity of its workers only when its master runs as
  // root.
  if (!run_as.isEmpty()) t += "user " + run_as + ";\n";
  t += "worker_processes 1;\n";
  // Room for many more connections than viewers need: a crowd of idle connections from the
  // network cannot take every slot before the time-outs below close them.
  t += "worker_rlimit_nofile 16384;\n";
  t += "pid " + f.pid_file + ";\n";
  t += "error_log " + f.error_log + " warn;\n";
  t += "events { worker_connections 8192; }\n\n";
  t += "rtmp {\n";
  t += "  server {\n";
  // Only this machine publishes, and viewers play HLS: RTMP is not offered to the network.
  t += "    listen 127.0.0.1:" + QString::number(c.rtmp_port) + ";\n";
  t += "    chunk_size 4096;\n";
  t += "    timeout 15s;\n";
  t += "    application " + c.app + " {\n";
  t += "      live on;\n";
  t += "      record off;\n";
  // The rules are checked in order, so loopback may publish and every other address is refused,
  // while anyone may play.
  t += "      allow publish 127.0.0.1;\n";
  t += "      deny publish all;\n";
  t += "      allow play all;\n";
  t += "      drop_idle_publisher " + QString::number(kDropIdlePublisherSeconds) + "s;\n";
  t += "      hls on;\n";
  t += "      hls_path " + f.hls_dir + ";\n";
  // With 1 s fragments and a 6 s playlist, a playlist lists about six fragments; hls_cleanup
  // removes older ones from hls_dir.
  t += "      hls_fragment 1s;\n";
  t += "      hls_playlist_length 6s;\n";
  t += "      hls_cleanup on;\n";
  t += "    }\n";
  t += "  }\n";
  t += "}\n\n";
  t += "http {\n";
  t += "  access_log off;\n";
  t += "  sendfile on;\n";
  t += "  server_tokens off;\n";
  // Viewers fetch small playlists and fragments: a connection that sends no request, or reads
  // nothing, is closed soon, and one address holds a few connections at most.
  t += "  client_header_timeout 5s;\n";
  t += "  client_body_timeout 5s;\n";
  t += "  send_timeout 10s;\n";
  t += "  keepalive_timeout 10s;\n";
  t += "  reset_timedout_connection on;\n";
  // Connections are counted per binary client address in a 1 MB zone; with the limit of 16, the
  // 17th connection from one address gets 429.
  t += "  limit_conn_zone $binary_remote_addr zone=per_address:1m;\n";
  t += "  limit_conn per_address " + QString::number(kConnectionsPerAddress) + ";\n";
  t += "  limit_conn_status 429;\n";
  t += "  limit_conn_log_level info;\n";
  // Every temporary path points into the state folder, which the server can write whichever user
  // runs it.
  t += "  client_body_temp_path " + temp + "body;\n";
  t += "  proxy_temp_path " + temp + "proxy;\n";
  t += "  fastcgi_temp_path " + temp + "fastcgi;\n";
  t += "  uwsgi_temp_path " + temp + "uwsgi;\n";
  t += "  scgi_temp_path " + temp + "scgi;\n";
  t += "  types {\n";
  t += "    application/vnd.apple.mpegurl m3u8;\n";
  t += "    video/mp2t ts;\n";
  t += "  }\n";
  t += "  default_type application/octet-stream;\n";
  t += "  server {\n";
  t += "    listen " + host + QString::number(c.http_port) + ";\n";
  t += "    location /hls/ {\n";
  // alias replaces the /hls/ prefix: a request for /hls/x.m3u8 reads <hls_dir>/x.m3u8.
  t += "      alias " + f.hls_dir + "/;\n";
  t += "      limit_except GET HEAD OPTIONS { deny all; }\n";
  t += "      add_header Access-Control-Allow-Origin * always;\n";
  t += "      add_header Access-Control-Allow-Methods \"GET, HEAD, OPTIONS\" always;\n";
  t += "      add_header Access-Control-Allow-Headers \"Range\" always;\n";
  t += "      add_header Access-Control-Expose-Headers \"Content-Length, Content-Range\" always;\n";
  t += "      add_header Cache-Control no-cache always;\n";
  // A CORS preflight gets 204 with the headers above, which "always" adds to this answer too, and
  // no body.
  t += "      if ($request_method = OPTIONS) { return 204; }\n";
  t += "    }\n";
  t += "    location / { return 404; }\n";
  t += "  }\n";
  t += "}\n";
  return t;
}

namespace {

// Matches what random_hex_key writes: exactly 32 lowercase hex digits; uppercase or any other
// length is rejected.
const QRegularExpression& key_pattern() {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
  return re;
}

// Reads at most 128 bytes and trims the trailing newline; a missing, unreadable or malformed file
// gives empty, which makes the caller write a new key.
QString read_key(const QString& key_file) {
  QFile f(key_file);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  const QString key = QString::fromLatin1(f.read(128)).trimmed();
  return key_pattern().match(key).hasMatch() ? key : QString();
}

// Reads 16 bytes from /dev/urandom, looping over short reads and retrying on EINTR; end of file or
// any other error closes the descriptor and throws. The 16 bytes become 32 hex digits.
QString random_hex_key() {
  unsigned char bytes[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/urandom for the stream key");
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("cannot read /dev/urandom for the stream key");
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

}  // namespace

QString load_or_make_stream_key(const QString& key_file) {
  const QByteArray path = QFile::encodeName(key_file);
  QString key = read_key(key_file);
  // A valid key is kept, and its mode is reset to owner-only on every call.
  if (!key.isEmpty()) {
    ::chmod(path.constData(), 0600);  // a key made readable by others is closed again
    return key;
  }
  // Written to a private temporary name and renamed, so a reader never sees half a key.
  key = random_hex_key();
  const QByteArray tmp = path + ".new";
  ::unlink(tmp.constData());
  // O_EXCL with mode 0600 makes a new file that is private from its first byte; the unlink just
  // above clears a .new left by an earlier attempt so O_EXCL does not fail on it.
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write the stream key in " + key_file.toStdString());
  const QByteArray line = key.toLatin1() + '\n';
  const bool written = ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
  ::close(fd);
  // A short write counts as failure. rename replaces any old key file in one step; on failure the
  // temporary file is removed and the error thrown.
  if (!written || ::rename(tmp.constData(), path.constData()) != 0) {
    ::unlink(tmp.constData());
    throw std::runtime_error("cannot write the stream key in " + key_file.toStdString());
  }
  return key;
}

}  // namespace velm::local_stream
