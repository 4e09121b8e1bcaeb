#pragma once
// Clients of the RTSP server for tests, all on loopback: real players (ffmpeg and ffprobe
// children), a frame pusher, a raw RTSP connection from any loopback address for requests no
// player sends, and a UDP receiver that counts RTP packets and answers with RTCP or not.
#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <opencv2/core.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/env.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELM_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELM_WITH_ASAN 1
#endif
#endif
#ifndef VELM_WITH_ASAN
#define VELM_WITH_ASAN 0
#endif
#if VELM_WITH_ASAN
// AddressSanitizer's own count of the bytes live allocations take (its runtime exports it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velm::testing {

inline QString rtsp_url(int port, const char* host = "127.0.0.1") {
  return QStringLiteral("rtsp://%1:%2/live").arg(QLatin1String(host)).arg(port);
}

// A picture that changes every frame (so the encoder has something to send) with a band of the
// frame number's bits across the top.
inline cv::Mat moving_picture(int w, int h, int index) {
  cv::Mat m(h, w, CV_8UC3);
  cv::randu(m, cv::Scalar::all(40), cv::Scalar::all(200));
  for (int b = 0; b < 8; ++b)
    m(cv::Rect(b * w / 8, 0, w / 8, h / 4)).setTo(cv::Scalar::all((index >> b) & 1 ? 255 : 0));
  return m;
}

// Calls `push(make(i))` `per_second` times a second on a thread of its own until destroyed. A push
// that throws stops the pusher and fails the running test.
class FramePusher final {
 public:
  FramePusher(std::function<void(const cv::Mat&)> push, std::function<cv::Mat(int)> make, int per_second = 20)
      : thread_([this, push = std::move(push), make = std::move(make), per_second] {
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; !quit_; ++i) {
            try {
              push(make(i));
            } catch (const std::exception& e) {
              ADD_FAILURE() << "push_frame: " << e.what();
              std::lock_guard<std::mutex> lock(m_);
              failure_ = e.what();
              return;
            }
            next += std::chrono::microseconds(1000000 / per_second);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~FramePusher() {
    quit_ = true;
    thread_.join();
  }
  FramePusher(const FramePusher&) = delete;
  FramePusher& operator=(const FramePusher&) = delete;
  // The text of a push that threw (the pusher stops then).
  std::string failure() const {
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
  }

 private:
  std::atomic<bool> quit_{false};
  mutable std::mutex m_;
  std::string failure_;
  std::thread thread_;
};

// A program run as a client (ffmpeg, ffprobe), killed when destroyed.
class ClientProcess final {
 public:
  ClientProcess(const QString& program, const QStringList& args) {
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start(QStandardPaths::findExecutable(program), args);
  }
  ~ClientProcess() { kill(); }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  // What it wrote since the last call (waits up to 100 ms for something).
  QByteArray take() {
    proc_.waitForReadyRead(100);
    return proc_.readAllStandardOutput();
  }
  // Everything it writes until it ends (at most `limit_ms`; killed then).
  QByteArray finish(int limit_ms = kEventWaitMs) {
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (proc_.state() != QProcess::NotRunning && t.elapsed() < limit_ms) out += take();
    if (proc_.state() != QProcess::NotRunning) {
      timed_out_ = true;
      kill();
    }
    proc_.waitForFinished(1000);
    return out + proc_.readAllStandardOutput();
  }
  void kill() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.kill();
    proc_.waitForFinished(kEventWaitMs);
  }
  // Asks it to end (SIGTERM: a player says goodbye to the server first); killed when it has not
  // ended within `limit_ms`.
  void stop(int limit_ms = 10000) {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(limit_ms)) kill();
  }
  bool running() const { return proc_.state() != QProcess::NotRunning; }
  bool ok() const { return !timed_out_ && proc_.exitStatus() == QProcess::NormalExit && proc_.exitCode() == 0; }
  QString errors() { return QString::fromLocal8Bit(proc_.readAllStandardError()); }

 private:
  QProcess proc_;
  bool timed_out_ = false;
};

// ffmpeg decoding the stream to raw BGR frames of w x h on its standard output; counts them.
class FrameCounter final {
 public:
  FrameCounter(const QString& url, const char* transport, int w, int h)
      : proc_("ffmpeg", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", url, "-an", "-f",
                         "rawvideo", "-pix_fmt", "bgr24", "-"}),
        frame_bytes_(qint64(w) * h * 3) {}
  int frames() {
    bytes_ += proc_.take().size();
    return int(bytes_ / frame_bytes_);
  }
  QString errors() { return proc_.errors(); }
  void stop() { proc_.stop(); }

 private:
  ClientProcess proc_;
  qint64 frame_bytes_;
  qint64 bytes_ = 0;
};

// A TCP connection to the server from a loopback address of the test's choice.
class RtspConnection final {
 public:
  explicit RtspConnection(int port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::inet_pton(AF_INET, to, &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }
  ~RtspConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RtspConnection(const RtspConnection&) = delete;
  RtspConnection& operator=(const RtspConnection&) = delete;
  bool connected() const { return connected_; }
  bool send(const QByteArray& bytes) {
    return ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
  }
  // One reply (status line, headers, a body of Content-Length bytes), skipping interleaved data;
  // empty when the connection closes or none is complete within `limit_ms`.
  QByteArray reply(int limit_ms = 10000) {
    QElapsedTimer t;
    t.start();
    for (;;) {
      skip_data();
      const int end = buf_.startsWith('$') ? -1 : buf_.indexOf("\r\n\r\n");
      if (end >= 0) {
        const int body = header(buf_.left(end + 2), "Content-Length").toInt();
        if (buf_.size() >= end + 4 + body) {
          const QByteArray r = buf_.left(end + 4 + body);
          buf_.remove(0, end + 4 + body);
          return r;
        }
      }
      if (closed_ || t.elapsed() > limit_ms) return {};
      read_some(100);
    }
  }
  // Sends a request and waits for its reply (empty when none comes).
  QByteArray reply_to(const QByteArray& request, int limit_ms = 10000) {
    if (!send(request)) return {};
    return reply(limit_ms);
  }
  // The status line of the next reply, or "no reply".
  QByteArray status(int limit_ms = 10000) {
    const QByteArray r = reply(limit_ms);
    return r.isEmpty() ? QByteArray("no reply") : r.left(r.indexOf("\r\n"));
  }
  // True once the server has closed the connection (reads and drops what comes meanwhile).
  bool closed_by_server(int limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!closed_ && t.elapsed() < limit_ms) {
      read_some(50);
      if (buf_.size() > (1 << 20)) buf_.clear();
    }
    return closed_;
  }
  // The pictures of the video over TCP (interleaved channel 0, RTP packets that end a picture)
  // received so far, after reading for up to `wait_ms` what has come.
  int video_frames(int wait_ms = 0) {
    QElapsedTimer t;
    t.start();
    do {
      read_some(std::min(50, wait_ms));
      skip_data();
    } while (!closed_ && t.elapsed() < wait_ms);
    return video_frames_;
  }
  static QByteArray header(const QByteArray& reply, const QByteArray& name) {
    for (const QByteArray& line : reply.split('\n'))
      if (line.toLower().startsWith(name.toLower() + ':')) return line.mid(name.size() + 1).trimmed();
    return {};
  }

 private:
  // Drops the interleaved packets at the front of what has come, counting the video's pictures.
  void skip_data() {
    while (buf_.startsWith('$') && buf_.size() >= 4) {
      const int len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      if (buf_.size() < 4 + len) break;
      if (buf_.at(1) == '\0' && len >= 2 && (static_cast<unsigned char>(buf_.at(5)) & 0x80)) ++video_frames_;
      buf_.remove(0, 4 + len);
    }
  }
  void read_some(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) closed_ = true;
    else buf_.append(chunk, int(n));
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  int video_frames_ = 0;
  QByteArray buf_;
};

// A request of RTSP/1.0 with a CSeq and the given header lines (each ending in CRLF).
inline QByteArray rtsp_request(const QByteArray& method_and_url, int cseq, const QByteArray& headers = {}) {
  return method_and_url + " RTSP/1.0\r\nCSeq: " + QByteArray::number(cseq) + "\r\n" + headers + "\r\n";
}

// Two UDP sockets on loopback (RTP on an even port, RTCP on the next): counts the RTP packets
// that arrive, and sends a receiver report to the server's RTCP port when asked.
class UdpReceiver final {
 public:
  UdpReceiver() {
    for (int tries = 0; tries < 50 && rtp_ < 0; ++tries) {
      const int a = open_udp(0);
      const int port = local_port(a);
      ::close(a);
      if (port <= 0 || port >= 65534) continue;
      const int even = port & ~1;
      const int r = open_udp(even), c = open_udp(even + 1);
      if (r >= 0 && c >= 0) {
        rtp_ = r;
        rtcp_ = c;
        port_ = even;
      } else {
        if (r >= 0) ::close(r);
        if (c >= 0) ::close(c);
      }
    }
  }
  ~UdpReceiver() {
    if (rtp_ >= 0) ::close(rtp_);
    if (rtcp_ >= 0) ::close(rtcp_);
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  int rtp_port() const { return port_; }
  int rtp_socket() const { return rtp_; }
  // Reads what has arrived; the RTP packets counted so far.
  int packets() {
    char buf[2048];
    while (::recv(rtp_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++packets_;
    while (::recv(rtcp_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    return packets_;
  }
  // An empty receiver report under `ssrc` to the server's RTCP port, from the RTCP socket (or, to
  // play a receiver that reports from the wrong port, from the RTP socket).
  void report(int server_rtcp_port, std::uint32_t ssrc = 0x12345678, bool from_rtp_port = false) {
    const unsigned char rr[8] = {0x80, 201, 0, 1, static_cast<unsigned char>(ssrc >> 24),
                                 static_cast<unsigned char>(ssrc >> 16), static_cast<unsigned char>(ssrc >> 8),
                                 static_cast<unsigned char>(ssrc)};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(server_rtcp_port));
    ::sendto(from_rtp_port ? rtp_ : rtcp_, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  static int open_udp(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static int local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : -1;
  }

  int rtp_ = -1, rtcp_ = -1, port_ = 0;
  int packets_ = 0;
};

// This process's resident memory in kB.
inline long resident_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The memory this process holds for its own data, in kB, for checks that something repeated
// does not make it grow: the resident memory; in a build with AddressSanitizer, the bytes its
// live allocations take. That allocator keeps freed blocks aside (resident, hundreds of MB) to
// catch late uses of them, so the resident memory there says nothing about what is kept.
inline long memory_in_use_kb() {
#if VELM_WITH_ASAN
  return long(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  return resident_kb();
#endif
}

}  // namespace velm::testing
