// The GStreamer RTSP server on a free loopback port, read by real clients (ffmpeg and ffprobe
// over RTSP-in-TCP), and the component the window binds by name.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <iostream>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/private_pulse.h"
#include "support/stream_fakes.h"

namespace velm {
namespace {

using rtsp::GstRtspServer;
using rtsp::ListenConfig;
using testing::free_loopback_port;
using testing::PrivatePulse;
using testing::ScopedEnv;
using testing::tcp_port_listening;

// Quadrant colours (BGR) of the pushed pattern: top-left, top-right, bottom-left, bottom-right.
const cv::Vec3b kQuad[4] = {{0, 0, 230}, {0, 220, 0}, {230, 0, 0}, {0, 220, 220}};

cv::Mat pattern(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  m(cv::Rect(0, 0, w / 2, h / 2)).setTo(cv::Scalar(kQuad[0][0], kQuad[0][1], kQuad[0][2]));
  m(cv::Rect(w / 2, 0, w - w / 2, h / 2)).setTo(cv::Scalar(kQuad[1][0], kQuad[1][1], kQuad[1][2]));
  m(cv::Rect(0, h / 2, w / 2, h - h / 2)).setTo(cv::Scalar(kQuad[2][0], kQuad[2][1], kQuad[2][2]));
  m(cv::Rect(w / 2, h / 2, w - w / 2, h - h / 2)).setTo(cv::Scalar(kQuad[3][0], kQuad[3][1], kQuad[3][2]));
  return m;
}

// The mean colours of the four quadrants' inner halves, in the order of kQuad.
std::vector<cv::Scalar> quadrant_means(const cv::Mat& m) {
  const int w = m.cols, h = m.rows;
  std::vector<cv::Scalar> v;
  for (int q = 0; q < 4; ++q) {
    const int x0 = (q % 2) * w / 2, y0 = (q / 2) * h / 2;
    v.push_back(cv::mean(m(cv::Rect(x0 + w / 8, y0 + h / 8, w / 4, h / 4))));
  }
  return v;
}

void expect_colour(const cv::Scalar& got, const cv::Vec3b& want, const std::string& what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 24.0) << what << " channel " << c;
}

// Pushes frames from `make` at `per_second` frames a second on a thread of its own until destroyed.
class Pusher final {
 public:
  Pusher(std::function<void(const cv::Mat&)> push, std::function<cv::Mat(int)> make, int per_second = 20)
      : thread_([this, push, make, per_second] {
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; !quit_; ++i) {
            try {
              push(make(i));
            } catch (const std::exception& e) {
              ADD_FAILURE() << "push_frame: " << e.what();
              return;
            }
            next += std::chrono::microseconds(1000000 / per_second);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Pusher() {
    quit_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

QString url(int port) { return QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port); }

// A real client: an ffmpeg or ffprobe child reading the stream over TCP, killed after its time.
class Client final {
 public:
  Client(const QString& program, const QStringList& args) {
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start(QStandardPaths::findExecutable(program), args);
  }
  ~Client() { kill(); }
  // Reads to the end (at most `ms`); the whole standard output.
  QByteArray finish(int ms = 20000) {
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (proc_.state() != QProcess::NotRunning && t.elapsed() < ms) {
      proc_.waitForReadyRead(100);
      out += proc_.readAllStandardOutput();
    }
    if (proc_.state() != QProcess::NotRunning) {
      timed_out_ = true;
      kill();
    }
    proc_.waitForFinished(1000);
    out += proc_.readAllStandardOutput();
    return out;
  }
  // Reads what is there now.
  QByteArray take() {
    proc_.waitForReadyRead(100);
    return proc_.readAllStandardOutput();
  }
  void kill() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.kill();
    proc_.waitForFinished(3000);
  }
  bool running() const { return proc_.state() != QProcess::NotRunning; }
  bool ok() const { return !timed_out_ && proc_.exitStatus() == QProcess::NormalExit && proc_.exitCode() == 0; }
  QString errors() { return QString::fromLocal8Bit(proc_.readAllStandardError()); }

 private:
  QProcess proc_;
  bool timed_out_ = false;
};

// ffmpeg decoding `frames` frames as raw BGR of the stream's own size.
std::unique_ptr<Client> decoder(int port, int frames) {
  return std::make_unique<Client>("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                                        "-i", url(port), "-an", "-frames:v", QString::number(frames),
                                                        "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
}

// The streams ffprobe finds.
QJsonArray probe_streams(int port) {
  Client c("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json", url(port)});
  const QByteArray out = c.finish();
  EXPECT_TRUE(c.ok()) << c.errors().toStdString();
  return QJsonDocument::fromJson(out).object().value("streams").toArray();
}

cv::Mat last_frame(const QByteArray& raw, int w, int h) {
  const int size = w * h * 3;
  if (raw.size() < size) return {};
  return cv::Mat(h, w, CV_8UC3, const_cast<char*>(raw.constData()) + (raw.size() / size - 1) * size).clone();
}

constexpr int kSamePlaces[4] = {0, 1, 2, 3};

// Decodes `frames` frames of w x h and checks the last one against the pattern: the pushed
// quadrant q is expected at place at[q].
void expect_decoded_pattern(int port, int frames, int w, int h, const int (&at)[4] = kSamePlaces) {
  auto c = decoder(port, frames);
  const QByteArray raw = c->finish();
  ASSERT_TRUE(c->ok()) << c->errors().toStdString();
  ASSERT_EQ(raw.size(), frames * w * h * 3);
  const std::vector<cv::Scalar> means = quadrant_means(last_frame(raw, w, h));
  for (int q = 0; q < 4; ++q) expect_colour(means[at[q]], kQuad[q], "quadrant " + std::to_string(q));
}

outside::RtspStartOptions options(int rotate = 0, const char* audio = "none") {
  outside::RtspStartOptions o;
  o.rotate = rotate;
  o.audio = audio;
  return o;
}

class RtspServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_loopback_port();
    server_ = std::make_unique<GstRtspServer>(ListenConfig{"127.0.0.1", port_, "/live"});
  }
  void TearDown() override {
    server_.reset();
    EXPECT_FALSE(tcp_port_listening(port_));
  }
  Pusher push(std::function<cv::Mat(int)> make, int per_second = 20) {
    GstRtspServer* s = server_.get();
    return Pusher([s](const cv::Mat& m) { s->push_frame(m); }, std::move(make), per_second);
  }
  int port_ = 0;
  std::unique_ptr<GstRtspServer> server_;
};

TEST_F(RtspServerTest, ClientSeesCodecSizeRateAndPicture) {
  server_->start(options());
  EXPECT_TRUE(server_->is_running());
  EXPECT_TRUE(server_->mode().contains("x264")) << server_->mode().toStdString();
  EXPECT_TRUE(server_->mode().contains(QString::number(port_) + "/live")) << server_->mode().toStdString();
  // Frames come faster than the stream's rate: the server keeps 20 a second.
  Pusher p = push([](int) { return pattern(320, 240); }, 40);
  const QJsonArray streams = probe_streams(port_);
  ASSERT_EQ(streams.size(), 1);
  const QJsonObject v = streams[0].toObject();
  EXPECT_EQ(v["codec_name"].toString(), "h264");
  EXPECT_EQ(v["width"].toInt(), 320);
  EXPECT_EQ(v["height"].toInt(), 240);
  const QStringList rate = v["r_frame_rate"].toString().split('/');
  ASSERT_EQ(rate.size(), 2) << v["r_frame_rate"].toString().toStdString();
  EXPECT_NEAR(rate[0].toDouble() / rate[1].toDouble(), 20.0, 1.0) << v["r_frame_rate"].toString().toStdString();

  expect_decoded_pattern(port_, 8, 320, 240);
}

// Turning happens in the server: 90 and 270 swap the sides, and the quadrants move round.
TEST_F(RtspServerTest, RotationTurnsThePicture) {
  struct Case {
    int degrees;
    int w, h;
    int at[4];  // where each pushed quadrant lands
  };
  const Case cases[] = {
      {90, 240, 320, {1, 3, 0, 2}},
      {180, 320, 240, {3, 2, 1, 0}},
      {270, 240, 320, {2, 0, 3, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.degrees);
    server_->start(options(k.degrees));  // restarts the running server
    Pusher p = push([](int) { return pattern(320, 240); });
    const QJsonArray streams = probe_streams(port_);
    ASSERT_EQ(streams.size(), 1);
    EXPECT_EQ(streams[0].toObject()["width"].toInt(), k.w);
    EXPECT_EQ(streams[0].toObject()["height"].toInt(), k.h);
    expect_decoded_pattern(port_, 5, k.w, k.h, k.at);
  }
}

TEST_F(RtspServerTest, TwoClientsAndOneVanishes) {
  server_->start(options());
  Pusher p = push([](int) { return pattern(160, 120); });
  auto keeps = decoder(port_, 50);
  auto vanishes = decoder(port_, 1000);
  // Both play at once; then one is killed mid-stream.
  QByteArray got;
  const bool started = testing::wait_until([&] {
    got += vanishes->take();
    return got.size() >= 2 * 160 * 120 * 3;
  });
  ASSERT_TRUE(started) << vanishes->errors().toStdString();
  vanishes->kill();
  const QByteArray raw = keeps->finish();
  EXPECT_TRUE(keeps->ok()) << keeps->errors().toStdString();
  EXPECT_EQ(raw.size(), 50 * 160 * 120 * 3);
}

// Frames of other sizes are scaled to the first one; a client already playing keeps its size.
TEST_F(RtspServerTest, SizeChangeKeepsTheFirstSize) {
  server_->start(options());
  std::atomic<int> phase{0};
  Pusher p = push([&](int) {
    switch (phase.load()) {
      case 0: return pattern(320, 240);
      case 1: return pattern(640, 360);
      default: return pattern(101, 77);
    }
  });
  Client c("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+4", "-show_entries",
                       "frame=width,height", "-of", "csv=p=0", url(port_)});
  QByteArray out;
  ASSERT_TRUE(testing::wait_until([&] {
    out += c.take();
    return out.count('\n') >= 5;
  })) << c.errors().toStdString();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  phase = 2;
  out += c.finish();
  EXPECT_TRUE(c.ok()) << c.errors().toStdString();
  const QStringList lines = QString::fromLatin1(out).split('\n', Qt::SkipEmptyParts);
  EXPECT_GE(lines.size(), 30);
  for (const QString& l : lines) EXPECT_TRUE(l.startsWith("320,240")) << l.toStdString();

  // A client that comes later also plays at the first size, the picture scaled.
  expect_decoded_pattern(port_, 3, 320, 240);
}

TEST_F(RtspServerTest, StopFreesThePortAndStartWorksAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server_->start(options());
    ASSERT_TRUE(tcp_port_listening(port_));
    {
      Pusher p = push([](int) { return pattern(160, 120); });
      auto c = decoder(port_, 3);
      const QByteArray raw = c->finish();
      EXPECT_TRUE(c->ok()) << c->errors().toStdString();
      EXPECT_EQ(raw.size(), 3 * 160 * 120 * 3);
    }
    server_->stop();
    EXPECT_FALSE(server_->is_running());
    EXPECT_FALSE(tcp_port_listening(port_));
    EXPECT_THROW(server_->push_frame(pattern(16, 16)), std::runtime_error);
  }
}

// Stop while a client is playing disconnects it.
TEST_F(RtspServerTest, StopDisconnectsClients) {
  server_->start(options());
  auto c = decoder(port_, 100000);
  {
    Pusher p = push([](int) { return pattern(160, 120); });
    QByteArray got;
    ASSERT_TRUE(testing::wait_until([&] {
      got += c->take();
      return got.size() >= 160 * 120 * 3;
    })) << c->errors().toStdString();
  }
  EXPECT_EQ(server_->client_count(), 1);
  server_->stop();
  c->finish(10000);  // ffmpeg ends on its own once the server has gone
  EXPECT_FALSE(tcp_port_listening(port_));
}

TEST_F(RtspServerTest, PortInUseNamesThePort) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  try {
    server_->start(options());
    ADD_FAILURE() << "start succeeded on a taken port";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString(e.what()).contains(QString("port %1 is already in use").arg(port_))) << e.what();
  }
  EXPECT_FALSE(server_->is_running());
  ::close(s);
  server_->start(options());
  EXPECT_TRUE(server_->is_running());
}

TEST_F(RtspServerTest, BadFramesAndOptionsAreRefused) {
  EXPECT_THROW(server_->push_frame(pattern(16, 16)), std::runtime_error);  // not started
  EXPECT_THROW(server_->start(options(45)), std::runtime_error);
  EXPECT_THROW(server_->start(options(0, "line-in")), std::runtime_error);
  EXPECT_FALSE(server_->is_running());
  server_->start(options());
  EXPECT_THROW(server_->push_frame(cv::Mat(16, 16, CV_8UC1, cv::Scalar(0))), std::runtime_error);
}

TEST_F(RtspServerTest, AudioSourceThatCannotOpenIsReported) {
  QTemporaryDir dir;
  ScopedEnv pulse("PULSE_SERVER", ("unix:" + dir.filePath("nothing-here")).toStdString());
  for (const char* audio : {"mic", "system"}) {
    try {
      server_->start(options(0, audio));
      ADD_FAILURE() << audio << " started without a sound server";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(QString(e.what()).contains("cannot be opened")) << e.what();
      EXPECT_TRUE(QString(e.what()).contains(audio)) << e.what();
    }
    EXPECT_FALSE(server_->is_running());
    EXPECT_FALSE(tcp_port_listening(port_));
  }
}

// Sound from a private PulseAudio: the null sink's monitor ("system") and the default source
// ("mic", which the daemon points at the same monitor) travel as Opus in the same session.
TEST_F(RtspServerTest, AudioFromPulseAudio) {
  PrivatePulse pulse;
  QString why;
  if (!pulse.start(&why)) {
    std::cout << "[  SKIPPED ] private PulseAudio unavailable: " << why.toStdString() << std::endl;
    GTEST_SKIP() << "private PulseAudio unavailable: " << why.toStdString();
  }
  ScopedEnv server("PULSE_SERVER", pulse.server().toStdString());
  pulse.play_tone(30);
  for (const char* audio : {"system", "mic"}) {
    SCOPED_TRACE(audio);
    server_->start(options(0, audio));
    EXPECT_TRUE(server_->mode().contains(audio)) << server_->mode().toStdString();
    Pusher p = push([](int) { return pattern(160, 120); });
    const QJsonArray streams = probe_streams(port_);
    QStringList codecs;
    for (const QJsonValue& s : streams) codecs << s.toObject()["codec_name"].toString();
    EXPECT_TRUE(codecs.contains("h264")) << codecs.join(',').toStdString();
    EXPECT_TRUE(codecs.contains("opus")) << codecs.join(',').toStdString();
    // The sound decodes: ffmpeg reads a second of it.
    Client c("ffmpeg", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url(port_), "-vn",
                        "-t", "1", "-f", "s16le", "-ac", "1", "-ar", "8000", "-"});
    const QByteArray pcm = c.finish();
    EXPECT_TRUE(c.ok()) << c.errors().toStdString();
    EXPECT_GE(pcm.size(), 8000);
  }
}

// The real component, loadable from the build's component folder and moved to a free port, for
// the scope.
struct RealComponentScope {
  const int port = free_loopback_port();
  ScopedEnv env{"VELM_RTSP_PORT", std::to_string(port)};
  const QStringList saved = outside::Registry::instance().search_path();
  testing::ScopedComponent unbound{outside::kRtspServerName};
  RealComponentScope() { outside::Registry::instance().set_search_path({VELM_COMPONENT_DIR}); }
  ~RealComponentScope() { outside::Registry::instance().set_search_path(saved); }
};

// The component the window binds by name, moved to a free port.
TEST(RtspServerComponent, BindsServesAndStops) {
  RealComponentScope scope;
  const int port = scope.port;
  auto* server = outside::Registry::instance().bind<outside::RtspServerModule>(outside::kRtspServerName);
  EXPECT_FALSE(server->is_running());
  server->start(options());
  EXPECT_TRUE(server->is_running());
  EXPECT_EQ(server->mode(), QString("x264 :%1/live").arg(port));
  {
    Pusher p([server](const cv::Mat& m) { server->push_frame(m); }, [](int) { return pattern(200, 100); });
    const QJsonArray streams = probe_streams(port);
    ASSERT_EQ(streams.size(), 1);
    EXPECT_EQ(streams[0].toObject()["width"].toInt(), 200);
  }
  server->stop();
  EXPECT_FALSE(server->is_running());
  EXPECT_FALSE(tcp_port_listening(port));
}

// The window's RTSP group runs the real component: the first frame of a run starts it, the
// address plays in ffprobe, and the stop button frees the port.
TEST(RtspServerWindow, GroupStartsAndStopsTheServer) {
  RealComponentScope scope;
  const int port = scope.port;
  testing::StreamWindow sw;
  sw->_running = true;
  sw->_get_rtsp_settings = [port] {
    RtspSettings s;
    s.client_url = url(port);
    return s;
  };
  sw->_on_rtsp_start();
  const cv::Mat f = pattern(320, 180);
  sw->_push_media_frame(f);
  ASSERT_TRUE(sw->_rtsp_native_started) << sw->_rtsp_status_edit->text().toStdString();
  EXPECT_EQ(sw->_rtsp_status_edit->text(), QString("Running (x264 :%1/live) → %2").arg(port).arg(url(port)));
  EXPECT_TRUE(tcp_port_listening(port));

  Client probe("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json", url(port)});
  QElapsedTimer timer;
  timer.start();
  while (probe.running() && timer.elapsed() < 20000) {
    sw->_push_media_frame(f);
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const QByteArray out = probe.finish(1000);
  ASSERT_TRUE(probe.ok()) << probe.errors().toStdString();
  const QJsonArray streams = QJsonDocument::fromJson(out).object().value("streams").toArray();
  ASSERT_EQ(streams.size(), 1);
  EXPECT_EQ(streams[0].toObject()["codec_name"].toString(), "h264");
  EXPECT_EQ(streams[0].toObject()["width"].toInt(), 320);

  sw->_on_rtsp_stop();
  ASSERT_TRUE(testing::wait_until([&] { return sw->_rtsp_status_edit->text() == t("stream_stopped"); }));
  EXPECT_FALSE(sw->_rtsp_native_started);
  EXPECT_FALSE(tcp_port_listening(port));
}

}  // namespace
}  // namespace velm
