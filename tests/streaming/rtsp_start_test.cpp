// Starting the RTSP server never holds the window: the component is bound and the server and its
// pipeline are started on a thread of their own while frames go on being handed out, which are
// not kept for it; the status field says it is starting until it runs. A failed start, the stop
// button, a run stop and the window's close during the start each leave no server running.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "outside/lang.h"
#include "outside/registry.h"
#include "streaming/rtsp_lane.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/gui_watchdog.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using testing::ConsoleCapture;
using testing::kEventWaitMs;
using testing::ScopedComponent;
using testing::StreamWindow;
using testing::wait_until;

// A server whose start takes until the test lets it go. It notes which of its calls ran on the
// GUI thread.
class HeldRtspServer final : public QObject, public outside::RtspServerModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::RtspServerModule)
 public:
  void start(const outside::RtspStartOptions&) override {
    note("start");
    ++starts;
    starting = true;
    {
      std::unique_lock<std::mutex> lock(m_);
      released_.wait(lock, [this] { return let_go_; });
    }
    starting = false;
    if (refuse) throw std::runtime_error("RTSP port 8554 is already in use by another program");
    running = true;
  }
  QString mode() override {
    note("mode");
    return QStringLiteral("held-h264");
  }
  void push_frame(const cv::Mat&) override { ++pushes; }
  void stop() override {
    note("stop");
    ++stops;
    running = false;
  }
  bool is_running() override {
    note("is_running");
    return running;
  }

  void let_go() {
    {
      std::lock_guard<std::mutex> lock(m_);
      let_go_ = true;
    }
    released_.notify_all();
  }
  QStringList on_gui() {
    std::lock_guard<std::mutex> lock(m_);
    return on_gui_;
  }

  std::atomic<bool> refuse{false}, starting{false}, running{false};
  std::atomic<int> starts{0}, pushes{0}, stops{0};

 private:
  void note(const char* call) {
    if (QThread::currentThread() != qApp->thread()) return;
    std::lock_guard<std::mutex> lock(m_);
    on_gui_ << QString::fromLatin1(call);
  }
  std::mutex m_;
  std::condition_variable released_;
  bool let_go_ = false;
  QStringList on_gui_;
};

// How the held start ends.
enum class Ending {
  Runs,          // it is let go and the server runs
  Refused,       // it is let go and fails: the port is taken
  StopButton,    // the RTSP stop button is pressed first
  RunStop,       // the run is stopped first
  WindowCloses,  // the window goes first
};

const char* ending_name(Ending e) {
  switch (e) {
    case Ending::Runs: return "runs";
    case Ending::Refused: return "refused";
    case Ending::StopButton: return "stop button while starting";
    case Ending::RunStop: return "run stop while starting";
    case Ending::WindowCloses: return "window closed while starting";
  }
  return "?";
}

const QString kClient = QStringLiteral("rtsp://192.0.2.7:8554/live");

void start_that_ends(Ending ending) {
  HeldRtspServer server;
  ScopedComponent reg(outside::kRtspServerName, &server);
  StreamWindow sw;
  sw->_running = true;
  sw->_get_rtsp_settings = [] {
    RtspSettings s;
    s.client_url = kClient;
    return s;
  };
  ConsoleCapture console;
  testing::GuiWatchdog watchdog([&server] { server.let_go(); });
  // Counts the window thread's timer ticks while the server is being started.
  int ticks_while_starting = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ticks_while_starting += server.starting ? 1 : 0; });
  timer.start(5);
  const cv::Mat f(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  auto hand_out = [&] {
    watchdog.run([&] { sw->_push_media_frame(f); });
    QCoreApplication::processEvents();
  };

  sw->_on_rtsp_start();
  // Every hand-out returns at once; the status field says the server is starting.
  for (int i = 0; i < 6; ++i) {
    hand_out();
    ASSERT_FALSE(watchdog.rescued()) << "a hand-out held the window";
  }
  ASSERT_TRUE(wait_until([&] { return server.starting.load(); }));
  EXPECT_EQ(sw->_rtsp_status_edit->text(), tf("rtsp_starting", kClient));
  // The window's timer keeps firing and frames keep being handed out, none of them to the server.
  EXPECT_TRUE(wait_until([&] {
    hand_out();
    return ticks_while_starting >= 5;
  }));
  EXPECT_EQ(server.starts, 1);
  EXPECT_EQ(server.pushes, 0);
  EXPECT_FALSE(sw->_rtsp_native_started);

  const QString running = QStringLiteral("Running (held-h264) → ") + kClient;
  const QString notice = QStringLiteral("[RTSP] held-h264 server → ") + kClient + QStringLiteral("  (64x48)");
  switch (ending) {
    case Ending::Runs:
      server.let_go();
      EXPECT_TRUE(wait_until([&] {
        hand_out();
        return server.pushes > 0;
      }));
      EXPECT_EQ(sw->_rtsp_status_edit->text(), running);
      EXPECT_TRUE(sw->_rtsp_native_started);
      EXPECT_TRUE(console.lines().contains(notice)) << console.lines().join('\n').toStdString();
      watchdog.run([&] { sw->_on_rtsp_stop(); });
      EXPECT_TRUE(wait_until([&] { return sw->_rtsp_status_edit->text() == t("stream_stopped"); }));
      break;
    case Ending::Refused:
      server.refuse = true;
      server.let_go();
      EXPECT_TRUE(wait_until([&] {
        hand_out();
        return !sw->_rtsp_streaming;
      }));
      EXPECT_EQ(sw->_rtsp_status_edit->text(), "Error: RTSP port 8554 is already in use by another program");
      EXPECT_TRUE(sw->_rtsp_start_btn->isEnabled());
      EXPECT_FALSE(sw->_rtsp_stop_btn->isEnabled());
      hand_out();
      EXPECT_EQ(server.starts, 1);  // not tried again until the operator starts it again
      break;
    case Ending::StopButton:
      watchdog.run([&] { sw->_on_rtsp_stop(); });
      EXPECT_EQ(sw->_rtsp_status_edit->text(), t("stream_stopping"));
      EXPECT_FALSE(sw->_rtsp_start_btn->isEnabled());
      EXPECT_FALSE(sw->_rtsp_stop_btn->isEnabled());
      // The stop waits for the start: the field says so until what it started is stopped.
      testing::pump_events(200);
      EXPECT_EQ(sw->_rtsp_status_edit->text(), t("stream_stopping"));
      EXPECT_EQ(server.stops, 0);
      server.let_go();
      EXPECT_TRUE(wait_until([&] { return sw->_rtsp_status_edit->text() == t("stream_stopped"); }));
      EXPECT_TRUE(sw->_rtsp_start_btn->isEnabled());
      break;
    case Ending::RunStop:
      watchdog.run([&] { sw->_on_stop(); });
      EXPECT_EQ(sw->_rtsp_status_edit->text(), "Stopped");
      EXPECT_TRUE(sw->_rtsp_start_btn->isEnabled());
      server.let_go();
      EXPECT_TRUE(wait_until([&] { return rtsp_lane().idle(); }));
      testing::pump_events(50);
      EXPECT_EQ(sw->_rtsp_status_edit->text(), "Stopped");  // the start's result is not shown
      break;
    case Ending::WindowCloses:
      watchdog.run([&] { sw.w.reset(); });
      server.let_go();
      EXPECT_TRUE(wait_until([&] { return rtsp_lane().idle(); }));
      break;
  }
  EXPECT_TRUE(wait_until([&] { return rtsp_lane().idle(); }));
  // Whatever ended it, no server is left running, and none is stopped twice.
  EXPECT_FALSE(server.running);
  EXPECT_EQ(server.stops, ending == Ending::Refused ? 0 : 1);
  if (ending != Ending::Runs) {
    EXPECT_FALSE(console.lines().contains(notice)) << "a start that was given up was shown";
    if (sw.w) {
      EXPECT_FALSE(sw->_rtsp_native_started);
    }
  }
  EXPECT_FALSE(watchdog.rescued()) << "a call on the window's thread waited for the server";
  EXPECT_TRUE(server.on_gui().isEmpty()) << "on the window's thread: " << server.on_gui().join(", ").toStdString();
  if (sw.w) {
    EXPECT_FALSE(sw.rtsp_start->touched_off_gui);
    EXPECT_FALSE(sw.rtsp_stop->touched_off_gui);
  }
}

TEST(RtspStartOffGuiThread, StartingTheServerNeverHoldsTheWindow) {
  for (const Ending e : {Ending::Runs, Ending::Refused, Ending::StopButton, Ending::RunStop, Ending::WindowCloses}) {
    SCOPED_TRACE(ending_name(e));
    start_that_ends(e);
  }
}

// The real component, bound by name on first use: the bind and the start happen off the window's
// thread, a taken port is said as the start's failure, and a free one serves.
TEST(RtspStartOffGuiThread, TheRealComponentIsBoundAndStartedOffTheWindowsThread) {
  const int port = testing::free_loopback_port();
  ASSERT_GT(port, 0);
  testing::ScopedEnv env{"VELM_RTSP_PORT", std::to_string(port)};
  testing::ScopedRealComponent real{outside::kRtspServerName};
  const bool first_bind = outside::Registry::instance().load_count(outside::kRtspServerName) == 0;
  const QString client = QStringLiteral("rtsp://192.0.2.7:%1/live").arg(port);
  StreamWindow sw;
  sw->_running = true;
  sw->_get_rtsp_settings = [client] {
    RtspSettings s;
    s.client_url = client;
    return s;
  };
  const cv::Mat f(120, 160, CV_8UC3, cv::Scalar(10, 120, 30));
  auto started = [&] {
    return wait_until([&] {
      if (sw->_rtsp_native_started || !sw->_rtsp_streaming) return true;
      sw->_push_media_frame(f);
      return false;
    });
  };

  // The port is taken: the start fails off the window's thread, and the field says why.
  {
    const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taker, 0);
    const int one = 1;
    ::setsockopt(taker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taker, 4), 0);
    sw->_on_rtsp_start();
    sw->_push_media_frame(f);
    EXPECT_EQ(sw->_rtsp_status_edit->text(), tf("rtsp_starting", client));
    ASSERT_TRUE(started());
    ::close(taker);
  }
  EXPECT_FALSE(sw->_rtsp_native_started);
  EXPECT_TRUE(sw->_rtsp_status_edit->text().startsWith(QString("Error: RTSP port %1 is already in use").arg(port)))
      << sw->_rtsp_status_edit->text().toStdString();
  QObject* component = outside::Registry::instance().bound_object(outside::kRtspServerName);
  ASSERT_NE(component, nullptr);
  // A plugin's object belongs to the thread that loaded it.
  if (first_bind) {
    EXPECT_NE(component->thread(), qApp->thread()) << "the component was bound on the window's thread";
  }

  // Free: the next start serves.
  sw->_on_rtsp_start();
  sw->_push_media_frame(f);
  EXPECT_EQ(sw->_rtsp_status_edit->text(), tf("rtsp_starting", client));
  ASSERT_TRUE(started());
  ASSERT_TRUE(sw->_rtsp_native_started) << sw->_rtsp_status_edit->text().toStdString();
  EXPECT_EQ(sw->_rtsp_status_edit->text(), QString("Running (x264 :%1/live) → %2").arg(port).arg(client));
  EXPECT_TRUE(testing::tcp_port_listening(port));
  sw->_on_rtsp_stop();
  ASSERT_TRUE(wait_until([&] { return sw->_rtsp_status_edit->text() == t("stream_stopped"); }));
  EXPECT_FALSE(testing::tcp_port_listening(port));
}

}  // namespace
}  // namespace velm

#include "rtsp_start_test.moc"
