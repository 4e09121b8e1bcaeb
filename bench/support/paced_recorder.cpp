/*
 * Builds the ffmpeg command line for the paced recorder and drives it. push() queues frames from
 * the caller's thread under a byte budget. A writer thread, started by start(), resizes and
 * converts each frame, then writes it to the child's input at the spacing it was pushed with.
 * finish() closes the queue and waits for the writer, giving up and killing the child after the
 * deadline. It then counts the frames in the written file. The queue, its byte count and the
 * ending and given-up flags are shared under m_ and signalled through cv_.
 */
#include "support/paced_recorder.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <opencv2/imgproc.hpp>

#include "common/ffmpeg_clock.h"

namespace velm::bench {
namespace {

// %.6g gives "30" for 30 and "29.97" for 29.97, where std::to_string would give "30.000000".
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// I420 halves both chroma dimensions, so an odd size such as 1279x720 falls back to raw bgr24
// input.
bool feeds_i420(cv::Size s) { return s.width % 2 == 0 && s.height % 2 == 0; }

}  // namespace

std::vector<std::string> paced_recorder_args(const RecorderConfig& c) {
  const std::string size = std::to_string(c.size.width) + "x" + std::to_string(c.size.height);
  std::vector<std::string> a{c.program.toStdString(), "-hide_banner", "-nostdin", "-loglevel", "error"};
  const auto add = [&a](const std::vector<std::string>& more) { a.insert(a.end(), more.begin(), more.end()); };
  add(wall_clock_input_args());
  add({"-f", "rawvideo", "-pix_fmt", feeds_i420(c.size) ? "yuv420p" : "bgr24", "-s", size, "-framerate", num(c.fps),
       "-i", "pipe:0", "-an"});
  add(held_rate_output_args(num(c.fps)));
  add({"-c:v", "mpeg4", "-tag:v", "mp4v", "-q:v", "3", "-g", std::to_string(std::max(c.gop, 1)), "-pix_fmt", "yuv420p",
       "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-y",
       QFile::encodeName(c.path).toStdString()});
  return a;
}

std::unique_ptr<PacedRecorder> PacedRecorder::start(const RecorderConfig& config) {
  std::unique_ptr<PacedRecorder> r(new PacedRecorder(config));
  try {
    r->child_ = PipeChild::spawn(paced_recorder_args(config));
  } catch (const std::exception&) {
    // The half-built recorder is destroyed here; its finish() finds no writer thread to join and
    // no child.
    return nullptr;
  }
  r->writer_ = std::thread([p = r.get()] { p->writer_loop(); });
  return r;
}

PacedRecorder::~PacedRecorder() { finish(); }

bool PacedRecorder::push(const cv::Mat& frame) {
  if (frame.empty() || failed_) return false;
  const std::size_t bytes = frame.total() * frame.elemSize();
  // The budget always fits two frames, so frames larger than the limit still pass: a 1920x1080 BGR
  // frame of 6,220,800 bytes gives a budget of at least 12,441,600.
  const std::size_t budget = std::max(config_.max_queued_bytes, 2 * bytes);
  {
    std::lock_guard<std::mutex> lock(m_);
    if (ending_) return false;
    if (queued_bytes_ + bytes > budget) {
      ++dropped_;
      return false;
    }
    queue_.push_back({frame, Clock::now()});
    queued_bytes_ += bytes;
  }
  cv_.notify_all();
  return true;
}

void PacedRecorder::writer_loop() {
  // Each frame goes to the child at its hand-over time plus the time the child took to read the
  // first one (its start); the child stamps it when it reads it.
  std::optional<Clock::duration> start_lag;
  for (;;) {
    Queued item;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return !queue_.empty() || ending_; });
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      // The min keeps the unsigned count from wrapping below zero.
      queued_bytes_ -= std::min(queued_bytes_, item.frame.total() * item.frame.elemSize());
    }
    // After a failed write the rest of the queue is only drained, so finish() can still end the
    // loop.
    if (failed_) continue;
    cv::Mat out = item.frame;
    if (out.size() != config_.size) cv::resize(out, out, config_.size);
    // The I420 result is one channel with height*3/2 rows, so the write below sends w*h*3/2 bytes.
    if (feeds_i420(config_.size)) cv::cvtColor(out, out, cv::COLOR_BGR2YUV_I420);
    if (start_lag) {
      std::unique_lock<std::mutex> lock(m_);
      // This sleeps until the frame's push time plus the first frame's lag, keeping push spacing.
      // It wakes early only on failure or when finish() gives up.
      cv_.wait_until(lock, item.at + *start_lag, [this] { return failed_.load() || given_up_; });
    }
    std::string error;
    if (!child_->write_all(out.data, out.total() * out.elemSize(), &error)) {
      failed_ = true;
      continue;
    }
    if (!start_lag) {
      child_->wait_read(20000);
      // The lag is measured once, after the child has read the first frame or 20 s have passed.
      start_lag = Clock::now() - item.at;
    }
  }
  writer_done_ = true;
}

int PacedRecorder::finish(int wait_ms) {
  if (finished_) return frames_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(m_);
    ending_ = true;
  }
  cv_.notify_all();
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!writer_done_.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!writer_done_.load()) {
    {
      std::lock_guard<std::mutex> lock(m_);
      given_up_ = true;
    }
    cv_.notify_all();
    if (child_) child_->kill_now();
  }
  if (writer_.joinable()) writer_.join();
  if (child_) {
    child_->close_stdin();
    if (!child_->wait_for(wait_ms)) child_->kill_now();
  }
  // A negative count from the file reader is reported as 0 frames.
  frames_ = std::max(0, count_fragment_frames(config_.path));
  return frames_;
}

}  // namespace velm::bench
