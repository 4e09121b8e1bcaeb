// The RTMP push's hot path: how many frames per second the writer thread moves into a real
// ffmpeg child (decoding the raw frames, or encoding them with libx264, into the null muxer),
// and what the hand-over costs the GUI thread per frame (payload copy and non-blocking put).
#include <QThread>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/console.h"
#include "common/pipe_child.h"
#include "streaming/ffmpeg_push.h"

namespace {

using namespace velm;

// One push slot with its writer thread running the window's writer body.
struct Slot {
  BoundedFrameQueue queue{3};
  SharedChildSlot child;
  std::atomic<bool> on{true};
  std::mutex push_m;
  std::atomic<QThread*> thread{nullptr};
  QThread* th = nullptr;

  explicit Slot(PipeChildPtr c) {
    set_console_sink([](const QString&) {});  // the stop's broken pipe is expected here
    child.store(std::move(c));
    th = QThread::create([this] { run_stream_writer(queue, child, on, push_m, thread, [](const QString&) {}); });
    thread.store(th);
    th->start();
  }
  ~Slot() {
    on = false;
    queue.drain();
    queue.try_put_end();
    if (PipeChildPtr c = child.load()) {
      c->kill_now();
      c->wait_for(2000);
      c->close_stdin();
    }
    th->wait();
    delete th;
  }
};

// Frames per second into ffmpeg: the producer offers frames as fast as the queue takes them.
// range(0): frame height (720 or 1080); range(1): 0 = raw decode only, 1 = libx264 ultrafast.
void BM_WriterIntoFfmpeg(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const int w = h == 720 ? 1280 : 1920;
  const bool encode = state.range(1) != 0;
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pixel_format",
                                "bgr24", "-video_size", std::to_string(w) + "x" + std::to_string(h),
                                "-framerate", "30", "-i", "pipe:0"};
  if (encode) argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"});
  argv.insert(argv.end(), {"-f", "null", "-"});
  Slot slot(PipeChild::spawn(argv));
  cv::Mat frame(h, w, CV_8UC3);
  cv::randu(frame, 0, 255);
  std::int64_t accepted = 0;
  for (auto _ : state) {
    while (!slot.queue.try_put_frame(frame.clone())) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ++accepted;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(accepted * static_cast<std::int64_t>(frame.total() * frame.elemSize()));
}
BENCHMARK(BM_WriterIntoFfmpeg)->ArgNames({"h", "x264"})->Args({720, 0})->Args({1080, 0})->Args({720, 1})
    ->Args({1080, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The GUI thread's share of one dispatched frame: the payload copy and a put that finds room.
void BM_HandOverAccepted(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  cv::Mat frame(h, h == 720 ? 1280 : 1920, CV_8UC3);
  cv::randu(frame, 0, 255);
  BoundedFrameQueue queue(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.try_put_frame(frame.clone()));
    state.PauseTiming();
    queue.drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandOverAccepted)->ArgName("h")->Arg(720)->Arg(1080)->Unit(benchmark::kMicrosecond);

// A put that finds the queue full: the frame is dropped without waiting.
void BM_HandOverDropped(benchmark::State& state) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(1));
  BoundedFrameQueue queue(3);
  for (int i = 0; i < 3; ++i) queue.try_put_frame(frame);
  for (auto _ : state) benchmark::DoNotOptimize(queue.try_put_frame(frame));
}
BENCHMARK(BM_HandOverDropped)->Unit(benchmark::kNanosecond);

}  // namespace
