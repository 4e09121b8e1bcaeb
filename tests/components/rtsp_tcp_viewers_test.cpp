// Viewers over RTSP-in-TCP against the real server on loopback: one on a slow link, and one that
// stops reading for a while and reads again. What a viewer got is told by plain socket readers of
// our own and set against what the server's encoder was handed and made over the same stretch of
// the stream's time, so how much of the machine the test gets changes none of the checks.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The RTP times (90 kHz) of the pictures of the video a reader got (RTP packets with the marker
// bit), in the order they came. Any thread.
class PictureTimes {
 public:
  PictureTimes() = default;
  virtual ~PictureTimes() = default;
  PictureTimes(const PictureTimes&) = delete;
  PictureTimes& operator=(const PictureTimes&) = delete;
  int pictures() const { return pictures_.load(); }
  // The RTP time of the last picture that came.
  std::uint32_t last_time() const {
    std::lock_guard<std::mutex> lock(times_m_);
    return times_.empty() ? 0 : times_.back();
  }
  std::vector<std::uint32_t> times() const {
    std::lock_guard<std::mutex> lock(times_m_);
    return times_;
  }
  // The pictures that came that were made at least `ticks` (90 kHz) after the one made at `from`.
  int pictures_made_after(std::uint32_t from, std::uint32_t ticks) const {
    std::lock_guard<std::mutex> lock(times_m_);
    return int(std::count_if(times_.begin(), times_.end(), [&](std::uint32_t t) {
      const std::uint32_t d = t - from;
      return d >= ticks && d < 0x80000000u;
    }));
  }

 protected:
  void picture_came(std::uint32_t rtp_time) {
    std::lock_guard<std::mutex> lock(times_m_);
    times_.push_back(rtp_time);
    ++pictures_;
  }

 private:
  mutable std::mutex times_m_;
  std::vector<std::uint32_t> times_;
  std::atomic<int> pictures_{0};
};

std::uint32_t rtp_time(const unsigned char* p) {
  return (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];
}

// Waits up to the limit for a reply to a request on `fd`, reading into `buf`. Interleaved data
// that comes before the reply (a stream already playing on the connection) is handed to `data`
// and taken off; the reply is taken off too. Empty when the connection closes or nothing comes.
QByteArray await_reply(int fd, QByteArray& buf, const std::function<void()>& data) {
  QElapsedTimer t;
  t.start();
  qint64 data_first = 0;  // interleaved bytes taken off before the reply
  while (t.elapsed() < testing::kEventWaitMs) {
    if (buf.startsWith('$')) {
      const int before = buf.size();
      data();
      data_first += before - buf.size();
      if (buf.size() != before) continue;
    } else {
      const int end = buf.indexOf("\r\n\r\n");
      if (end >= 0) {
        const int body = testing::RtspConnection::header(buf.left(end + 2), "Content-Length").toInt();
        if (buf.size() >= end + 4 + body) {
          const QByteArray reply = buf.left(end + 4 + body);
          buf.remove(0, end + 4 + body);
          if (data_first > 0)
            std::cout << "  (" << data_first << " bytes of the stream came before the reply " << reply.left(reply.indexOf('\r')).toStdString()
                      << " after " << t.elapsed() << " ms)" << std::endl;
          return reply;
        }
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buf.append(chunk, int(n));
  }
  std::cout << "  no reply in " << t.elapsed() << " ms; " << buf.size() << " bytes came unread, beginning "
            << buf.left(64).toPercentEncoding().toStdString() << std::endl;
  return {};
}

// A player of our own over RTSP-in-TCP that reads as slowly as it is told, or not at all. It
// counts the pictures of the video that arrive (RTP packets with the marker bit on channel 0),
// notes the time each was made (its RTP time), and keeps the H.264 they carry, from the first key
// picture on, as a byte stream, so a decoder can say whether they decode.
class TcpReader final : public PictureTimes {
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
    return await_reply(fd_, buf_, [this] { parse(false); });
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

  // Takes the interleaved packets off the front of what came; with `replies`, the replies to
  // keep-alives too.
  void parse(bool replies = true) {
    for (;;) {
      if (buf_.startsWith('$')) {
        if (buf_.size() < 4) return;
        const int len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
        if (buf_.size() < 4 + len) return;
        if (buf_.at(1) == '\0') rtp(reinterpret_cast<const unsigned char*>(buf_.constData()) + 4, len);
        buf_.remove(0, 4 + len);
      } else {
        if (!replies) return;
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
      {
        std::lock_guard<std::mutex> lock(m_);
        if (keyed_) {
          video_ += picture_;
          ++video_pictures_;
        }
        picture_.clear();
      }
      picture_came(rtp_time(p));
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
  mutable std::mutex m_;
  QByteArray video_;  // whole pictures from the first key picture on
  int video_pictures_ = 0;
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

// A player of our own over RTSP with the video over UDP: plain sockets on loopback, read as fast
// as packets come, and a receiver report to the server every second (a receiver that reports
// nothing is let go).
class UdpReader final : public PictureTimes {
 public:
  explicit UdpReader(int port) : base_(rtsp_url(port).toLatin1()), control_(port) {
    if (receiver_.rtp_port() <= 0 || !control_.connected()) return;
    if (!control_.reply_to(testing::rtsp_request("DESCRIBE " + base_, 1, "Accept: application/sdp\r\n"))
             .startsWith("RTSP/1.0 200"))
      return;
    const QByteArray setup = control_.reply_to(testing::rtsp_request(
        "SETUP " + base_ + "/stream=0", 2,
        "Transport: RTP/AVP;unicast;client_port=" + QByteArray::number(receiver_.rtp_port()) + "-" +
            QByteArray::number(receiver_.rtp_port() + 1) + "\r\n"));
    session_ = testing::RtspConnection::header(setup, "Session").split(';').value(0);
    const QByteArray transport = testing::RtspConnection::header(setup, "Transport");
    const int at = transport.indexOf("server_port=");
    if (session_.isEmpty() || at < 0) return;
    server_rtcp_ = transport.mid(at + 12).split(';').value(0).split('-').value(1).toInt();
    if (!control_.reply_to(testing::rtsp_request("PLAY " + base_, 3, "Session: " + session_ + "\r\n"))
             .startsWith("RTSP/1.0 200"))
      return;
    playing_ = true;
    reader_ = std::thread([this] { read_loop(); });
  }
  ~UdpReader() {
    quit_ = true;
    if (reader_.joinable()) reader_.join();
  }
  UdpReader(const UdpReader&) = delete;
  UdpReader& operator=(const UdpReader&) = delete;
  bool playing() const { return playing_; }

 private:
  void read_loop() {
    auto last_report = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto last_keepalive = std::chrono::steady_clock::now();
    int cseq = 3;
    while (!quit_) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report >= std::chrono::seconds(1)) {
        receiver_.report(server_rtcp_);
        last_report = now;
      }
      if (now - last_keepalive >= std::chrono::seconds(10)) {
        control_.send(testing::rtsp_request("GET_PARAMETER " + base_, ++cseq, "Session: " + session_ + "\r\n"));
        last_keepalive = now;
      }
      control_.closed_by_server(0);  // takes the replies to keep-alives
      pollfd p{receiver_.rtp_socket(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char packet[2048];
      ssize_t n;
      while ((n = ::recv(receiver_.rtp_socket(), packet, sizeof packet, MSG_DONTWAIT)) > 0)
        if (n >= 12 && (packet[1] & 0x80)) picture_came(rtp_time(packet));
    }
  }

  const QByteArray base_;
  testing::RtspConnection control_;
  testing::UdpReceiver receiver_;
  QByteArray session_;
  int server_rtcp_ = 0;
  bool playing_ = false;
  std::atomic<bool> quit_{false};
  std::thread reader_;
};

// Over a stretch of the stream's time: the frames handed to the encoder, the pictures it made,
// and how many of those a viewer got.
struct Share {
  int fed = 0, made = 0, got = 0;
  // The most frames handed to the encoder one after another of which it made no picture: a
  // stream that stood still, where a starved encoder only thins its pictures out.
  int longest_unmade = 0;
};
std::ostream& operator<<(std::ostream& os, const Share& s) {
  return os << s.fed << " frames handed to the encoder, " << s.made << " pictures made, " << s.got
            << " of them got, at most " << s.longest_unmade << " handed in a row with none made";
}

// The share of the stream's time from the RTP time `from` on, `ticks` long (90 kHz), by the server's
// log and the RTP times a viewer got.
Share share_over(const rtsp::PictureLog& log, const std::vector<std::uint32_t>& got, std::uint32_t from,
                 std::uint32_t ticks) {
  auto within = [&](std::uint32_t t) { return std::uint32_t(t - from) < ticks; };
  Share s;
  std::vector<std::uint32_t> made;
  const rtsp::PictureLog::Made* anchor = nullptr;
  for (const rtsp::PictureLog::Made& m : log.made) {
    if (!within(m.rtp)) continue;
    made.push_back(m.rtp);
    if (!anchor) anchor = &m;
  }
  s.made = int(made.size());
  if (!anchor) return s;
  // The RTP clock runs at 90 kHz from the buffer times the encoder was handed.
  std::vector<std::uint64_t> made_pts;
  for (const rtsp::PictureLog::Made& m : log.made)
    if (within(m.rtp)) made_pts.push_back(m.pts);
  std::sort(made_pts.begin(), made_pts.end());
  std::vector<std::uint64_t> fed;
  for (const std::uint64_t pts : log.fed) {
    const std::int64_t d = std::int64_t(pts) - std::int64_t(anchor->pts);
    if (within(anchor->rtp + std::uint32_t(d * 9 / 100000))) fed.push_back(pts);
  }
  std::sort(fed.begin(), fed.end());
  s.fed = int(fed.size());
  int run = 0;
  for (const std::uint64_t pts : fed) {
    run = std::binary_search(made_pts.begin(), made_pts.end(), pts) ? 0 : run + 1;
    s.longest_unmade = std::max(s.longest_unmade, run);
  }
  std::sort(made.begin(), made.end());
  std::vector<std::uint32_t> seen = got;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const std::uint32_t t : seen) s.got += std::binary_search(made.begin(), made.end(), t) ? 1 : 0;
  return s;
}

// Two seconds of frames handed to the encoder one after another with no picture made of them:
// the stream stood still. A starved encoder leaves out a frame here and there (at most 2 in a row
// seen beside six times the cores in busy work); waiting for a slow viewer stood still for 4 s.
constexpr int kStoodStill = 40;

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
// joins a viewer over UDP. The stream never stands still and the UDP viewer gets every picture
// the encoder makes, as it would alone; the slow one gets fewer pictures, and each one it gets
// decodes: it loses whole pictures, up to the next key picture.
//
// When the stream's sending waited for the slowest TCP viewer, the encoder could hand on only as
// much as the slow viewer took: most frames handed to it were dropped before they were encoded.
TEST(RtspTcpViewers, SlowViewerHoldsUpNoOneAndItsPicturesDecode) {
  Served s;
  UdpReader udp(s.port);
  ASSERT_TRUE(udp.playing());
  ASSERT_TRUE(testing::wait_until([&] { return udp.pictures() >= 20; })) << udp.pictures() << " pictures";

  TcpReader slow(s.port, 16384);
  ASSERT_TRUE(slow.playing());
  slow.limit_rate(s.options.bitrate * 1000 / 8 / 10);
  // Ten seconds of the stream, from two seconds after the slow viewer began (past its start and
  // its first pictures): whatever the machine's load, the stream's own time.
  constexpr std::uint32_t kSpan = 10 * 90000;
  const std::uint32_t from = udp.last_time() + 2 * 90000;
  ASSERT_TRUE(testing::wait_until([&] { return udp.pictures_made_after(from, kSpan) > 0; }))
      << "the UDP viewer got " << udp.pictures() << " pictures";
  ASSERT_TRUE(testing::wait_until([&] { return slow.video().second >= 10; }))
      << "the slow viewer got " << slow.pictures() << " pictures";
  slow.pause();
  const Share udp_share = share_over(s.server.picture_log(), udp.times(), from, kSpan);
  const Share slow_share = share_over(s.server.picture_log(), slow.times(), from, kSpan);
  const auto [video, pictures] = slow.video();
  const Decoded d = decode(video);
  const rtsp::NetworkCounts c = s.server.network_counts();
  std::cout << "  over 10 s of the stream beside the slow TCP viewer: " << udp_share << " by the UDP viewer, "
            << slow_share.got << " by the slow viewer; the slow viewer: " << slow.pictures() << " pictures, "
            << pictures << " from its first key picture, " << d.pictures << " decoded, " << d.clean
            << " clean (worst " << d.worst << "); skipped " << c.tcp_skips << " times (" << c.tcp_items_skipped
            << " items)" << std::endl;
  EXPECT_GE(udp_share.fed, 50) << udp_share;  // the encoder was handed frames throughout
  // How many of the frames handed become pictures says how much time the machine gave the
  // encoder, not whom it waited for: a busy machine thins them out with no slow viewer at all.
  // Waiting for the slow viewer shows as the slow viewer getting what the others get (every
  // picture made went to it, at its pace), as the stream standing still, or as the slow viewer
  // falling ever further behind on a backlog of old pictures.
  EXPECT_LT(udp_share.longest_unmade, kStoodStill) << "the stream stood still: " << udp_share;
  EXPECT_GE(udp_share.got * 100, udp_share.made * 98) << "the UDP viewer lost pictures: " << udp_share;
  EXPECT_LT(slow_share.got * 2, slow_share.made) << "the slow viewer took most of the stream: " << slow_share;
  // It gets pictures of the present, whole pictures left out: not a backlog of ever older ones.
  EXPECT_GT(slow_share.got, 0) << "the slow viewer got only pictures older than the span: " << slow_share;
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
  TcpReader other(port);
  ASSERT_TRUE(other.playing());
  ASSERT_TRUE(testing::wait_until([&] { return other.pictures() >= 20; }));
  {
    TcpReader stuck(port, 4096);
    ASSERT_TRUE(stuck.playing());
    stuck.pause();
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(testing::wait_until([&] { return server.session_count() == 1 && server.client_count() == 1; }))
        << server.session_count() << " sessions, " << server.client_count() << " connections";
    std::cout << "  the viewer that never reads was let go " << t.elapsed() << " ms after it stopped" << std::endl;
    const int before = other.pictures();
    EXPECT_TRUE(testing::wait_until([&] { return other.pictures() >= before + 40; }));
  }
}

// A viewer over TCP stops reading for 30 s (a player the system stopped: it neither reads nor
// asks anything) and then reads again, beside another viewer. Meanwhile the stream never
// stands still and the other viewer gets every picture the encoder makes; the stopped one gets
// pictures made after its stop, which decode.
//
// Beside another TCP viewer, the server library used to go on sending to that one and queue the
// stopped one's pictures until its queue was ten seconds long, then stop sending to it for good
// while its session and connection lived on. Beside a UDP viewer alone, the library's sending
// used to wait for the stopped one, and the encoder's pictures with it.
struct StallCase {
  const char* name;
  const char* beside;  // "tcp" or "udp"
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
class RtspTcpViewerStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RtspTcpViewerStall, StoppedViewerGetsPicturesAgainAndTheOtherPlaysOn) {
  const StallCase& k = GetParam();
  Served s;
  std::unique_ptr<PictureTimes> other;
  bool other_playing = false;
  if (std::string(k.beside) == "udp") {
    auto u = std::make_unique<UdpReader>(s.port);
    other_playing = u->playing();
    other = std::move(u);
  } else {
    auto t = std::make_unique<TcpReader>(s.port);
    other_playing = t->playing();
    other = std::move(t);
  }
  ASSERT_TRUE(other_playing);
  ASSERT_TRUE(testing::wait_until([&] { return other->pictures() >= 20; }));
  TcpReader reader(s.port);
  ASSERT_TRUE(reader.playing());
  ASSERT_TRUE(testing::wait_until([&] { return reader.video().second >= 20; }));

  constexpr int kStallMs = 30000;
  reader.pause();
  const std::uint32_t stopped_at = reader.last_time();
  testing::pump_events(kStallMs);
  reader.resume();
  // Pictures made after the stop (their RTP time at least the stop's length later), a second's
  // worth: nothing the server had queued or the network held during the stop counts.
  const std::uint32_t stop_ticks = (kStallMs - 1000) * 90;
  const bool again = testing::wait_until([&] { return reader.pictures_made_after(stopped_at, stop_ticks) >= 20; });
  const auto [video, pictures] = reader.video();
  const Decoded d = decode(video);
  const rtsp::NetworkCounts c = s.server.network_counts();
  // The stop's stream time, from a second after it (what the stopped viewer's connection held
  // by then is of no matter) to its end.
  ASSERT_TRUE(testing::wait_until([&] { return other->pictures_made_after(stopped_at, stop_ticks) > 0; }));
  const Share meanwhile = share_over(s.server.picture_log(), other->times(), stopped_at + 90000, stop_ticks - 90000);
  std::cout << "  beside a " << k.beside << " viewer: during the stop " << meanwhile
            << " by the other viewer; the stopped viewer got " << reader.pictures_made_after(stopped_at, stop_ticks)
            << " pictures made after it (" << reader.pictures() << " in all, " << d.pictures << " of " << pictures
            << " decoded, " << d.clean << " clean, worst " << d.worst << "); sessions " << s.server.session_count()
            << ", connections " << s.server.client_count() << "; skipped " << c.tcp_skips << " times ("
            << c.tcp_items_skipped << " items)" << std::endl;
  EXPECT_TRUE(again) << "nothing made after the stop came, though its session and connection live on ("
                     << s.server.session_count() << " sessions, " << s.server.client_count() << " connections)";
  EXPECT_GE(meanwhile.fed, 50) << meanwhile;  // the encoder was handed frames throughout
  // (A busy machine thins the pictures out; waiting for the stopped viewer stops them.)
  EXPECT_LT(meanwhile.longest_unmade, kStoodStill) << "the encoder waited for the stopped viewer: " << meanwhile;
  EXPECT_GE(meanwhile.got * 100, meanwhile.made * 98) << "the other viewer lost pictures: " << meanwhile;
  EXPECT_EQ(d.pictures, pictures) << d.errors.toStdString();
  EXPECT_EQ(d.clean, d.pictures) << d.errors.toStdString();
  EXPECT_TRUE(d.errors.isEmpty()) << d.errors.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Beside, RtspTcpViewerStall,
                         ::testing::Values(StallCase{"AnotherTcpViewer", "tcp"}, StallCase{"AUdpViewer", "udp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velm
