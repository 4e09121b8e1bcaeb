#include "app/runtime_dir.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace velm {

namespace {

// True when `path` is a folder (not a link to one) of this user's, private afterwards.
bool private_folder_of_ours(const QByteArray& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  return (st.st_mode & 07777) == 0700 || ::chmod(path.constData(), 0700) == 0;
}

}  // namespace

std::optional<QString> give_private_runtime_dir() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return std::nullopt;
  const uid_t uid = ::geteuid();
  const QString base = QDir::tempPath();
  QByteArray path = QFile::encodeName(base + QStringLiteral("/velmora-runtime-") + QString::number(uid));
  // The mode asked of mkdir is narrowed by the umask; private_folder_of_ours sets it exactly.
  if ((::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) || !private_folder_of_ours(path, uid)) {
    path = QFile::encodeName(base + QStringLiteral("/velmora-runtime-XXXXXX"));
    if (!::mkdtemp(path.data())) return std::nullopt;
  }
  ::setenv("XDG_RUNTIME_DIR", path.constData(), 1);
  return QFile::decodeName(path);
}

}  // namespace velm
