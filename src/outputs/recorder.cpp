#include "outputs/recorder.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/ffmpeg_clock.h"

namespace velm {
namespace {

constexpr unsigned long long kLowSpaceBytes = 1ull << 20;
// How long the writer waits for the child to read its first frame (its start).
constexpr int kFirstReadLimitMs = 20000;

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

QByteArray local(const QString& path) { return QFile::encodeName(path); }

bool stat_path(const QString& path, struct stat* st) { return ::stat(local(path).constData(), st) == 0; }

unsigned long long free_bytes(const QString& dir) {
  struct statvfs vfs {};
  if (::statvfs(local(dir).constData(), &vfs) != 0) return ~0ull;
  return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
}

QString folder_of(const QString& path) { return QFileInfo(path).absolutePath(); }

// Big-endian reads from a file position; false at the end of the file.
bool read_be(std::FILE* f, long long at, int bytes, std::uint64_t* out) {
  if (::fseeko(f, at, SEEK_SET) != 0) return false;
  unsigned char b[8];
  if (std::fread(b, 1, static_cast<std::size_t>(bytes), f) != static_cast<std::size_t>(bytes)) return false;
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[i];
  *out = v;
  return true;
}

struct Box {
  long long start = 0, size = 0, header = 0;
  std::uint32_t type = 0;
};

// The box at `at`, within a parent that ends at `end`; false when it is cut short.
bool read_box(std::FILE* f, long long at, long long end, Box* box) {
  std::uint64_t size = 0, type = 0;
  if (at + 8 > end || !read_be(f, at, 4, &size) || !read_be(f, at + 4, 4, &type)) return false;
  box->start = at;
  box->type = static_cast<std::uint32_t>(type);
  box->header = 8;
  if (size == 1) {
    if (!read_be(f, at + 8, 8, &size)) return false;
    box->header = 16;
  } else if (size == 0) {
    size = static_cast<std::uint64_t>(end - at);
  }
  // A size beyond what is left of the parent (the 64-bit form can claim up to 2^64 - 1) is refused
  // before it is used in any sum.
  if (size < static_cast<std::uint64_t>(box->header) || size > static_cast<std::uint64_t>(end - at)) return false;
  box->size = static_cast<long long>(size);
  return true;
}

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// Samples listed by the track runs of one moof box.
long long moof_samples(std::FILE* f, const Box& moof) {
  long long n = 0;
  const long long moof_end = moof.start + moof.size;
  Box traf;
  for (long long at = moof.start + moof.header; read_box(f, at, moof_end, &traf); at += traf.size) {
    if (traf.type != fourcc("traf")) continue;
    const long long traf_end = traf.start + traf.size;
    Box trun;
    for (long long in = traf.start + traf.header; read_box(f, in, traf_end, &trun); in += trun.size) {
      std::uint64_t count = 0;
      // A full box: version and flags (4 bytes), then the sample count.
      // Counted up to what the caller can report; each count is below 2^32, so nothing wraps.
      if (trun.type == fourcc("trun") && read_be(f, trun.start + trun.header + 4, 4, &count))
        n = std::min<long long>(n + static_cast<long long>(count), INT32_MAX);
    }
  }
  return n;
}

// Frames of even width and height go to the child as planar YUV 4:2:0, converted on the writer
// thread: half the bytes through the pipe and no colour conversion left to the encoder's thread.
bool feeds_i420(cv::Size s) { return s.width % 2 == 0 && s.height % 2 == 0; }

}  // namespace

std::vector<std::string> recorder_args(const RecorderConfig& c) {
  const std::string size = std::to_string(c.size.width) + "x" + std::to_string(c.size.height);
  std::vector<std::string> a{c.program.toStdString(), "-hide_banner", "-nostdin", "-loglevel", "error"};
  const auto add = [&a](const std::vector<std::string>& more) { a.insert(a.end(), more.begin(), more.end()); };
  add(wall_clock_input_args());
  add({"-f", "rawvideo", "-pix_fmt", feeds_i420(c.size) ? "yuv420p" : "bgr24", "-s", size, "-framerate", num(c.fps),
       "-i", "pipe:0", "-an"});
  add(held_rate_output_args(num(c.fps)));
  add({"-c:v", "mpeg4", "-tag:v", "mp4v", "-q:v", "3", "-g", std::to_string(std::max(c.gop, 1)), "-pix_fmt", "yuv420p",
       // Each key frame starts a fragment that is written out as soon as it is complete.
       "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-y", local(c.path).toStdString()});
  return a;
}

RecordFailure folder_write_problem(const QString& dir) {
  struct stat st {};
  if (!stat_path(dir, &st) || !S_ISDIR(st.st_mode)) return RecordFailure::folder_gone;
  if (::access(local(dir).constData(), W_OK | X_OK) != 0) return RecordFailure::not_writable;
  if (free_bytes(dir) < kLowSpaceBytes) return RecordFailure::disk_full;
  return RecordFailure::none;
}

int count_fragment_frames(const QString& path) {
  std::FILE* f = std::fopen(local(path).constData(), "rb");
  if (!f) return -1;
  ::fseeko(f, 0, SEEK_END);
  const long long end = ::ftello(f);
  long long frames = 0, pending = 0;
  Box box;
  for (long long at = 0; read_box(f, at, end, &box); at += box.size) {
    if (box.type == fourcc("moof")) pending = moof_samples(f, box);
    else if (box.type == fourcc("mdat")) {
      frames = std::min<long long>(frames + pending, INT32_MAX);
      pending = 0;
    }
  }
  std::fclose(f);
  return static_cast<int>(std::min<long long>(frames, INT32_MAX));
}

Recorder::Recorder(const RecorderConfig& config)
    : config_(config), frame_bytes_(std::size_t(config.size.area()) * 3) {}

std::unique_ptr<Recorder> Recorder::start(const RecorderConfig& config, std::function<void()> on_failure,
                                          RecordFailure* why) {
  auto set_why = [why](RecordFailure r) {
    if (why) *why = r;
  };
  set_why(RecordFailure::none);
  const RecordFailure folder = folder_write_problem(folder_of(config.path));
  if (folder != RecordFailure::none) {
    set_why(folder);
    return nullptr;
  }
  std::unique_ptr<Recorder> r(new Recorder(config));
  try {
    r->child_ = PipeChild::spawn(recorder_args(config));
  } catch (const std::exception&) {
    set_why(RecordFailure::encoder);
    return nullptr;
  }
  r->on_failure_ = std::move(on_failure);
  r->writer_ = std::thread([p = r.get()] { p->writer_loop(); });
  return r;
}

Recorder::~Recorder() { finish(); }

pid_t Recorder::child_pid() const { return child_ ? child_->pid() : -1; }

bool Recorder::push(const cv::Mat& frame) {
  if (frame.empty() || failed()) return false;
  const std::size_t bytes = frame.total() * frame.elemSize();
  const std::size_t budget = std::max(config_.max_queued_bytes, 2 * std::max(bytes, frame_bytes_));
  std::unique_lock<std::mutex> lock(m_);
  if (ending_) return false;
  const bool room = cv_.wait_for(lock, std::chrono::milliseconds(config_.push_wait_ms), [&] {
    return failed() || queued_bytes_ + bytes <= budget;
  });
  if (failed()) return false;
  if (!room) {
    ++dropped_;
    return false;
  }
  queue_.push_back({frame, Clock::now()});
  queued_bytes_ += bytes;
  ++accepted_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

void Recorder::fail(RecordFailure why, int exit_code) {
  RecordFailure expected = RecordFailure::none;
  if (!failure_.compare_exchange_strong(expected, why)) return;
  exit_code_ = exit_code;
  {
    std::lock_guard<std::mutex> lock(m_);
    queue_.clear();
    queued_bytes_ = 0;
  }
  cv_.notify_all();
  // Nothing more can reach a removed file: the child is ended rather than left encoding.
  if (why == RecordFailure::folder_gone && child_) child_->kill_now();
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    notify = !ending_;
  }
  if (notify && on_failure_) on_failure_();
}

RecordFailure Recorder::diagnose() const {
  const QString dir = folder_of(config_.path);
  struct stat st {};
  if (!stat_path(dir, &st)) return RecordFailure::folder_gone;
  if (file_inode_ >= 0 && (!stat_path(config_.path, &st) || (long long)st.st_ino != file_inode_))
    return RecordFailure::folder_gone;
  if (::access(local(dir).constData(), W_OK) != 0) return RecordFailure::not_writable;
  if (free_bytes(dir) < std::max<unsigned long long>(kLowSpaceBytes, frame_bytes_)) return RecordFailure::disk_full;
  return RecordFailure::encoder;
}

// The child writes into the file it opened: a removed file (or folder) swallows every later
// frame without an error, so the writer looks for it before each frame.
bool Recorder::file_still_there() {
  struct stat st {};
  if (stat_path(config_.path, &st)) {
    if (file_inode_ < 0) file_inode_ = static_cast<long long>(st.st_ino);
    return static_cast<long long>(st.st_ino) == file_inode_;
  }
  if (file_inode_ >= 0) return false;
  return stat_path(folder_of(config_.path), &st);  // not created yet: the folder must still be there
}

// Sleeps until `due`, or until the recording fails or its finish stops waiting for the writer;
// false when it failed.
bool Recorder::wait_until_due(Clock::time_point due) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_until(lock, due, [this] { return failed() || given_up_; });
  return !failed();
}

void Recorder::writer_loop() {
  // The child stamps a frame when it reads it. Its start takes a while (long on a busy machine),
  // and frames handed over meanwhile would all be read at once and mostly dropped: so each frame
  // goes to the child at its hand-over time plus the time the child took to read the first one.
  // The whole recording is shifted by that start, and no part of it is lost to it.
  std::optional<Clock::duration> start_lag;
  for (;;) {
    Queued item;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return !queue_.empty() || ending_; });
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= std::min(queued_bytes_, item.frame.total() * item.frame.elemSize());
    }
    cv_.notify_all();
    if (failed()) continue;
    try {
      cv::Mat out = item.frame;
      if (out.channels() == 1) cv::cvtColor(out, out, cv::COLOR_GRAY2BGR);
      else if (out.channels() == 4) cv::cvtColor(out, out, cv::COLOR_BGRA2BGR);
      if (out.depth() != CV_8U) out.convertTo(out, CV_8U);
      if (out.size() != config_.size) cv::resize(out, out, config_.size);
      if (feeds_i420(config_.size)) cv::cvtColor(out, out, cv::COLOR_BGR2YUV_I420);
      else if (!out.isContinuous()) out = out.clone();
      if (start_lag && !wait_until_due(item.at + *start_lag)) continue;
      if (!file_still_there()) {
        fail(RecordFailure::folder_gone);
        continue;
      }
      std::string error;
      if (!child_->write_all(out.data, out.total() * out.elemSize(), &error)) {
        child_->wait_for(2000);
        fail(diagnose(), child_->exit_code().value_or(-1));
        continue;
      }
      if (!start_lag) {
        child_->wait_read(kFirstReadLimitMs);
        start_lag = Clock::now() - item.at;
      }
      ++written_;
    } catch (const std::exception&) {
      fail(RecordFailure::encoder, -1);
    }
  }
  writer_done_ = true;
}

Recorder::Outcome Recorder::finish(int wait_ms) {
  if (finished_) return outcome_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> lock(m_);
    ending_ = true;
  }
  cv_.notify_all();
  // A child that stopped reading keeps the writer inside a pipe write: after the wait it is
  // ended, which ends the write, and the writer no longer waits for any frame's turn.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!writer_done_.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    const int code = child_->exit_code().value_or(-1);
    if (!failed() && code != 0) {
      const RecordFailure why = diagnose();
      fail(why, code);
    }
  }
  outcome_.failure = failure_.load();
  outcome_.exit_code = exit_code_.load();
  outcome_.dropped = dropped_.load();
  // The child repeats and drops frames to hold the rate: the file itself says how many it holds.
  outcome_.frames = outcome_.failure == RecordFailure::folder_gone ? 0 : std::max(0, count_fragment_frames(config_.path));
  return outcome_;
}

}  // namespace velm
