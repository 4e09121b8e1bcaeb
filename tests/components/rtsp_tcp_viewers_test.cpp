// Viewers over RTSP-in-TCP against the real server on loopback: one on a slow link, and one that
// stops reading for a while and reads again.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <opencv2/imgproc.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "components/rtsp_server/server_limits.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/rtsp_clients.h"

namespace velm {
namespace {

using rtsp::GstRtspServer;
using rtsp::ListenConfig;
using testing::FramePusher;
using testing::rtsp_url;

// A player of our own over RTSP-in-TCP that reads as slowly as it is told, or not at all. It
// counts the pictures of the video that arrive (RTP packets with the marker bit on channel 0),
// notes the time each was made (its RTP time), and keeps the H.264 they carry, from the first key
// picture on, as a byte stream, so a decoder can say whether they decode.
class TcpReader final {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  explicit TcpReader(int port, int receive_buffer = 0) : base_(rtsp_url(port).toLatin1()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (!request("DESCRIBE " + base_, "Accept: application/sdp\r\n").startsWith("RTSP/1.0 200")) return;
    const QByteArray setup =
        request("SETUP " + base_ + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    session_ = testing::RtspConnection::header(setup, "Session").split(';').value(0);
    if (session_.isEmpty()) return;
    if (!request("PLAY " + base_, "Session: " + session_ + "\r\n").startsWith("RTSP/1.0 200")) return;
    playing_ = true;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~TcpReader() {
    quit_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TcpReader(const TcpReader&) = delete;
  TcpReader& operator=(const TcpReader&) = delete;

  bool playing() const { return playing_; }
  // Reads at most this many bytes a second (0: as fast as they come).
  void limit_rate(int bytes_per_second) { rate_ = bytes_per_second; }
  // Stops reading (and asking anything) until resume(), as a player the system has stopped.
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  int pictures() const { return pictures_.load(); }
  // The RTP time (90 kHz) of the last picture that came.
  std::uint32_t last_time() const {
    std::lock_guard<std::mutex> lock(m_);
    return times_.empty() ? 0 : times_.back();
  }
  // The pictures that came that were made at least `ticks` (90 kHz) after the one made at `from`.
  int pictures_made_after(std::uint32_t from, std::uint32_t ticks) const {
    std::lock_guard<std::mutex> lock(m_);
    return int(std::count_if(times_.begin(), times_.end(), [&](std::uint32_t t) {
      const std::uint32_t d = t - from;
      return d >= ticks && d < 0x80000000u;
    }));
  }
  // The H.264 of the whole pictures that came, from the first key picture on, as a byte stream
  // (Annex B), and how many pictures that is.
  std::pair<QByteArray, int> video() const {
    std::lock_guard<std::mutex> lock(m_);
    return {video_, video_pictures_};
  }

 private:
  QByteArray request(const QByteArray& line, const QByteArray& headers) {
    const QByteArray r = line + " RTSP/1.0\r\nCSeq: " + QByteArray::number(++cseq_) + "\r\n" + headers + "\r\n";
    if (::send(fd_, r.constData(), size_t(r.size()), MSG_NOSIGNAL) != r.size()) return {};
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < testing::kEventWaitMs) {
      const int end = buf_.indexOf("\r\n\r\n");
      if (end >= 0 && !buf_.startsWith('$')) {
        const int body = testing::RtspConnection::header(buf_.left(end + 2), "Content-Length").toInt();
        if (buf_.size() >= end + 4 + body) {
          const QByteArray reply = buf_.left(end + 4 + body);
          buf_.remove(0, end + 4 + body);
          return reply;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, int(n));
    }
    return {};
  }

  void read_loop() {
    auto last_keepalive = std::chrono::steady_clock::now();
    auto window_start = std::chrono::steady_clock::now();
    qint64 window_bytes = 0;
    while (!quit_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_keepalive > std::chrono::seconds(10)) {
        const QByteArray r = "GET_PARAMETER " + base_ + " RTSP/1.0\r\nCSeq: " + QByteArray::number(++cseq_) +
                             "\r\nSession: " + session_ + "\r\n\r\n";
        ::send(fd_, r.constData(), size_t(r.size()), MSG_NOSIGNAL);
        last_keepalive = now;
      }
      size_t want = 65536;
      if (const int rate = rate_.load(); rate > 0) {
        // Reads in slices of a tenth of a second's worth.
        if (now - window_start >= std::chrono::milliseconds(100)) {
          window_start = now;
          window_bytes = 0;
        }
        const qint64 left = rate / 10 - window_bytes;
        if (left <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        want = size_t(std::min<qint64>(left, 65536));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, want, 0);
      if (n <= 0) return;
      window_bytes += n;
      buf_.append(chunk, int(n));
      parse();
    }
  }

  void parse() {
    for (;;) {
      if (buf_.startsWith('$')) {
        if (buf_.size() < 4) return;
        const int len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
        if (buf_.size() < 4 + len) return;
        if (buf_.at(1) == '\0') rtp(reinterpret_cast<const unsigned char*>(buf_.constData()) + 4, len);
        buf_.remove(0, 4 + len);
      } else {
        const int end = buf_.indexOf("\r\n\r\n");  // a reply to a keep-alive
        if (end < 0) return;
        const int body = testing::RtspConnection::header(buf_.left(end + 2), "Content-Length").toInt();
        if (buf_.size() < end + 4 + body) return;
        buf_.remove(0, end + 4 + body);
      }
    }
  }

  // One RTP packet of H.264 (RFC 6184: single NAL units, STAP-A, FU-A) into the byte stream.
  void rtp(const unsigned char* p, int len) {
    if (len < 12) return;
    const int cc = p[0] & 0x0f;
    int at = 12 + 4 * cc;
    if (p[0] & 0x10) {  // header extension
      if (len < at + 4) return;
      at += 4 + 4 * ((p[at + 2] << 8) | p[at + 3]);
    }
    int end = len;
    if (p[0] & 0x20) end -= p[len - 1];  // padding
    if (end <= at) return;
    if (!keyed_ && rtsp::starts_key_picture(p, size_t(len))) keyed_ = true;

    static const char kStart[4] = {0, 0, 0, 1};
    QByteArray out;
    const int type = p[at] & 0x1f;
    if (type >= 1 && type <= 23) {
      out.append(kStart, 4).append(reinterpret_cast<const char*>(p + at), end - at);
    } else if (type == 24) {  // STAP-A
      for (int i = at + 1; i + 2 <= end;) {
        const int size = (p[i] << 8) | p[i + 1];
        i += 2;
        if (i + size > end) break;
        out.append(kStart, 4).append(reinterpret_cast<const char*>(p + i), size);
        i += size;
      }
    } else if (type == 28 && end - at >= 2) {  // FU-A
      if (p[at + 1] & 0x80) {
        const char header = char((p[at] & 0xe0) | (p[at + 1] & 0x1f));
        out.append(kStart, 4).append(header);
      }
      out.append(reinterpret_cast<const char*>(p + at + 2), end - at - 2);
    }
    if (keyed_) picture_ += out;
    if (p[1] & 0x80) {  // the picture's last packet
      std::lock_guard<std::mutex> lock(m_);
      if (keyed_) {
        video_ += picture_;
        ++video_pictures_;
      }
      picture_.clear();
      times_.push_back((std::uint32_t(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7]);
      ++pictures_;
    }
  }

  int fd_ = -1;
  const QByteArray base_;
  QByteArray session_;
  QByteArray buf_;
  int cseq_ = 0;
  bool playing_ = false;
  std::atomic<int> rate_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> pictures_{0};
  mutable std::mutex m_;
  QByteArray video_;  // whole pictures from the first key picture on
  int video_pictures_ = 0;
  std::vector<std::uint32_t> times_;
  bool keyed_ = false;  // a key picture has come (reading thread only)
  QByteArray picture_;  // the one coming now (reading thread only)
  std::thread reader_;
};

constexpr int kW = 640, kH = 360;

// A picture whose P-frames lean on the pictures before them: a fixed texture moving sideways two
// pixels a picture, with the picture's number (mod 256) in a band of bits across the top. So each
// picture can be drawn again from the number it shows.
cv::Mat shifting_picture(int index) {
  static const cv::Mat texture = [] {
    cv::Mat t(kH, 2 * kW, CV_8UC3);
    cv::RNG rng(47);
    rng.fill(t, cv::RNG::UNIFORM, 30, 220);
    cv::GaussianBlur(t, t, cv::Size(3, 3), 0);
    return t;
  }();
  cv::Mat m = texture(cv::Rect((index & 0xff) * 2, 0, kW, kH)).clone();
  for (int b = 0; b < 8; ++b)
    m(cv::Rect(b * kW / 8, 0, kW / 8, kH / 4)).setTo(cv::Scalar::all((index >> b) & 1 ? 255 : 0));
  return m;
}

// What a decoder makes of an H.264 byte stream of shifting pictures: the pictures it decoded,
// those that show a number and look like the picture of that number (one decoded against a
// missing reference does not), and what the decoder complained of.
struct Decoded {
  int pictures = 0;
  int clean = 0;
  double worst = 0;  // the largest mean difference from the picture it shows, in grey levels
  QString errors;
};
Decoded decode(const QByteArray& h264) {
  QTemporaryDir dir;
  const QString path = dir.filePath("v.h264");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(h264) != h264.size()) return {};
  f.close();
  testing::ClientProcess ffmpeg("ffmpeg", {"-hide_banner", "-v", "error", "-f", "h264", "-i", path, "-fps_mode",
                                           "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  const QByteArray raw = ffmpeg.finish();
  Decoded d;
  d.pictures = int(raw.size() / (kW * kH));
  d.errors = ffmpeg.errors();
  const cv::Rect below_band(0, kH / 4 + 8, kW, kH - kH / 4 - 8);
  for (int i = 0; i < d.pictures; ++i) {
    const cv::Mat gray(kH, kW, CV_8UC1, const_cast<char*>(raw.constData()) + qint64(i) * kW * kH);
    int index = 0;
    bool readable = true;
    for (int b = 0; b < 8; ++b) {
      const double mean = cv::mean(gray(cv::Rect(b * kW / 8 + 4, 4, kW / 8 - 8, kH / 4 - 8)))[0];
      if (mean > 200) index |= 1 << b;
      else if (mean >= 55) readable = false;
    }
    cv::Mat expected;
    cv::cvtColor(shifting_picture(index), expected, cv::COLOR_BGR2GRAY);
    cv::Mat diff;
    cv::absdiff(gray(below_band), expected(below_band), diff);
    const double off = cv::mean(diff)[0];
    d.worst = std::max(d.worst, off);
    if (readable && off < 12) ++d.clean;
  }
  return d;
}

// ffmpeg playing the stream over `transport` ("udp" or "tcp"): counts the pictures it decodes
// (each once: none is repeated or dropped to keep a constant rate).
class Player final {
 public:
  Player(int port, const char* transport)
      : proc_("ffmpeg", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", rtsp_url(port), "-an",
                         "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"}) {}
  int frames() {
    bytes_ += proc_.take().size();
    return int(bytes_ / (kW * kH));
  }
  QString errors() { return proc_.errors(); }

 private:
  testing::ClientProcess proc_;
  qint64 bytes_ = 0;
};

// The frames a player decodes over the next `ms`.
int frames_over(Player& player, int ms) {
  const int start = player.frames();
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    testing::pump_events(100);
    player.frames();
  }
  return player.frames() - start;
}

// The server on a free loopback port, fed shifting pictures 20 times a second.
struct Served {
  Served() : port(testing::free_loopback_port()), server(ListenConfig{"127.0.0.1", port, "/live"}) {
    server.start(options);
    pusher = std::make_unique<FramePusher>([this](const cv::Mat& m) { server.push_frame(m); },
                                           [](int i) { return shifting_picture(i); });
  }
  const outside::RtspStartOptions options{};
  int port;
  GstRtspServer server;
  std::unique_ptr<FramePusher> pusher;
};

// Which RTP packets of H.264 begin a key picture: a sequence parameter set or an IDR slice, as a
// single unit, first in an aggregate (STAP-A) or beginning a fragmented unit (FU-A), past any
// contributing sources and header extension; nothing shorter than a header and a payload byte.
TEST(RtspTcpViewers, KeyPicturesAreToldFromTheirFirstPacket) {
  auto packet = [](std::vector<unsigned char> payload, int csrcs = 0, int extension_words = -1) {
    std::vector<unsigned char> p = {static_cast<unsigned char>(0x80 | csrcs | (extension_words >= 0 ? 0x10 : 0)), 96,
                                    0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 4 * csrcs; ++i) p.push_back(0xee);
    if (extension_words >= 0) {
      p.insert(p.end(), {0xbe, 0xde, 0, static_cast<unsigned char>(extension_words)});
      for (int i = 0; i < 4 * extension_words; ++i) p.push_back(0x07);  // would read as a parameter set
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
  };
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool key;
  };
  const Case cases[] = {
      {"sequence parameter set", packet({0x67, 0x42}), true},
      {"IDR slice", packet({0x65, 0x88}), true},
      {"picture parameter set", packet({0x68, 0xce}), false},
      {"non-IDR slice", packet({0x41, 0x9a}), false},
      {"SEI", packet({0x06, 0x05}), false},
      {"STAP-A beginning with a sequence parameter set", packet({0x18, 0x00, 0x02, 0x67, 0x42}), true},
      {"STAP-A beginning with SEI", packet({0x18, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x67, 0x42}), false},
      {"STAP-A cut short", packet({0x18, 0x00}), false},
      {"FU-A starting an IDR slice", packet({0x7c, 0x85, 0x88}), true},
      {"FU-A continuing an IDR slice", packet({0x7c, 0x05, 0x88}), false},
      {"FU-A ending an IDR slice", packet({0x7c, 0x45, 0x88}), false},
      {"FU-A starting a non-IDR slice", packet({0x5c, 0x81, 0x9a}), false},
      {"IDR slice after two contributing sources", packet({0x65, 0x88}, 2), true},
      {"non-IDR slice after two contributing sources", packet({0x41, 0x9a}, 2), false},
      {"IDR slice after a header extension", packet({0x65, 0x88}, 0, 1), true},
      {"non-IDR slice after a header extension", packet({0x41, 0x9a}, 0, 1), false},
      {"header extension running past the end", packet({}, 0, 1), false},
      {"header only", packet({}), false},
      {"shorter than a header", {0x80, 96, 0, 1, 0x67}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtsp::starts_key_picture(c.bytes.data(), c.bytes.size()), c.key) << c.what;
}

// A viewer over TCP that can take a tenth of the stream (a small receive buffer, read slowly)
// joins a viewer over UDP. The UDP viewer plays on as it did alone; the slow one gets fewer
// pictures, and each one it gets decodes: it loses whole pictures, up to the next key picture.
TEST(RtspTcpViewers, SlowViewerHoldsUpNoOneAndItsPicturesDecode) {
  Served s;
  Player udp(s.port, "udp");
  ASSERT_TRUE(testing::wait_until([&] { return udp.frames() >= 20; })) << udp.errors().toStdString();
  frames_over(udp, 2000);  // past the player's start
  const int alone = frames_over(udp, 10000);

  TcpReader slow(s.port, 16384);
  ASSERT_TRUE(slow.playing());
  slow.limit_rate(s.options.bitrate * 1000 / 8 / 10);
  frames_over(udp, 2000);  // past the slow viewer's start and its first pictures
  const int beside = frames_over(udp, 10000);
  ASSERT_TRUE(testing::wait_until([&] { return slow.video().second >= 10; }))
      << "the slow viewer got " << slow.pictures() << " pictures";
  slow.pause();
  const auto [video, pictures] = slow.video();
  const Decoded d = decode(video);
  const rtsp::NetworkCounts c = s.server.network_counts();
  std::cout << "  UDP viewer: " << alone << " frames in 10 s alone, " << beside
            << " beside the slow TCP viewer; the slow viewer: " << slow.pictures() << " pictures, " << pictures
            << " from its first key picture, " << d.pictures << " decoded, " << d.clean << " clean (worst " << d.worst << "); skipped "
            << c.tcp_skips << " times (" << c.tcp_items_skipped << " items)" << std::endl;
  EXPECT_GE(beside * 10, alone * 9) << "UDP viewer: " << alone << " frames alone, " << beside << " beside";
  EXPECT_EQ(d.pictures, pictures) << d.errors.toStdString();
  EXPECT_EQ(d.clean, d.pictures) << d.errors.toStdString();
  EXPECT_TRUE(d.errors.isEmpty()) << d.errors.toStdString();
}

// A viewer over TCP that never reads keeps nothing of the server for good: once it has taken
// nothing for the session time-out, its session ends and its connection is closed, while the
// viewer beside it plays on.
TEST(RtspTcpViewers, ViewerThatNeverReadsIsLetGo) {
  rtsp::ServerLimits limits;
  limits.session_timeout_s = 5;
  const int port = testing::free_loopback_port();
  GstRtspServer server(ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(outside::RtspStartOptions{});
  FramePusher pusher([&](const cv::Mat& m) { server.push_frame(m); }, [](int i) { return shifting_picture(i); });
  Player other(port, "tcp");
  ASSERT_TRUE(testing::wait_until([&] { return other.frames() >= 20; })) << other.errors().toStdString();
  {
    TcpReader stuck(port, 4096);
    ASSERT_TRUE(stuck.playing());
    stuck.pause();
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(testing::wait_until([&] { return server.session_count() == 1 && server.client_count() == 1; }))
        << server.session_count() << " sessions, " << server.client_count() << " connections";
    std::cout << "  the viewer that never reads was let go " << t.elapsed() << " ms after it stopped" << std::endl;
    const int before = other.frames();
    EXPECT_TRUE(testing::wait_until([&] { return other.frames() >= before + 40; }));
  }
}

// A viewer over TCP stops reading for 30 s (a player the system stopped: it neither reads nor
// asks anything) and then reads again, beside another viewer. The other viewer plays on as it did
// before (at least 90 % of its frames), and the stopped one gets pictures made after its stop,
// which decode.
//
// Beside another TCP viewer, the server library used to go on sending to that one and queue the
// stopped one's pictures until its queue was ten seconds long, then stop sending to it for good
// while its session and connection lived on. Beside a UDP viewer alone, the library's sending
// used to wait for the stopped one, and the UDP viewer got nothing meanwhile.
struct StallCase {
  const char* name;
  const char* beside;  // "tcp" or "udp"
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
class RtspTcpViewerStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RtspTcpViewerStall, StoppedViewerGetsPicturesAgainAndTheOtherPlaysOn) {
  const StallCase& k = GetParam();
  Served s;
  Player player(s.port, k.beside);
  auto other = [&] { return player.frames(); };
  ASSERT_TRUE(testing::wait_until([&] { return other() >= 20; })) << player.errors().toStdString();
  TcpReader reader(s.port);
  ASSERT_TRUE(reader.playing());
  ASSERT_TRUE(testing::wait_until([&] { return reader.video().second >= 20; }));
  auto other_over = [&](int ms) {
    const int start = other();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) testing::pump_events(100), other();
    return other() - start;
  };
  const int other_before = other_over(10000);  // both playing

  constexpr int kStallMs = 30000;
  reader.pause();
  const std::uint32_t stopped_at = reader.last_time();
  const int other_meanwhile = other_over(kStallMs);
  reader.resume();
  // Pictures made after the stop (their RTP time at least the stop's length later), a second's
  // worth: nothing the server had queued or the network held during the stop counts.
  const std::uint32_t stop_ticks = (kStallMs - 1000) * 90;
  const bool again = testing::wait_until([&] { return reader.pictures_made_after(stopped_at, stop_ticks) >= 20; });
  const auto [video, pictures] = reader.video();
  const Decoded d = decode(video);
  const rtsp::NetworkCounts c = s.server.network_counts();
  std::cout << "  beside a " << k.beside << " viewer: the other got " << other_before << " frames in 10 s before and "
            << other_meanwhile << " during the 30 s stop; the stopped viewer got "
            << reader.pictures_made_after(stopped_at, stop_ticks) << " pictures made after it ("
            << reader.pictures() << " in all, " << d.pictures << " of " << pictures << " decoded, " << d.clean
            << " clean, worst " << d.worst << "); sessions " << s.server.session_count() << ", connections " << s.server.client_count()
            << "; skipped " << c.tcp_skips << " times (" << c.tcp_items_skipped << " items)" << std::endl;
  EXPECT_TRUE(again) << "nothing made after the stop came, though its session and connection live on ("
                     << s.server.session_count() << " sessions, " << s.server.client_count() << " connections)";
  EXPECT_GE(other_meanwhile * 10, other_before * 3 * 9) << "the other viewer waited for the stopped one";
  EXPECT_EQ(d.pictures, pictures) << d.errors.toStdString();
  EXPECT_EQ(d.clean, d.pictures) << d.errors.toStdString();
  EXPECT_TRUE(d.errors.isEmpty()) << d.errors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Beside, RtspTcpViewerStall,
                         ::testing::Values(StallCase{"AnotherTcpViewer", "tcp"}, StallCase{"AUdpViewer", "udp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velm
