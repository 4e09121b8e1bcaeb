// A recording at 1080p, 30 pictures a second for a few seconds, with the real ffmpeg child, then
// either killed (SIGKILL, by itself) or stopped. Built by bench/recording-crash against a build
// tree's core library, so the same driver runs an earlier recorder and today's; it uses only
// calls that earlier recorders have too. Not part of CI.
//
//   recording_crash_driver kill SECONDS DIR
//     prints "kill <seconds handed over> <encoder pid> <file>" and kills itself
//   recording_crash_driver stop SECONDS DIR
//     prints "stop <seconds handed over> <seconds to finish> <pictures left out> <frames>
//            <encoder CPU seconds per second recorded> <file>"
#include <QDir>
#include <QString>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>

#include "outputs/recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Thirty pictures of a soft pattern moving a few pixels each: about what a face over a scene
// costs the encoder, each a buffer of its own.
std::vector<cv::Mat> pictures() {
  cv::Mat base(1200, 2100, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(base, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(base, base, cv::Size(0, 0), 6);
  std::vector<cv::Mat> all;
  for (int i = 0; i < 30; ++i) all.push_back(base(cv::Rect(i * 5, i * 3, 1920, 1080)).clone());
  return all;
}

double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s kill|stop SECONDS DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const double seconds = std::atof(argv[2]);
  velm::RecorderConfig c;
  c.program = QStringLiteral("ffmpeg");
  c.path = QDir(QString::fromLocal8Bit(argv[3])).filePath("rec.mp4");
  c.fps = 30;
  c.size = cv::Size(1920, 1080);
  c.gop = 15;
  const std::vector<cv::Mat> shown = pictures();
  std::unique_ptr<velm::Recorder> r = velm::Recorder::start(c, nullptr, nullptr);
  if (!r) return 3;
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (int i = 0; secs(Clock::now() - start) < seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / 30));
    r->push(shown[i % shown.size()]);
    last = Clock::now();
  }
  const double handed = secs(last - start);
  if (mode == "kill") {
    std::printf("kill %.4f %d %s\n", handed, int(r->child_pid()), c.path.toLocal8Bit().constData());
    std::fflush(stdout);
    ::raise(SIGKILL);
  }
  const Clock::time_point stop = Clock::now();
  const velm::Recorder::Outcome o = r->finish();
  const double finish = secs(Clock::now() - stop);
  std::printf("stop %.4f %.4f %d %d %.4f %s\n", handed, finish, o.dropped, o.frames, children_cpu() / handed,
              c.path.toLocal8Bit().constData());
  return o.failure == velm::RecordFailure::none ? 0 : 1;
}
