#pragma once
// The recorder as it was before its files were timed by the hand-overs and finished in the
// background, kept for the benchmarks that compare the two: the ffmpeg child stamps each frame
// when it reads it (wall clock, rate held by repeating and dropping), the writer hands frames to it
// at the spacing they were handed over at, and finish() holds its caller until the writer has
// handed over every queued frame at that spacing and the child has finished the file. Failure
// diagnosis is left out (any failure counts as the encoder's).
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <opencv2/core.hpp>

#include "common/pipe_child.h"
#include "outputs/recorder.h"

namespace velm::bench {

std::vector<std::string> paced_recorder_args(const RecorderConfig& c);

class PacedRecorder final {
 public:
  static std::unique_ptr<PacedRecorder> start(const RecorderConfig& config);
  ~PacedRecorder();
  PacedRecorder(const PacedRecorder&) = delete;
  PacedRecorder& operator=(const PacedRecorder&) = delete;

  bool push(const cv::Mat& frame);
  // Writes what is queued (keeping its spacing), closes the child's input and waits up to
  // `wait_ms` for it to finish the file (then kills it). Gives the frames in the file.
  int finish(int wait_ms = 20000);
  int dropped() const { return dropped_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    cv::Mat frame;
    Clock::time_point at;
  };
  explicit PacedRecorder(const RecorderConfig& config) : config_(config) {}
  void writer_loop();

  const RecorderConfig config_;
  PipeChildPtr child_;
  std::thread writer_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  bool ending_ = false;
  bool given_up_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> writer_done_{false};
  std::atomic<int> dropped_{0};
  bool finished_ = false;
  int frames_ = 0;
};

}  // namespace velm::bench
