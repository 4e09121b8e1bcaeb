// The RTSP server's hot path: what push_frame costs the calling thread (no client, and one real
// ffmpeg client decoding), the delay from push_frame to the decoded picture in a loopback
// client at 720p, and the server's CPU time per second at 720p, 20 frames a second. And what
// DESCRIBE after DESCRIBE, each on a connection of its own, costs in time and in resident memory
// while nobody watches (with the window's allocator settings).
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/allocator.h"

#include "components/rtsp_server/gst_rtsp_server.h"
#include "streaming/stream_window.h"

namespace {

using namespace velm;
using Clock = std::chrono::steady_clock;

constexpr int kBits = 8;           // frame number bits drawn into the picture's top band
constexpr int kProbeW = 64, kProbeH = 36;  // the client scales the picture down to this

// A 720p-style picture with moving content and the frame number as black and white blocks.
cv::Mat marked_frame(int w, int h, int index) {
  cv::Mat m(h, w, CV_8UC3);
  cv::randu(m, cv::Scalar::all(40), cv::Scalar::all(200));  // texture for the encoder
  const int band = h / 4;
  for (int b = 0; b < kBits; ++b) {
    const bool on = (index >> b) & 1;
    m(cv::Rect(b * w / kBits, 0, w / kBits, band)).setTo(cv::Scalar::all(on ? 255 : 0));
  }
  return m;
}

int read_mark(const cv::Mat& small) {
  int v = 0;
  for (int b = 0; b < kBits; ++b) {
    const cv::Vec3b px = small.at<cv::Vec3b>(kProbeH / 8, b * kProbeW / kBits + kProbeW / (2 * kBits));
    if ((px[0] + px[1] + px[2]) / 3 > 128) v |= 1 << b;
  }
  return v;
}

struct Server {
  int port = testing::free_loopback_port();
  rtsp::GstRtspServer server{rtsp::ListenConfig{"127.0.0.1", port, "/live"}};
  Server() { server.start(outside::RtspStartOptions{}); }
  QString url() const { return QStringLiteral("rtsp://127.0.0.1:%1/live").arg(port); }
};

// A real client decoding the stream (to the null muxer, or scaled raw frames to stdout).
std::unique_ptr<QProcess> client(const QString& url, bool raw) {
  auto p = std::make_unique<QProcess>();
  QStringList args{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                   "-rtsp_transport", "tcp", "-i", url, "-an"};
  if (raw)
    args << "-vf" << QStringLiteral("scale=%1:%2").arg(kProbeW).arg(kProbeH) << "-f" << "rawvideo" << "-pix_fmt"
         << "bgr24" << "-";
  else
    args << "-f" << "null" << "-";
  p->start(QStandardPaths::findExecutable("ffmpeg"), args);
  p->waitForStarted(5000);
  return p;
}

// Pushes `make(i)` at 20 frames a second until destroyed; remembers each push time.
struct Feeder {
  std::atomic<bool> quit{false};
  std::mutex m;
  std::vector<Clock::time_point> pushed;
  std::thread t;
  Feeder(rtsp::GstRtspServer& s, const std::vector<cv::Mat>& frames) {
    t = std::thread([this, &s, &frames] {
      auto next = Clock::now();
      for (int i = 0; !quit; ++i) {
        {
          std::lock_guard<std::mutex> lock(m);
          pushed.push_back(Clock::now());
        }
        s.push_frame(frames[i % frames.size()]);
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Feeder() {
    quit = true;
    t.join();
  }
};

bool wait_for_client(rtsp::GstRtspServer& s, QProcess& c, const std::vector<cv::Mat>& frames) {
  Feeder f(s, frames);
  QElapsedTimer t;
  t.start();
  while (s.client_count() < 1 && t.elapsed() < 15000 && c.state() == QProcess::Running)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the client's start-up
  return s.client_count() >= 1;
}

// push_frame on the calling thread. range(0): height (720 or 1080); range(1): 1 = a client plays.
void BM_PushFrame(benchmark::State& state) {
  const int h = int(state.range(0));
  const int w = h == 720 ? 1280 : 1920;
  Server s;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(marked_frame(w, h, i));
  std::unique_ptr<QProcess> c;
  if (state.range(1)) {
    c = client(s.url(), false);
    if (!wait_for_client(s.server, *c, frames)) {
      state.SkipWithError("the client did not connect");
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    s.server.push_frame(frames[i++ % frames.size()]);
    // At most one frame a millisecond, so the feeder thread really works on the frames.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    state.ResumeTiming();
  }
  if (c) c->kill(), c->waitForFinished(3000);
}
BENCHMARK(BM_PushFrame)->Args({720, 0})->Args({1080, 0})->Args({720, 1})->Args({1080, 1})->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Delay from push_frame to the decoded picture in ffmpeg at 720p, and the process's CPU time
// per second of streaming (server threads, with the 20 fps feeder; the client is another process).
void BM_LatencyAndCpu720p(benchmark::State& state) {
  Server s;
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(marked_frame(1280, 720, i));
  auto c = client(s.url(), true);
  std::vector<double> delays;
  double cpu_per_s = 0;
  for (auto _ : state) {
    Feeder f(s.server, frames);
    const std::size_t frame_bytes = std::size_t(kProbeW) * kProbeH * 3;
    QByteArray buf;
    rusage r0{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto t0 = Clock::now();
    bool measuring = false;
    rusage r1{};
    auto t1 = t0;
    while (Clock::now() - t0 < std::chrono::seconds(14) && c->state() == QProcess::Running) {
      c->waitForReadyRead(20);
      buf += c->readAllStandardOutput();
      while (std::size_t(buf.size()) >= frame_bytes) {
        const auto now = Clock::now();
        cv::Mat small(kProbeH, kProbeW, CV_8UC3, buf.data());
        const int mark = read_mark(small);
        buf.remove(0, int(frame_bytes));
        if (!measuring && now - t0 > std::chrono::seconds(4)) {  // past the client's start-up
          measuring = true;
          ::getrusage(RUSAGE_SELF, &r1);
          t1 = now;
        }
        if (!measuring) continue;
        std::lock_guard<std::mutex> lock(f.m);
        // The newest push with this mark that is not in the future.
        for (std::size_t k = f.pushed.size(); k-- > 0;)
          if (int(k % 256) == mark) {
            delays.push_back(std::chrono::duration<double, std::milli>(now - f.pushed[k]).count());
            break;
          }
      }
    }
    rusage r2{};
    ::getrusage(RUSAGE_SELF, &r2);
    const auto t2 = Clock::now();
    auto secs = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double wall = std::chrono::duration<double>(t2 - t1).count();
    if (measuring && wall > 0) cpu_per_s = (secs(r2) - secs(r1)) / wall;
  }
  c->kill();
  c->waitForFinished(3000);
  if (delays.empty()) {
    const std::string err = "no decoded frame: " + c->readAllStandardError().toStdString();
    state.SkipWithError(err.c_str());
    return;
  }
  std::sort(delays.begin(), delays.end());
  state.counters["frames"] = double(delays.size());
  state.counters["latency_median_ms"] = delays[delays.size() / 2];
  state.counters["latency_p90_ms"] = delays[delays.size() * 9 / 10];
  state.counters["cpu_s_per_s"] = cpu_per_s;
}
BENCHMARK(BM_LatencyAndCpu720p)->Iterations(1)->Unit(benchmark::kMillisecond);

long resident_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One DESCRIBE on a new connection; true when it is answered 200.
bool describe_once(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  bool ok = false;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    ssize_t n;
    while (got.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    ok = got.rfind("RTSP/1.0 200", 0) == 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// range(0) DESCRIBEs after 300 to warm up, frames pushed at 20 a second, no viewer.
void BM_DescribeLoop(benchmark::State& state) {
  velm::tune_allocator();  // as the window sets it
  rtsp::ServerLimits limits;
  limits.connections_per_address = 64;  // the loop may outrun the server's noticing each close
  const int port = testing::free_loopback_port();
  rtsp::GstRtspServer server(rtsp::ListenConfig{"127.0.0.1", port, "/live"}, limits);
  server.start(outside::RtspStartOptions{});
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(marked_frame(1280, 720, i));
  Feeder f(server, frames);
  const std::string request =
      "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
  for (int i = 0; i < 300; ++i) describe_once(port, request);
  const long before = resident_kb();
  const int n = int(state.range(0));
  int ok = 0;
  const auto t0 = Clock::now();
  for (auto _ : state)
    for (int i = 0; i < n; ++i) ok += describe_once(port, request) ? 1 : 0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double total = double(n) * double(state.iterations());
  state.counters["answered_200"] = double(ok) / total;
  state.counters["ms_per_describe"] = ms / total;
  state.counters["rss_growth_kb"] = double(resident_kb() - before);
}
BENCHMARK(BM_DescribeLoop)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
