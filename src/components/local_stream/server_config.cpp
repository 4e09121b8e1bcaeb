/*
 * Fills a ServerConfig with folders under the user's XDG state and config homes and with nginx and
 * ssh found on PATH or in fixed system folders; every other field keeps its default.
 */
#include "components/local_stream/server_config.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>

namespace velm::local_stream {

namespace {

// $VAR when it holds an absolute path, else the home folder joined with `fallback`.
QString xdg_dir(const char* var, const char* fallback) {
  // An unset variable gives an empty string, and a relative value is ignored, so both fall back to
  // the home folder.
  const QString v = QString::fromLocal8Bit(std::getenv(var));
  if (v.startsWith('/')) return v;
  return QDir(QDir::homePath()).filePath(QLatin1String(fallback));
}

}  // namespace

// Empty and relative PATH entries are skipped; the first folder holding an executable file wins,
// so PATH comes before `extra_dirs`.
QString find_executable(const QString& name, const QStringList& extra_dirs) {
  QStringList dirs;
  for (const QString& d : QString::fromLocal8Bit(std::getenv("PATH")).split(':'))
    if (d.startsWith('/')) dirs << d;
  dirs << extra_dirs;
  for (const QString& d : dirs) {
    const QFileInfo f(QDir(d).filePath(name));
    if (f.isFile() && f.isExecutable()) return f.absoluteFilePath();
  }
  return QString();
}

ServerConfig default_config() {
  ServerConfig c;
  c.state_dir = QDir(xdg_dir("XDG_STATE_HOME", ".local/state")).filePath(QStringLiteral("velmora/local-server"));
  c.settings_file = QDir(xdg_dir("XDG_CONFIG_HOME", ".config")).filePath(QStringLiteral("velmora/local-stream.json"));
  c.nginx_program = find_executable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
  c.ssh_program = find_executable(QStringLiteral("ssh"), {QStringLiteral("/usr/bin")});
  return c;
}

}  // namespace velm::local_stream
