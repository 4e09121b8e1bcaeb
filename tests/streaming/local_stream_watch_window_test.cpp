// The local-server group watches the server while it pushes to it: a real nginx on loopback fed
// by the window's own push, its worker frozen and woken, its master killed; and the watch's
// threads and turns with a component that the test holds at will.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <future>
#include <iostream>
#include <opencv2/core.hpp>

#include "common/child_process.h"
#include "components/local_stream/local_stream_module.h"
#include "components/local_stream/nginx_setup.h"
#include "components/local_stream/process_tools.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/local_server_env.h"
#include "support/loopback_http.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

int media_sequence(const QByteArray& playlist) {
  const int at = playlist.indexOf("#EXT-X-MEDIA-SEQUENCE:");
  return at < 0 ? -1 : playlist.mid(at + 22, 12).split('\n').value(0).trimmed().toInt();
}

// A window pushing to a real local server through the group's start button.
struct LocalPush {
  QTemporaryDir dir;
  local_stream::ServerConfig c = testing::test_server_config(dir.path());
  testing::ServerCleanup cleanup{c};
  local_stream::LocalStreamModuleImpl module{c};
  ScopedComponent reg{outside::kLocalStreamName, &module};
  testing::FakeToolLocator locator{QString::fromStdString(find_program("ffmpeg"))};
  ScopedComponent tools{outside::kToolLocatorName, &locator};
  StreamWindow sw;
  QByteArray playlist;
  int frame = 0;

  const LocalStreamWidgets& ui() { return sw->_local_stream_ui; }
  QString status() { return ui().status_lbl->text(); }
  // Frames go to the push, as the frame timer would send them, until `done`.
  bool push_until(const std::function<bool()>& done) {
    return wait_until([&] {
      sw->_push_media_frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar((frame * 7) % 255, 80, 120)));
      ++frame;
      testing::pump_events(40);
      return done();
    });
  }
  int sequence() {
    const testing::HttpReply r = testing::http_get(c.http_port, playlist, 2000);
    return r.status == 200 ? media_sequence(r.body) : -1;
  }
  // The playlist moves on while frames go to the push: the viewers get the picture.
  bool viewers_get_frames() {
    int first = -1;
    return push_until([&] {
      const int now = sequence();
      if (first < 0) first = now;
      return first >= 0 && now > first;
    });
  }
  // Starts the push as the operator does; true once the viewers get frames.
  bool start() {
    sw->_running = true;
    playlist = "/hls/" + module.server().stream_key().toLatin1() + ".m3u8";
    sw->_on_local_stream_start();
    return wait_until([&] { return sw->_media_streaming.load(); }) && viewers_get_frames();
  }
  qint64 master() { return module.server().running_pid().value_or(0); }
  QList<qint64> workers(qint64 of) {
    QList<qint64> v = local_stream::server_processes(c.state_dir, local_stream::server_files(c).conf);
    v.removeAll(of);
    return v;
  }
  // The one process that serves both ports (beside it runs nginx's cache manager).
  qint64 serving_worker(qint64 of) {
    qint64 found = 0;
    for (const qint64 pid : workers(of))
      if (local_stream::process_cmdline(pid).value(0).startsWith("nginx: worker process")) found = found ? -1 : pid;
    return found;
  }
};

// A frozen server is said in the status line while the push goes on, and so is its return; the
// figures printed are the times from the signal to the line.
TEST(LocalStreamWatch, FrozenServerDuringAPushIsSaidAndSoIsItsReturn) {
  LocalPush p;
  ASSERT_TRUE(p.start()) << p.status().toStdString();
  const QString pushing = p.status();
  ASSERT_TRUE(pushing.startsWith("开始向本机 RTMP 服务推流")) << pushing.toStdString();
  const qint64 master = p.master();
  ASSERT_GT(master, 0);
  const QList<qint64> old = p.workers(master);
  const qint64 worker = p.serving_worker(master);
  ASSERT_GT(worker, 0);
  // The watch says nothing while the server answers.
  ASSERT_TRUE(p.viewers_get_frames());
  EXPECT_EQ(p.status(), pushing);

  QElapsedTimer since;
  ASSERT_EQ(::kill(pid_t(worker), SIGSTOP), 0);
  since.start();
  const QString silent = "⚠ 本机服务无响应，观众收不到画面：";
  ASSERT_TRUE(p.push_until([&] { return p.status().startsWith(silent); })) << p.status().toStdString();
  std::cout << "[ figure ] frozen worker said after " << since.elapsed() << " ms" << std::endl;
  EXPECT_TRUE(p.status().contains(QString("process %1 of it is stopped").arg(worker))) << p.status().toStdString();
  // Said, not acted on: the window leaves the server and the push as they are.
  EXPECT_TRUE(local_stream::process_stopped(worker));
  EXPECT_EQ(p.workers(master), old);
  EXPECT_TRUE(p.sw->_media_streaming.load());
  EXPECT_FALSE(p.ui().start_btn->isEnabled());
  EXPECT_TRUE(p.ui().stop_btn->isEnabled());

  ASSERT_EQ(::kill(pid_t(worker), SIGCONT), 0);
  since.restart();
  EXPECT_TRUE(p.push_until([&] { return p.status().startsWith("✅ 本机服务恢复响应："); })) << p.status().toStdString();
  std::cout << "[ figure ] woken worker said after " << since.elapsed() << " ms" << std::endl;
  EXPECT_TRUE(p.status().contains(QString("the local server (pid %1) answers").arg(master))) << p.status().toStdString();
  EXPECT_TRUE(p.viewers_get_frames());

  p.sw->_on_local_stream_stop();
  EXPECT_EQ(p.status(), "已停止推流；本机服务/隧道保留，方便再次开始");
}

// A killed master whose worker serves on: the watch says so and the push goes on; the address
// step then replaces the server and says what it replaced and that the push to it has ended.
TEST(LocalStreamWatch, KilledMasterIsSaidTruthfullyAndItsReplacementEndsThePushSayingSo) {
  LocalPush p;
  ASSERT_TRUE(p.start()) << p.status().toStdString();
  const qint64 master = p.master();
  ASSERT_GT(master, 0);
  const qint64 worker = p.serving_worker(master);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);

  EXPECT_TRUE(p.push_until([&] { return p.status().startsWith("⚠ 本机服务主进程已退出，工作进程仍在服务："); }))
      << p.status().toStdString();
  EXPECT_TRUE(p.status().contains(QString("its worker (pid %1) still serves").arg(worker))) << p.status().toStdString();
  EXPECT_TRUE(p.viewers_get_frames()) << "the push stopped reaching the viewers";
  EXPECT_TRUE(p.sw->_media_streaming.load());

  p.sw->_on_local_stream_address();
  ASSERT_TRUE(p.push_until([&] { return p.ui().install_btn->isEnabled(); }));
  const QString said = p.status();
  EXPECT_TRUE(said.startsWith("server started (pid ")) << said.toStdString();
  EXPECT_TRUE(said.contains(QString("the master process of the server before it had ended while its worker (pid %1) "
                                    "still served, so that server was replaced and a push to it has ended: start the "
                                    "push again")
                                .arg(worker)))
      << said.toStdString();
  EXPECT_FALSE(said.contains("did not answer")) << said.toStdString();
  // It ended indeed, as the RTMP group reports too.
  EXPECT_TRUE(p.push_until([&] { return !p.sw->_media_streaming.load(); }));
  EXPECT_TRUE(p.sw->_rtmp_status_lbl->text().startsWith(QString::fromUtf8("❌ ")));
  p.sw->_on_local_stream_stop();
}

// A worker frozen past the server's idle limit, then woken, then its master killed: each line
// says whether the window's push runs now, and is said again when that changes. The server most
// often drops the push when it wakes (ffmpeg exits), but not always; either way the line must
// say what is so, and a push that goes on is then stopped from the RTMP group, so both endings of
// each line are met. A push started again to the masterless worker is said too.
TEST(LocalStreamWatch, LinesSayWhetherThePushRunsAfterAFreezeAndAKilledMaster) {
  LocalPush p;
  ASSERT_TRUE(p.start()) << p.status().toStdString();
  const qint64 master = p.master();
  ASSERT_GT(master, 0);
  const qint64 worker = p.serving_worker(master);
  ASSERT_GT(worker, 0);
  const QString silent = "⚠ 本机服务无响应，观众收不到画面：", headless = "⚠ 本机服务主进程已退出，工作进程仍在服务：";
  const QString on = " —— 推流进行中", stuck = " —— 推流仍在进行，但画面送不出去", ended = " —— 推流已结束，现在没有推流";
  // The line ends with what is so at the moment it is looked at.
  auto says_the_push = [&] { return p.status().endsWith(p.sw->_media_streaming.load() ? on : ended); };

  // Frozen: the push runs (its ffmpeg waits on the frozen server), and gets nothing through.
  ASSERT_EQ(::kill(pid_t(worker), SIGSTOP), 0);
  QElapsedTimer frozen;
  frozen.start();
  ASSERT_TRUE(p.push_until([&] { return p.status().startsWith(silent); })) << p.status().toStdString();
  EXPECT_TRUE(p.status().endsWith(stuck)) << p.status().toStdString();
  EXPECT_TRUE(p.sw->_media_streaming.load());
  // Longer than the server lets a publisher send nothing.
  const qint64 idle_ms = 1000LL * local_stream::kDropIdlePublisherSeconds;
  EXPECT_TRUE(p.push_until([&] { return frozen.elapsed() > idle_ms + 5000; }));
  EXPECT_TRUE(p.status().startsWith(silent) && p.status().endsWith(stuck)) << p.status().toStdString();
  ASSERT_EQ(::kill(pid_t(worker), SIGCONT), 0);

  // Woken: the server answers again, and either drops the push (it ends) or keeps it (its
  // playlist moves on by a few segments, more than what the push held while frozen could fill);
  // the line follows whatever the push does meanwhile.
  ASSERT_TRUE(p.push_until([&] { return p.status().startsWith("✅ "); })) << p.status().toStdString();
  int first = -1;
  ASSERT_TRUE(p.push_until([&] {
    if (!p.sw->_media_streaming.load()) return true;
    const int now = p.sequence();
    if (first < 0) first = now;
    return first >= 0 && now >= first + 3;
  })) << "the push neither ended nor reached the viewers after the wake";
  const bool dropped = !p.sw->_media_streaming.load();
  std::cout << "[ figure ] the freeze of " << frozen.elapsed() / 1000 << " s ended the push: " << (dropped ? "yes" : "no")
            << std::endl;
  EXPECT_TRUE(p.push_until([&] { return p.status().startsWith("✅ ") && says_the_push(); })) << p.status().toStdString();
  EXPECT_TRUE(p.status().contains(QString("the local server (pid %1) answers").arg(master))) << p.status().toStdString();
  if (dropped) {
    EXPECT_TRUE(p.sw->_rtmp_status_lbl->text().startsWith(QString::fromUtf8("❌ "))) << p.sw->_rtmp_status_lbl->text().toStdString();
  } else {
    // It goes on, and the line says so; stopped from the RTMP group, the push ends and the line
    // is said again though the server has not changed.
    EXPECT_TRUE(p.viewers_get_frames());
    EXPECT_TRUE(p.status().endsWith(on)) << p.status().toStdString();
    p.sw->_on_rtmp_stop();
    EXPECT_TRUE(p.push_until([&] { return p.status().startsWith("✅ ") && p.status().endsWith(ended); }))
        << p.status().toStdString();
  }

  // The master killed: its worker serves on, but nothing is pushed to it, and the line says so.
  ASSERT_EQ(::kill(pid_t(master), SIGKILL), 0);
  EXPECT_TRUE(p.push_until([&] { return p.status().startsWith(headless); })) << p.status().toStdString();
  EXPECT_TRUE(p.status().endsWith(ended)) << p.status().toStdString();
  EXPECT_FALSE(p.status().contains("the push goes on")) << p.status().toStdString();
  EXPECT_FALSE(p.sw->_media_streaming.load());

  // A push started again to the worker reaches the viewers: the same state, said again with it.
  p.sw->_on_rtmp_start();
  ASSERT_TRUE(p.sw->_media_streaming.load()) << p.sw->_rtmp_status_lbl->text().toStdString();
  EXPECT_TRUE(p.viewers_get_frames());
  EXPECT_TRUE(p.push_until([&] { return p.status().startsWith(headless) && p.status().endsWith(on); }))
      << p.status().toStdString();
  EXPECT_TRUE(p.sw->_media_streaming.load());
  p.sw->_on_local_stream_stop();
}

// The server drops the push by itself (the worker serving it is killed; the master starts
// another): the group's buttons go back to "start" without its stop being pressed, the line says
// the push has ended, and the start button, pressed again, pushes to the server anew.
TEST(LocalStreamWatch, PushTheServerDroppedLeavesTheGroupReadyToStartAgain) {
  LocalPush p;
  QPushButton* start = p.ui().start_btn;
  QPushButton* stop = p.ui().stop_btn;
  QObject::connect(start, &QPushButton::clicked, p.sw.w.get(), [&p] { p.sw->_on_local_stream_start(); });
  ASSERT_TRUE(p.start()) << p.status().toStdString();
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  const qint64 master = p.master();
  ASSERT_GT(master, 0);
  const qint64 worker = p.serving_worker(master);
  ASSERT_GT(worker, 0);

  ASSERT_EQ(::kill(pid_t(worker), SIGKILL), 0);
  ASSERT_TRUE(p.push_until([&] { return !p.sw->_media_streaming.load(); })) << "the push outlived its connection";
  // The push's end is said on the window's thread, after the flag has dropped on the writer's.
  EXPECT_TRUE(p.push_until([&] { return p.sw->_rtmp_status_lbl->text().startsWith(QString::fromUtf8("❌ ")); }))
      << p.sw->_rtmp_status_lbl->text().toStdString();
  EXPECT_TRUE(p.push_until([&] { return start->isEnabled() && !stop->isEnabled(); }))
      << "the buttons still say the push runs: start " << start->isEnabled() << ", stop " << stop->isEnabled();
  EXPECT_TRUE(p.push_until([&] { return p.status().endsWith(" —— 推流已结束，现在没有推流"); })) << p.status().toStdString();

  // Started again from the group, as the operator would: the viewers get the new push.
  start->click();
  ASSERT_TRUE(wait_until([&] { return p.sw->_media_streaming.load(); })) << p.status().toStdString();
  EXPECT_TRUE(p.status().startsWith("开始向本机 RTMP 服务推流")) << p.status().toStdString();
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_TRUE(p.viewers_get_frames());
  EXPECT_TRUE(p.sw->_media_streaming.load());
  p.sw->_on_local_stream_stop();
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
}

// A window pushing to a fake server whose checks the test answers and holds.
struct FakePush {
  testing::FakeLocalStream fake;
  ScopedComponent reg{outside::kLocalStreamName, &fake};
  StreamWindow sw;

  FakePush() {
    fake.info.push_url = "rtmp://127.0.0.1:1935/live/k";
    fake.info.play_url = "http://192.0.2.7:8888/hls/k.m3u8";
    fake.info.mode = "LAN";
    fake.info.message = "LAN address only";
  }
  QString status() { return sw->_local_stream_ui.status_lbl->text(); }
  void answer(const char* state, const QString& message) {
    std::lock_guard<std::mutex> lock(fake.check_m);
    fake.check_result = {{"state", state}, {"message", message}};
  }
  void gate(std::function<void()> g) {
    std::lock_guard<std::mutex> lock(fake.check_m);
    fake.check_gate = std::move(g);
  }
  // The checks done so far, and the turn of the GUI thread that said the last of them: a check
  // begins only after the one before it was said.
  bool checks_done(int n) {
    return wait_until([&] { return fake.checks.load() >= n + 1; });
  }
};

// Each state the check reports has its own line, said once on its change; the check runs off the
// GUI thread, which goes on while a check is held.
TEST(LocalStreamWatch, ChecksRunOffTheWindowThreadAndEachChangeIsSaidOnce) {
  FakePush p;
  std::atomic<bool> on_gui{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  p.gate([&, released] {
    if (QThread::currentThread() == qApp->thread()) on_gui = true;
    held = true;
    released.wait_for(std::chrono::milliseconds(testing::kEventWaitMs));
  });
  p.sw->_running = true;
  p.sw->_on_local_stream_start();
  ASSERT_TRUE(wait_until([&] { return p.sw->_media_streaming.load(); }));
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  // The window turns while the check is held.
  bool turned = false;
  QTimer::singleShot(0, p.sw.w.get(), [&] { turned = true; });
  EXPECT_TRUE(wait_until([&] { return turned; }));
  p.gate({});
  p.answer("silent", "held check");
  release.set_value();
  EXPECT_TRUE(wait_until([&] { return p.status() == "⚠ 本机服务无响应，观众收不到画面：held check —— 推流仍在进行，但画面送不出去"; }))
      << p.status().toStdString();
  EXPECT_FALSE(on_gui.load());

  // Each line ends with whether the push runs; a change of the push alone is said too.
  struct Turn {
    const char* state;
    bool pushing;
    const char* said;
  };
  const Turn turns[] = {
      {"answering", true, "✅ 本机服务恢复响应：m answering —— 推流进行中"},
      {"headless", true, "⚠ 本机服务主进程已退出，工作进程仍在服务：m headless —— 推流进行中"},
      {"headless", false, "⚠ 本机服务主进程已退出，工作进程仍在服务：m headless —— 推流已结束，现在没有推流"},
      {"answering", false, "✅ 本机服务恢复响应：m answering —— 推流已结束，现在没有推流"},
      {"answering", true, "✅ 本机服务正常响应：m answering —— 推流进行中"},
      {"gone", true, "❌ 本机服务已不在运行：m gone —— 推流仍在进行，但画面送不出去"},
      {"gone", false, "❌ 本机服务已不在运行：m gone —— 推流已结束，现在没有推流"},
      {"failed", false, "⚠ 无法检查本机服务：m failed —— 推流已结束，现在没有推流"},
  };
  for (const Turn& t : turns) {
    SCOPED_TRACE(std::string(t.state) + (t.pushing ? ", pushing" : ", push ended"));
    p.sw->_media_streaming = t.pushing;
    p.answer(t.state, QString("m ") + t.state);
    EXPECT_TRUE(wait_until([&] { return p.status() == QString::fromUtf8(t.said); })) << p.status().toStdString();
    // Said once: a line the operator replaces stays while nothing changes.
    p.sw->_local_stream_ui.status_lbl->setText("operator's line");
    const int n = p.fake.checks.load();
    ASSERT_TRUE(p.checks_done(n + 1));
    EXPECT_EQ(p.status(), "operator's line");
  }

  // Stopped, the watch says nothing more.
  p.sw->_on_local_stream_stop();
  const QString stopped = p.status();
  EXPECT_EQ(stopped, "已停止推流；本机服务/隧道保留，方便再次开始");
  p.answer("silent", "after the stop");
  testing::pump_events(5000);
  EXPECT_EQ(p.status(), stopped);
}

// However the group's push ends without the group's stop, the buttons follow it: start enabled and
// stop disabled, the line saying the push ended; a push started again elsewhere is followed too,
// and the group's own start works again.
TEST(LocalStreamWatch, ButtonsFollowThePushHoweverItEnds) {
  struct Ending {
    const char* name;
    std::function<void(FakePush&)> end;
  };
  const Ending endings[] = {
      // A real ffmpeg that finds nothing at the push address exits: the push's failure report.
      {"the push's ffmpeg ended", [](FakePush& p) {
         ASSERT_TRUE(wait_until([&] {
           p.sw->_push_media_frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar(20, 80, 120)));
           testing::pump_events(20);
           return !p.sw->_media_streaming.load() && p.sw->_rtmp_status_lbl->text().startsWith(QString::fromUtf8("❌ "));
         }));
       }},
      {"the RTMP group's stop", [](FakePush& p) { p.sw->_on_rtmp_stop(); }},
      {"the run stop", [](FakePush& p) { p.sw->_on_stop(); }},
  };
  const int port = testing::free_loopback_port();
  ASSERT_GT(port, 0);
  testing::FakeToolLocator locator{QString::fromStdString(find_program("ffmpeg"))};
  ScopedComponent tools{outside::kToolLocatorName, &locator};
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    FakePush p;
    p.fake.info.push_url = QString("rtmp://127.0.0.1:%1/live/k").arg(port);
    const LocalStreamWidgets& ui = p.sw->_local_stream_ui;
    p.sw->_running = true;
    p.sw->_on_local_stream_start();
    ASSERT_TRUE(wait_until([&] { return p.sw->_media_streaming.load(); }));
    ASSERT_FALSE(ui.start_btn->isEnabled());
    ASSERT_TRUE(ui.stop_btn->isEnabled());

    e.end(p);
    ASSERT_FALSE(p.sw->_media_streaming.load());
    EXPECT_TRUE(wait_until([&] { return ui.start_btn->isEnabled() && !ui.stop_btn->isEnabled(); }))
        << "start " << ui.start_btn->isEnabled() << ", stop " << ui.stop_btn->isEnabled();
    EXPECT_TRUE(wait_until([&] { return p.status() == "✅ 本机服务正常响应：fake server answers —— 推流已结束，现在没有推流"; }))
        << p.status().toStdString();

    // Pushed again from the RTMP group (the run goes on): the group is pushing again.
    p.sw->_running = true;
    p.sw->_on_rtmp_start();
    ASSERT_TRUE(p.sw->_media_streaming.load());
    EXPECT_TRUE(wait_until([&] { return !ui.start_btn->isEnabled() && ui.stop_btn->isEnabled(); }));
    p.sw->_on_rtmp_stop();
    EXPECT_TRUE(wait_until([&] { return ui.start_btn->isEnabled() && !ui.stop_btn->isEnabled(); }));

    // The group's own start begins a new push.
    p.sw->_on_local_stream_start();
    ASSERT_TRUE(wait_until([&] { return p.sw->_media_streaming.load(); }));
    EXPECT_EQ(p.status(), "开始向本机 RTMP 服务推流  [LAN] http://192.0.2.7:8888/hls/k.m3u8");
    EXPECT_FALSE(ui.start_btn->isEnabled());
    EXPECT_TRUE(ui.stop_btn->isEnabled());
    p.sw->_on_local_stream_stop();
    EXPECT_TRUE(ui.start_btn->isEnabled());
    EXPECT_FALSE(ui.stop_btn->isEnabled());
  }
}

// A check that runs across a task of the group (which may replace the server) says nothing; the
// task's own result stays, and the watch compares from the next check on.
TEST(LocalStreamWatch, CheckAcrossATaskIsDropped) {
  FakePush p;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  p.answer("silent", "stale");
  p.gate([&, released] {
    held = true;
    released.wait_for(std::chrono::milliseconds(testing::kEventWaitMs));
  });
  p.sw->_running = true;
  p.sw->_on_local_stream_start();
  ASSERT_TRUE(wait_until([&] { return p.sw->_media_streaming.load(); }));
  // The first check has found the server silent, and is held before it returns.
  ASSERT_TRUE(wait_until([&] { return held.load(); }));
  p.sw->_on_local_stream_address();
  ASSERT_TRUE(wait_until([&] { return p.sw->_local_stream_ui.install_btn->isEnabled(); }));
  const QString address = p.status();
  EXPECT_TRUE(address.startsWith("LAN address only")) << address.toStdString();
  p.gate({});
  p.answer("answering", "fine");
  const int n = p.fake.checks.load();
  release.set_value();
  ASSERT_TRUE(p.checks_done(n + 2));
  EXPECT_EQ(p.status(), address);
  p.sw->_on_local_stream_stop();
}

}  // namespace
}  // namespace velm
