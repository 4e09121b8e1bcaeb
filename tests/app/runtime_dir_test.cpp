// The private runtime folder the launcher gives Qt when the session gives none, checked against
// Qt's own rules for that folder (its warnings are caught).
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/runtime_dir.h"
#include "support/env.h"

namespace velm {
namespace {

using testing::ScopedEnv;

// Qt's warnings while this lives.
class QtWarnings final {
 public:
  // The handler is a lambda without captures because a plain function pointer is needed, so its
  // store is static and guarded by a mutex; construction clears lines left by an earlier instance.
  QtWarnings() {
    std::lock_guard<std::mutex> lock(m());
    lines().clear();
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      // Debug and info output is dropped, so only warnings and worse are kept.
      if (type == QtDebugMsg || type == QtInfoMsg) return;
      std::lock_guard<std::mutex> lock(m());
      lines() << text;
    });
  }
  // Puts back the handler that was active at construction.
  ~QtWarnings() { qInstallMessageHandler(previous_); }
  QStringList all() const {
    std::lock_guard<std::mutex> lock(m());
    return lines();
  }

 private:
  static std::mutex& m() {
    static std::mutex mutex;
    return mutex;
  }
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  QtMessageHandler previous_;
};

// Uses lstat, so a link reports itself rather than its target; a failed lookup gives 0, which is
// neither a folder nor mode 0700.
mode_t mode_of(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

TEST(RuntimeDir, WithoutOneQtGetsAPrivateFolderAndSaysNothing) {
  QTemporaryDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().toStdString());
  // The fallback's fixed name under TMPDIR ends in the effective user id, for example
  // velmora-runtime-1000.
  const QString fixed = tmp.filePath("velmora-runtime-" + QString::number(::geteuid()));
  QTemporaryDir elsewhere;
  struct Case {
    const char* what;
    std::function<void()> prepare;  // what is at the fixed path beforehand
    bool fixed_used;
  } cases[] = {
      {"nothing there", [] {}, true},
      {"our folder, open to others", [&] { ASSERT_TRUE(QDir().mkdir(fixed)); ::chmod(QFile::encodeName(fixed), 0777); },
       true},
      {"our private folder", [&] { ASSERT_TRUE(QDir().mkdir(fixed)); ::chmod(QFile::encodeName(fixed), 0700); }, true},
      {"a link to a folder of ours", [&] { ASSERT_TRUE(QFile::link(elsewhere.path(), fixed)); }, false},
      {"a file", [&] { QFile f(fixed); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }, false},
      {"another user's folder",
       [&] {
         ASSERT_TRUE(QDir().mkdir(fixed));
         ::chmod(QFile::encodeName(fixed), 0700);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(QFile::encodeName(fixed), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},  // without root the folder stays ours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing both ways removes a link or a file as well as a folder left by the previous case.
    QFile::remove(fixed);
    QDir(fixed).removeRecursively();
    c.prepare();
    for (const char* unset : {"unset", "empty"}) {
      SCOPED_TRACE(unset);
      // An empty XDG_RUNTIME_DIR must be treated like an unset one.
      ScopedEnv runtime("XDG_RUNTIME_DIR", std::string(unset) == "empty" ? std::optional<std::string>("") : std::nullopt);
      const std::optional<QString> given = give_private_runtime_dir();
      ASSERT_TRUE(given.has_value());
      EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), *given);
      EXPECT_EQ(*given == fixed, c.fixed_used) << given->toStdString();
      EXPECT_TRUE(given->startsWith(tmp.path() + "/velmora-runtime-")) << given->toStdString();
      EXPECT_TRUE(S_ISDIR(mode_of(*given)));
      // A folder found open to others is tightened, so in every case the result is exactly 0700
      // and owned by the effective user.
      EXPECT_EQ(mode_of(*given) & 07777, 0700u);
      EXPECT_EQ(QFileInfo(*given).ownerId(), ::geteuid());
      // Warnings are caught only from here on, so what is tested is Qt's own ownership and
      // permission check on the runtime folder.
      QtWarnings warnings;
      EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), *given);
      EXPECT_EQ(warnings.all(), QStringList());
    }
    EXPECT_EQ(mode_of(elsewhere.path()) & 07777, 0700u) << "a folder behind a link is left alone";
  }
}

// A non-empty XDG_RUNTIME_DIR from the session gives no result, and the variable is not touched.
TEST(RuntimeDir, ASessionsFolderIsLeftAlone) {
  QTemporaryDir session;
  ScopedEnv runtime("XDG_RUNTIME_DIR", session.path().toStdString());
  EXPECT_FALSE(give_private_runtime_dir().has_value());
  EXPECT_EQ(qEnvironmentVariable("XDG_RUNTIME_DIR"), session.path());
}

}  // namespace
}  // namespace velm
