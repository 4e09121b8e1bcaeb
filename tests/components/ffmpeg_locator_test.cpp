// The ffmpeg locator component, loaded by name from the build's component folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "outside/registry.h"
#include "outside/tool_locator.h"
#include "support/env.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using outside::Registry;
using testing::ScopedEnv;

class LocatorScope {
 public:
  outside::ToolLocatorModule* locator() {
    return Registry::instance().bind<outside::ToolLocatorModule>(outside::kToolLocatorName);
  }

 private:
  testing::ScopedRealComponent real_{outside::kToolLocatorName};
};

QString make_tool(const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  const QString path = QDir(dir).filePath(name);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write("#!/bin/sh\n");
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  return path;
}

TEST(FfmpegLocator, FindsToolOnAbsolutePathEntries) {
  LocatorScope scope;
  QTemporaryDir dir;
  const QString abs_tool = make_tool(dir.filePath("abs"), "ffmpeg");
  make_tool(dir.filePath("rel"), "ffmpeg");
  make_tool(dir.filePath("abs"), "plain-file");
  // Read-only for the owner, so plain-file exists on PATH but is not executable.
  QFile::setPermissions(dir.filePath("abs/plain-file"), QFile::ReadOwner);
  const QString cwd = QDir::currentPath();
  // The working folder becomes the temporary folder, so the relative PATH entry "rel" points at a
  // real executable ffmpeg, yet the expected answer is the absolute entry's tool; the empty entry
  // between the two colons must be passed over as well.
  QDir::setCurrent(dir.path());
  {
    // The environment change is undone when the block's ScopedEnv ends, before the next block sets
    // its own PATH.
    ScopedEnv path("PATH", ("rel::" + dir.filePath("abs")).toStdString());
    EXPECT_EQ(scope.locator()->_resolve_tool("ffmpeg"), abs_tool);
    // Not executable, not anywhere else: an error.
    EXPECT_THROW(scope.locator()->_resolve_tool("plain-file"), std::exception);
  }
  {
    ScopedEnv path("PATH", std::string("rel"));  // nothing usable: /usr/bin is the last resort
    // The /usr/bin fallback can only be checked on hosts that have an executable ffmpeg there.
    if (QFileInfo("/usr/bin/ffmpeg").isExecutable()) {
      EXPECT_EQ(scope.locator()->_resolve_tool("ffmpeg"), "/usr/bin/ffmpeg");
    }
    EXPECT_THROW(scope.locator()->_resolve_tool("velm-no-such-tool"), std::exception);
    // A name carrying a path part is refused even when a file would exist at it.
    EXPECT_THROW(scope.locator()->_resolve_tool("../ffmpeg"), std::exception);
  }
  // Puts back the working folder that was saved before the change.
  QDir::setCurrent(cwd);
}

}  // namespace
}  // namespace velm
