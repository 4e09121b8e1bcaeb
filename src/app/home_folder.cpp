/*
 * Finds the user's home folder: HOME when it is set and not empty, else the user database entry
 * for the real user id, else "/", with each found path cleaned.
 */
#include "app/home_folder.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace velm {

QString home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return QDir::cleanPath(QFile::decodeName(home));
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it sets no limit, so 16384 bytes are used then.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return QDir::cleanPath(QFile::decodeName(found->pw_dir));
  return QStringLiteral("/");
}

}  // namespace velm
