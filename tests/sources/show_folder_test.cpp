// The show-folder button starts xdg-open with exactly one argument, the folder's file:// URL,
// without a shell, and only for an existing folder. A stub xdg-open placed first on PATH
// records the arguments it was given.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <memory>

#include "sources/file_choice.h"
#include "sources/source_panel.h"
#include "support/env.h"

namespace velm {
namespace {

using testing::ScopedEnv;
using testing::pump_events;
using testing::wait_until;

class ShowFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bin_.isValid());
    ASSERT_TRUE(work_.isValid());
    out_ = bin_.path() + "/argv.txt";
    const QString stub = bin_.path() + "/xdg-open";
    QFile f(stub);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One line with the count, then each argument NUL-terminated; written whole, then renamed.
    f.write("#!/bin/sh\n"
            "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$0.tmp\"\n"
            "mv \"$0.tmp\" \"$(dirname \"$0\")/argv.txt\"\n");
    f.close();
    ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    path_.reset(new ScopedEnv("PATH", (bin_.path().toUtf8() + ":" + path).toStdString()));

    SourcePanelHooks hooks;
    hooks.grabber_available = [] { return false; };
    h_ = _panel_source(hooks, &x_);
    page_.reset(h_.page);
  }

  // Presses the open button with `typed` in the path field; returns the recorded arguments, or
  // nothing when no child ran within `wait_ms`.
  std::optional<QStringList> press(const QString& typed, int wait_ms = testing::kEventWaitMs) {
    QFile::remove(out_);
    x_.img_path_edit->setText(typed);
    x_.img_open_btn->click();
    if (!wait_until([&] { return QFileInfo::exists(out_); }, wait_ms)) return std::nullopt;
    QFile f(out_);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray all = f.readAll();
    const int nl = all.indexOf('\n');
    const int count = all.left(nl).toInt();
    QStringList args;
    for (const QByteArray& a : all.mid(nl + 1).split('\0'))
      if (!a.isEmpty() || args.size() < count) args << QString::fromUtf8(a);
    while (args.size() > count) args.removeLast();
    EXPECT_EQ(args.size(), count);
    return args;
  }

  QTemporaryDir bin_;
  QTemporaryDir work_;
  QString out_;
  std::unique_ptr<ScopedEnv> path_;
  SourcePanelHandles h_;
  SourcePanelWidgets x_;
  std::unique_ptr<QScrollArea> page_;
};

TEST_F(ShowFolder, OpensTheFolderOfWhatWasTypedAsOneFileUrl) {
  const QString plain = work_.path() + "/pictures";
  const QString nasty = work_.path() + "/a \"b\" 'c'; touch pwned; $(touch pwned2) `touch pwned3` &";
  ASSERT_TRUE(QDir().mkpath(plain));
  ASSERT_TRUE(QDir().mkpath(nasty));
  {
    QFile f(nasty + "/pic.png");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const struct {
    QString typed;
    QString folder;
  } cases[] = {
      {plain, plain},
      {"  " + plain + "/  ", plain + "/"},
      {plain + "/not-yet.png", plain},
      {nasty, nasty},
      {nasty + "/pic.png", nasty},
  };
  for (const auto& c : cases) {
    const auto args = press(c.typed);
    ASSERT_TRUE(args.has_value()) << c.typed.toStdString();
    ASSERT_EQ(args->size(), 1) << c.typed.toStdString();
    const QUrl url((*args)[0]);
    EXPECT_EQ(url.scheme(), "file");
    EXPECT_EQ(QFileInfo(url.toLocalFile()).canonicalFilePath(), QFileInfo(c.folder).canonicalFilePath())
        << (*args)[0].toStdString();
  }
  // Nothing of the typed text ran as a command.
  for (const char* n : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(QFileInfo::exists(work_.path() + "/" + n));
    EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + "/" + n));
  }
}

TEST_F(ShowFolder, DoesNothingWithoutAnExistingFolder) {
  for (const QString& typed : {QString(), QString("   "), QString("bare-name.png"),
                               work_.path() + "/missing/pic.png", work_.path() + "/missing/"}) {
    EXPECT_FALSE(press(typed, 400).has_value()) << typed.toStdString();
  }
  EXPECT_FALSE(show_folder(work_.path() + "/missing"));
  EXPECT_FALSE(show_folder(QString()));
}

}  // namespace
}  // namespace velm
