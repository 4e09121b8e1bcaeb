// The real program started as a newcomer starts it, without a desktop session (no runtime folder,
// as under xvfb-run), on this test's own X server: it starts quietly and ends cleanly on SIGTERM.
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

#include "support/env.h"

#include <X11/Xlib.h>

namespace velm {
namespace {

// True when a top-level window of the display is mapped and viewable.
bool a_window_shows(Display* d) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  bool shows = false;
  for (unsigned int i = 0; i < n && !shows; ++i) {
    XWindowAttributes a;
    shows = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
  }
  if (children) XFree(children);
  return shows;
}

TEST(LauncherX11, StartsWithoutASessionQuietlyAndEndsOnSigterm) {
  QTemporaryDir home, tmp;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("XDG_RUNTIME_DIR");
  env.remove("QT_QPA_PLATFORM");  // the X server of this test
  env.insert("HOME", home.path());
  env.insert("APPDATA", home.path());
  env.insert("TMPDIR", tmp.path());
  QProcess program;
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::SeparateChannels);
  program.start(VELM_PROGRAM, QStringList());
  ASSERT_TRUE(program.waitForStarted(testing::kEventWaitMs)) << program.errorString().toStdString();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const bool shown = testing::wait_until([&] { return a_window_shows(d) || program.state() == QProcess::NotRunning; });
  XCloseDisplay(d);
  ASSERT_TRUE(shown && program.state() == QProcess::Running) << program.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(testing::kEventWaitMs));
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  const QString said = QString::fromLocal8Bit(program.readAllStandardOutput() + program.readAllStandardError());
  EXPECT_FALSE(said.contains("XDG_RUNTIME_DIR")) << said.toStdString();
  EXPECT_FALSE(said.contains("QStandardPaths")) << said.toStdString();
}

}  // namespace
}  // namespace velm
