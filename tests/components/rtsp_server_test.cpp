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
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/private_pulse.h"
#include "support/rtsp_clients.h"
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

using Pusher = testing::FramePusher;

QString url(int port) { return QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port); }

// A real client: an ffmpeg or ffprobe child reading the stream, killed when destroyed.
using Client = testing::ClientProcess;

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
  // The rate over four seconds' worth of frame times (ffprobe's own rate guess follows the spacing
  // of the first frames, which a loaded machine can bunch up).
  Client times("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+#80", "-select_streams",
                           "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0", url(port_)});
  std::vector<double> pts;
  for (const QByteArray& line : times.finish().split('\n')) {
    bool ok = false;
    const double t = line.trimmed().toDouble(&ok);
    if (ok) pts.push_back(t);
  }
  ASSERT_GE(pts.size(), 60u) << times.errors().toStdString();
  // Never faster than 20 a second, though frames come at 40. Slower is the machine's doing: on a
  // loaded one the pushing thread falls behind and the frames it sends come unevenly (load 50 here
  // gave 18.4); half the rate or less would be frames thrown away by the server.
  const double rate = double(pts.size() - 1) / (pts.back() - pts.front());
  EXPECT_LE(rate, 21.5);
  EXPECT_GT(rate, 12.0);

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
  std::atomic<int> phase{0}, larger{0};
  Pusher p = push([&](int) {
    switch (phase.load()) {
      case 0: return pattern(320, 240);
      case 1: ++larger; return pattern(640, 360);
      default: return pattern(101, 77);
    }
  });
  Client c("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-read_intervals", "%+#40", "-show_entries",
                       "frame=width,height", "-of", "csv=p=0", url(port_)});
  QByteArray out;
  ASSERT_TRUE(testing::wait_until([&] {
    out += c.take();
    return out.count('\n') >= 5;
  })) << c.errors().toStdString();
  // Most of a second of larger frames, then smaller ones.
  phase = 1;
  ASSERT_TRUE(testing::wait_until([&] {
    out += c.take();
    return larger.load() >= 16;
  }));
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
  c->finish();  // ffmpeg ends on its own once the server has gone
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
    // The sound decodes: ffmpeg reads half a second of it.
    Client c("ffmpeg", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url(port_), "-vn",
                        "-f", "s16le", "-ac", "1", "-ar", "8000", "-"});
    QByteArray pcm;
    testing::wait_until([&] {
      pcm += c.take();
      return pcm.size() >= 8000 || !c.running();
    });
    pcm += c.take();
    EXPECT_GE(pcm.size(), 8000) << c.errors().toStdString();
    c.kill();
  }
}

// ---- Requests from other hosts that must not disturb the viewers ----

// A raw TCP connection to the server, for requests no player would send.
class RawConnection final {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return connected_; }
  // Sends all of `bytes` unless the peer stops taking them for `limit_ms`.
  bool send_all(const QByteArray& bytes, int limit_ms = testing::kEventWaitMs) {
    QElapsedTimer t;
    t.start();
    int at = 0;
    while (at < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (t.elapsed() > limit_ms) return false;
        continue;
      }
      const ssize_t n = ::send(fd_, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += n;
    }
    return true;
  }
  // Reads one reply (status line, headers and a body of Content-Length bytes); empty when the
  // connection closes or nothing complete comes within `limit_ms`.
  QByteArray reply(int limit_ms = testing::kEventWaitMs) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      const int end = buf_.indexOf("\r\n\r\n");
      if (end >= 0) {
        int body = 0;
        for (const QByteArray& line : buf_.left(end).split('\n'))
          if (line.toLower().startsWith("content-length:")) body = line.mid(15).trimmed().toInt();
        if (buf_.size() >= end + 4 + body) {
          const QByteArray r = buf_.left(end + 4 + body);
          buf_.remove(0, end + 4 + body);
          return r;
        }
      }
      if (t.elapsed() > limit_ms || closed_) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) closed_ = true;
      else buf_.append(chunk, int(n));
    }
  }
  // "RTSP/1.0 454 Session Not Found" and the like; "no reply" otherwise.
  QByteArray status(int limit_ms = testing::kEventWaitMs) {
    const QByteArray r = reply(limit_ms);
    return r.isEmpty() ? QByteArray("no reply") : r.left(r.indexOf("\r\n"));
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  QByteArray buf_;
};

QByteArray header_value(const QByteArray& reply, const QByteArray& name) {
  for (const QByteArray& line : reply.split('\n'))
    if (line.toLower().startsWith(name.toLower() + ':')) return line.mid(name.size() + 1).trimmed();
  return {};
}

// A player of our own over RTSP-in-TCP whose session id the test knows: it counts the RTP
// packets that arrive on its connection.
class RawPlayer final {
 public:
  explicit RawPlayer(int port) : c_(port), base_(url(port).toLatin1()) {
    const QByteArray& base = base_;
    c_.send_all("DESCRIBE " + base + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    if (!c_.reply().startsWith("RTSP/1.0 200")) return;
    c_.send_all("SETUP " + base + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const QByteArray setup = c_.reply();
    session_ = header_value(setup, "Session").split(';').value(0);
    if (session_.isEmpty()) return;
    c_.send_all("PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session_ + "\r\n\r\n");
    if (!c_.reply().startsWith("RTSP/1.0 200")) return;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~RawPlayer() {
    quit_ = true;
    if (reader_.joinable()) reader_.join();
  }
  QByteArray session() const { return session_; }
  int packets() const { return packets_.load(); }

 private:
  void read_loop() {
    QByteArray buf;
    auto last_keepalive = std::chrono::steady_clock::now();
    while (!quit_) {
      if (std::chrono::steady_clock::now() - last_keepalive > std::chrono::seconds(10)) {
        c_.send_all("GET_PARAMETER " + base_ + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session_ + "\r\n\r\n");
        last_keepalive = std::chrono::steady_clock::now();
      }
      pollfd p{c_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(c_.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, int(n));
      for (;;) {
        if (buf.startsWith('$')) {
          if (buf.size() < 4) break;
          const int len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
          if (buf.size() < 4 + len) break;
          if (buf.at(1) == '\0') ++packets_;
          buf.remove(0, 4 + len);
        } else {
          const int end = buf.indexOf("\r\n\r\n");  // a reply to a keep-alive
          if (end < 0) break;
          buf.remove(0, end + 4);
        }
      }
    }
  }

  RawConnection c_;
  const QByteArray base_;
  QByteArray session_;
  std::atomic<int> packets_{0};
  std::atomic<bool> quit_{false};
  std::thread reader_;
};

// Frames decoded so far by an ffmpeg child that writes raw frames of w x h.
struct Viewer {
  std::unique_ptr<Client> client;
  qint64 bytes = 0;
  int frame_bytes = 0;
  void poll() { bytes += client->take().size(); }
  int frames() const { return int(bytes / frame_bytes); }
};

Viewer viewer(int port, const char* transport, int w, int h) {
  Viewer v;
  v.client = std::make_unique<Client>(
      "ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", url(port), "-an",
                            "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
  v.frame_bytes = w * h * 3;
  return v;
}

// With players on TCP, on UDP and one of our own playing throughout, each hostile request of
// the table is sent from a connection of its own; every player must then go on receiving
// pictures, and a new viewer must play at the end.
TEST_F(RtspServerTest, HostileRequestsLeaveThePlayersAlone) {
  server_->start(options());
  Pusher p = push([](int) { return pattern(160, 120); });
  Viewer tcp = viewer(port_, "tcp", 160, 120);
  Viewer udp = viewer(port_, "udp", 160, 120);
  auto everyone_gets = [&](int frames, int limit_ms, RawPlayer& own, int packets) {
    const int t0 = tcp.frames(), u0 = udp.frames(), o0 = own.packets();
    return testing::wait_until([&] {
      tcp.poll();
      udp.poll();
      return tcp.frames() >= t0 + frames && udp.frames() >= u0 + frames && own.packets() >= o0 + packets;
    }, limit_ms);
  };
  RawPlayer own(port_);
  ASSERT_FALSE(own.session().isEmpty());
  ASSERT_TRUE(everyone_gets(10, testing::kEventWaitMs, own, 10)) << tcp.client->errors().toStdString() << udp.client->errors().toStdString();

  const QByteArray host = QByteArray("127.0.0.1:") + QByteArray::number(port_);
  const QByteArray base = "rtsp://" + host + "/live";
  const QByteArray theirs = own.session();
  auto req = [](const QByteArray& line, const QByteArray& headers = {}) {
    return line + " RTSP/1.0\r\nCSeq: 1\r\n" + headers + "\r\n";
  };
  // What to send, and whether to keep the connection open (never reading) while the players are
  // watched; otherwise the reply is read and the connection closed.
  struct Case {
    const char* what;
    QByteArray bytes;
    bool hold = false;
  };
  const QByteArray big(200000, 'a');
  QByteArray many_headers;
  for (int i = 0; i < 5000; ++i) many_headers += "X-Filler-" + QByteArray::number(i) + ": x\r\n";
  QByteArray pipelined;
  for (int i = 0; i < 3000; ++i) pipelined += req("DESCRIBE " + base, "Accept: application/sdp\r\n");
  const Case cases[] = {
      {"DESCRIBE with a query string", req("DESCRIBE " + base + "?x=1", "Accept: application/sdp\r\n")},
      {"SETUP without DESCRIBE, client_port=70000-70001",
       req("SETUP " + base + "/stream=0", "Transport: RTP/AVP;unicast;client_port=70000-70001\r\n")},
      {"SETUP without DESCRIBE, usable ports",
       req("SETUP " + base + "/stream=0", "Transport: RTP/AVP;unicast;client_port=45000-45001\r\n")},
      {"SETUP of a query-string address",
       req("SETUP " + base + "?x=1/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")},
      {"SETUP of another path", req("SETUP rtsp://" + host + "/other/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")},
      {"PLAY with an unknown session", req("PLAY " + base, "Session: 0123456789abcdef\r\n")},
      {"TEARDOWN with an unknown session", req("TEARDOWN " + base, "Session: 0123456789abcdef\r\n")},
      {"PLAY with another client's session", req("PLAY " + base, "Session: " + theirs + "\r\n")},
      {"PAUSE with another client's session", req("PAUSE " + base, "Session: " + theirs + "\r\n")},
      {"GET_PARAMETER with another client's session", req("GET_PARAMETER " + base, "Session: " + theirs + "\r\n")},
      {"TEARDOWN with another client's session", req("TEARDOWN " + base, "Session: " + theirs + "\r\n")},
      {"TEARDOWN of a stream with another client's session",
       req("TEARDOWN " + base + "/stream=0", "Session: " + theirs + "\r\n")},
      {"an unknown method", req("FROB " + base)},
      {"RECORD", req("RECORD " + base, "Session: " + theirs + "\r\n")},
      {"ANNOUNCE with a body",
       req("ANNOUNCE " + base, "Content-Type: application/sdp\r\nContent-Length: 8\r\n") + "v=0\r\nx\r\n"},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"binary junk", QByteArray("\x00\xff\x13\x37garbage\r\n\r\n", 15)},
      {"an interleaved data frame", QByteArray("$\x00\x00\x04" "abcd", 8)},
      {"a 200 kB address", req("DESCRIBE rtsp://" + host + "/" + big)},
      {"a 200 kB header", req("OPTIONS " + base, "X-Big: " + big + "\r\n")},
      {"5000 headers", req("OPTIONS " + base, many_headers)},
      {"a huge Content-Length", req("SET_PARAMETER " + base, "Content-Length: 99999999999\r\n") + "abc", true},
      {"a truncated request", "DESCRIBE " + base + " RTSP/1.0\r\nCSe"},
      {"a truncated request kept open", "DESCRIBE " + base + " RTSP/1.0\r\nCSe", true},
      {"a connection that sends nothing", QByteArray(), true},
      {"3000 pipelined DESCRIBEs, never read", pipelined, true},
  };
  struct Row {
    std::string what, reply, players;
  };
  std::vector<Row> record;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = std::make_unique<RawConnection>(port_);
    ASSERT_TRUE(c->connected());
    QElapsedTimer t;
    t.start();
    c->send_all(k.bytes, 3000);
    QByteArray answer = "(not read)";
    if (!k.hold) answer = c->status(3000);
    // A second of pictures for each player (RTP packets for our own) after the request: a
    // media taken away shows within a third of that.
    const bool kept = everyone_gets(20, testing::kEventWaitMs, own, 20);
    record.push_back({k.what, answer.toStdString(),
                      kept ? "kept playing (+20 frames in " + std::to_string(t.elapsed()) + " ms)"
                           : "stopped (tcp " + std::to_string(tcp.frames()) + ", udp " + std::to_string(udp.frames()) +
                                 " frames, own " + std::to_string(own.packets()) + " packets)"});
    c.reset();
    if (!kept) {
      ADD_FAILURE() << k.what << ": the players " << record.back().players;
      break;  // the stream is gone: the rest of the table would show nothing more
    }
    // Every connection here comes from one address, which the server takes only so many from:
    // the next one waits until the server has let go of this one (a loaded machine takes a while).
    if (!testing::wait_until([&] { return server_->client_count() <= 3; })) {
      ADD_FAILURE() << k.what << ": its connection is still held after it closed";
      break;
    }
  }
  // A player of our own that sets up TCP delivery and then never reads.
  {
    RawConnection stuck(port_);
    const int small = 4096;
    ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stuck.send_all(req("DESCRIBE " + base, "Accept: application/sdp\r\n"));
    stuck.reply();
    stuck.send_all(req("SETUP " + base + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    const QByteArray s = header_value(stuck.reply(), "Session").split(';').value(0);
    stuck.send_all(req("PLAY " + base, "Session: " + s + "\r\n"));
    QElapsedTimer t;
    t.start();
    const bool kept = everyone_gets(60, testing::kEventWaitMs, own, 60);
    record.push_back({"a TCP player that never reads (3 s)", s.isEmpty() ? "no session" : "played",
                      kept ? "kept playing (+60 frames in " + std::to_string(t.elapsed()) + " ms)" : "stopped"});
    EXPECT_TRUE(kept);
  }
  std::cout << "\n  hostile request | server's reply | what the players saw\n";
  for (const Row& r : record) std::cout << "  " << r.what << " | " << r.reply << " | " << r.players << "\n";
  std::cout << std::endl;

  // Everyone leaves; a new viewer plays the picture.
  tcp.client->kill();
  udp.client->kill();
  EXPECT_TRUE(testing::wait_until([&] { return server_->client_count() <= 1; }));  // our own player
  expect_decoded_pattern(port_, 10, 160, 120);
}

// The real component, loadable from the build's component folder and moved to a free port, for
// the scope.
struct RealComponentScope {
  const int port = free_loopback_port();
  ScopedEnv env{"VELM_RTSP_PORT", std::to_string(port)};
  testing::ScopedRealComponent real{outside::kRtspServerName};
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
  // The server starts off the window's thread while frames go on being handed out.
  ASSERT_TRUE(testing::wait_until([&] {
    if (sw->_rtsp_native_started || !sw->_rtsp_streaming) return true;
    sw->_push_media_frame(f);
    return false;
  }));
  ASSERT_TRUE(sw->_rtsp_native_started) << sw->_rtsp_status_edit->text().toStdString();
  EXPECT_EQ(sw->_rtsp_status_edit->text(), QString("Running (x264 :%1/live) → %2").arg(port).arg(url(port)));
  EXPECT_TRUE(tcp_port_listening(port));

  Client probe("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json", url(port)});
  QElapsedTimer timer;
  timer.start();
  while (probe.running() && timer.elapsed() < testing::kEventWaitMs) {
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
