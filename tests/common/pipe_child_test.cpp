// The child process behind the RTMP push and the recorder: argument vector, standard-input pipe,
// exit codes, kill, and writes that give up on a child that takes nothing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <signal.h>
#include <chrono>
#include <thread>

#include "app/halvane.h"
#include "common/pipe_child.h"
#include "support/env.h"

namespace velm {
namespace {

using testing::ScopedEnv;

TEST(PipeChild, FeedsStandardInputAndReportsExit) {
  QTemporaryDir dir;
  const QString out = dir.filePath("out.bin");
  PipeChildPtr c = PipeChild::spawn({"dd", "of=" + out.toStdString(), "status=none"});
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string error;
  ASSERT_TRUE(c->write_all(payload.data(), payload.size(), &error)) << error;
  EXPECT_TRUE(c->running());
  c->close_stdin();
  EXPECT_FALSE(c->has_stdin());
  ASSERT_TRUE(c->wait_for(testing::kEventWaitMs));
  EXPECT_EQ(c->exit_code(), 0);
  EXPECT_FALSE(c->ended_by_owner());
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray(payload.data(), static_cast<int>(payload.size())));
}

TEST(PipeChild, ExitCodesAndSignals) {
  PipeChildPtr f = PipeChild::spawn({"false"});
  ASSERT_TRUE(f->wait_for(testing::kEventWaitMs));
  EXPECT_EQ(f->exit_code(), 1);
  PipeChildPtr s = PipeChild::spawn({"sleep", "30"});
  EXPECT_FALSE(s->wait_for(50));
  s->kill_now();
  ASSERT_TRUE(s->wait_for(testing::kEventWaitMs));
  EXPECT_EQ(s->exit_code(), 128 + SIGKILL);
  EXPECT_TRUE(s->ended_by_owner());
}

TEST(PipeChild, WriteToExitedChildFailsWithoutSignal) {
  PipeChildPtr c = PipeChild::spawn({"true"});
  ASSERT_TRUE(c->wait_for(testing::kEventWaitMs));
  std::string data(1 << 20, 'x'), error;
  EXPECT_FALSE(c->write_all(data.data(), data.size(), &error));  // SIGPIPE would end the test run
  EXPECT_FALSE(error.empty());
}

// A write with a stall limit gives up only on a child that takes nothing for that long: a child
// that reads gets every byte in order (the pipe filled and emptied many times over), one that
// reads nothing makes the write give up and is left running, and one killed during the write ends
// it at once.
TEST(PipeChild, WritesWithinAStallLimit) {
  QTemporaryDir dir;
  const QString out = dir.filePath("out.bin");
  PipeChildPtr reader = PipeChild::spawn({"dd", "of=" + out.toStdString(), "bs=4096", "status=none"});
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 4093);
  bool stalled = true;
  std::string error;
  ASSERT_TRUE(reader->write_all_within(payload.data(), payload.size(), 5000, &stalled, &error)) << error;
  EXPECT_FALSE(stalled);
  reader->close_stdin();
  ASSERT_TRUE(reader->wait_for(testing::kEventWaitMs));
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll() == QByteArray(payload.data(), static_cast<int>(payload.size())));

  PipeChildPtr idle = PipeChild::spawn({"sleep", "30"});
  std::string data(1 << 20, 'x');
  EXPECT_FALSE(idle->write_all_within(data.data(), data.size(), 200, &stalled, &error));
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(idle->running());

  PipeChildPtr killed = PipeChild::spawn({"sleep", "30"});
  std::thread killer([&killed] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    killed->kill_now();
  });
  EXPECT_FALSE(killed->write_all_within(data.data(), data.size(), testing::kEventWaitMs, &stalled, &error));
  EXPECT_FALSE(stalled);
  killer.join();
  idle->kill_now();
}

TEST(PipeChild, MissingProgramThrows) {
  EXPECT_THROW(PipeChild::spawn({"/nonexistent/velm-program"}), std::runtime_error);
  EXPECT_THROW(PipeChild::spawn({}), std::runtime_error);
}

TEST(PipeChild, BareNamesUseAbsolutePathEntriesOnly) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("rel");
  const QString tool = dir.filePath("rel/velm-tool");
  QFile f(tool);
  f.open(QIODevice::WriteOnly);
  f.write("#!/bin/sh\nexit 0\n");
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
  const QString saved = QDir::currentPath();
  QDir::setCurrent(dir.path());
  {
    ScopedEnv path("PATH", std::string("rel:") + "/usr/bin");
    EXPECT_EQ(find_program("velm-tool"), "");
    EXPECT_EQ(find_program("sh"), "/usr/bin/sh");
  }
  {
    ScopedEnv path("PATH", (dir.path() + "/rel").toStdString());
    EXPECT_EQ(find_program("velm-tool"), tool.toStdString());
  }
  QDir::setCurrent(saved);
}

// The kill ends a child that ignores the polite signal, waits for it and closes its input.
TEST(PipeChild, KillEndsChildIgnoringSigterm) {
  QTemporaryDir dir;
  const QString ready = dir.filePath("ready");
  PipeChildPtr c = PipeChild::spawn(
      {"sh", "-c", "trap '' TERM; : > \"$0\"; while :; do sleep 1; done", ready.toStdString()});
  ASSERT_TRUE(testing::wait_until([&] { return QFile::exists(ready); }));  // the trap is set
  ::kill(c->pid(), SIGTERM);
  EXPECT_FALSE(c->wait_for(200));
  Halvane::_kill_ffmpeg_proc(c);
  EXPECT_TRUE(c->exit_code().has_value());
  EXPECT_FALSE(c->has_stdin());
}

TEST(PipeChild, KillOfExitedChildOnlyClosesInput) {
  PipeChildPtr c = PipeChild::spawn({"true"});
  ASSERT_TRUE(c->wait_for(testing::kEventWaitMs));
  Halvane::_kill_ffmpeg_proc(c);
  EXPECT_FALSE(c->ended_by_owner());  // nothing was killed
  EXPECT_FALSE(c->has_stdin());
  Halvane::_kill_ffmpeg_proc(nullptr);
}

}  // namespace
}  // namespace velm
