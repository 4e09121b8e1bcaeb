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
#include "outputs/recording_feed.h"
#include "outputs/recording_slots.h"

namespace velm {
namespace {

constexpr unsigned long long kLowSpaceBytes = 1ull << 20;
// How long a child whose write failed may take to end before the failure is looked into.
constexpr int kFailedChildWaitMs = 2000;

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

// The same picture: one buffer, seen the same way (a frame handed over again unchanged).
bool same_picture(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && a.data == b.data && a.size == b.size && a.type() == b.type() && a.step[0] == b.step[0];
}

}  // namespace

std::vector<std::string> recorder_args(const RecorderConfig& c) {
  std::vector<std::string> a{c.program.toStdString(), "-hide_banner", "-nostdin", "-loglevel", "error"};
  const auto add = [&a](const std::vector<std::string>& more) { a.insert(a.end(), more.begin(), more.end()); };
  // Pictures come timed, each once however many frames of the file it stands for (the writer has
  // placed them in their slots, recording_feed.h); ffmpeg holds the file's rate by repeating each
  // for its slots, whenever it reads them.
  add({"-f", "matroska", "-i", "pipe:0", "-an"});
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

bool QueueBudget::take(std::size_t bytes, bool force) {
  std::lock_guard<std::mutex> lock(m_);
  if (!force && used_ + bytes > limit_) return false;
  used_ += bytes;
  return true;
}

void QueueBudget::give(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(m_);
  used_ -= std::min(used_, bytes);
}

std::size_t QueueBudget::used() const {
  std::lock_guard<std::mutex> lock(m_);
  return used_;
}

Recorder::Recorder(const RecorderConfig& config)
    : config_(config), frame_bytes_(std::size_t(config.size.area()) * 3) {}

std::unique_ptr<Recorder> Recorder::start(const RecorderConfig& config, std::function<void()> on_over,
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
  r->on_over_ = std::move(on_over);
  r->writer_ = std::thread([p = r.get()] { p->writer_loop(); });
  return r;
}

Recorder::~Recorder() { finish(); }

pid_t Recorder::child_pid() const { return child_ ? child_->pid() : -1; }

int Recorder::queued() const {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<int>(queue_.size());
}

double Recorder::behind_seconds() const {
  std::lock_guard<std::mutex> lock(m_);
  if (!last_handover_) return 0;
  const Clock::time_point from = sent_until_ ? *sent_until_ : *first_handover_;
  return std::max(0.0, std::chrono::duration<double>(*last_handover_ - from).count());
}

// The oldest waiting picture is left out: the picture before it stands for its time.
void Recorder::drop_front_locked() {
  const Queued& q = queue_.front();
  queued_bytes_ -= std::min(queued_bytes_, q.bytes);
  if (config_.budget) config_.budget->give(q.bytes);
  queue_.pop_front();
  ++dropped_;
}

// Before a new picture joins the queue at `now`: what the file would get later than the bound
// allows is left out, from the first picture on (a child slow to start is as far behind as one
// slow to encode: a crash then loses what waits for it just the same).
void Recorder::leave_out_locked(Clock::time_point now) {
  if (config_.max_queued_ms <= 0) return;
  const Clock::duration bound = std::chrono::milliseconds(config_.max_queued_ms);
  // Pictures whose whole time lies further back than the bound are left out; one that began
  // earlier but still shows within it keeps only that part.
  const Clock::time_point oldest = now - bound;
  while (queue_.size() >= 2 && queue_[1].at <= oldest) drop_front_locked();
  if (!queue_.empty() && queue_.front().at < oldest) {
    queue_.front().at = oldest;
    queue_.front().until = std::max(queue_.front().until, oldest);
  }
}

bool Recorder::push(const cv::Mat& frame) {
  if (frame.empty() || failed()) return false;
  const std::size_t bytes = frame.total() * frame.elemSize();
  const std::size_t bound = std::max(config_.max_queued_bytes, 2 * std::max(bytes, frame_bytes_));
  std::unique_lock<std::mutex> lock(m_);
  if (ending_ || done_ || failed()) return false;
  // Timed under the lock: the writer closes a slot under it too, so no frame comes after a slot
  // it would have belonged to was written.
  const Clock::time_point now = Clock::now();
  last_handover_ = now;
  if (!first_handover_) first_handover_ = now;
  if (!queue_.empty() && same_picture(queue_.back().frame, frame)) {
    queue_.back().until = now;  // the same picture again: its time grows, the queue does not
  } else {
    if (!queue_.empty()) leave_out_locked(now);
    // An empty queue always takes the frame, so each recording moves on whatever the others hold.
    const bool room = queue_.empty() || queued_bytes_ + bytes <= bound;
    if (!room || (config_.budget && !config_.budget->take(bytes, queue_.empty()))) {
      // No room: the picture before it stands for this moment too.
      queue_.back().until = now;
      ++dropped_;
      return false;
    }
    queue_.push_back({frame, now, now, bytes});
    queued_bytes_ += bytes;
  }
  ++accepted_;
  lock.unlock();
  cv_.notify_all();
  return true;
}

// A picture went wholly to the child: the file is in the pipe up to `sent_until`.
void Recorder::picture_sent(Clock::time_point sent_until) {
  std::lock_guard<std::mutex> lock(m_);
  sent_until_ = sent_until;
}

void Recorder::release_queue_locked() {
  if (config_.budget)
    for (const Queued& q : queue_) config_.budget->give(q.bytes);
  queue_.clear();
  queued_bytes_ = 0;
}

void Recorder::fail(RecordFailure why, int exit_code) {
  RecordFailure expected = RecordFailure::none;
  if (!failure_.compare_exchange_strong(expected, why)) return;
  exit_code_ = exit_code;
  {
    std::lock_guard<std::mutex> lock(m_);
    release_queue_locked();
  }
  cv_.notify_all();
  // Nothing more can reach a removed file: the child is ended rather than left encoding.
  if (why == RecordFailure::folder_gone && child_) child_->kill_now();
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
// frame without an error, so the writer looks for it before each new picture.
bool Recorder::file_still_there() {
  struct stat st {};
  if (stat_path(config_.path, &st)) {
    if (file_inode_ < 0) file_inode_ = static_cast<long long>(st.st_ino);
    return static_cast<long long>(st.st_ino) == file_inode_;
  }
  if (file_inode_ >= 0) return false;
  return stat_path(folder_of(config_.path), &st);  // not created yet: the folder must still be there
}

// Hands `size` bytes to the child. False when the recording cannot go on: given up, or the
// child took nothing for the stall limit (it is killed) or cannot be written to (the failure is
// looked into).
bool Recorder::send(const void* data, std::size_t size) {
  if (given_up_) return false;
  bool stalled = false;
  std::string error;
  if (child_->write_all_within(data, size, config_.stall_ms, &stalled, &error)) return true;
  if (given_up_) return false;
  if (stalled) {
    child_->kill_now();
    child_->wait_for(kFailedChildWaitMs);
    fail(RecordFailure::encoder_stalled, child_->exit_code().value_or(-1));
  } else {
    child_->wait_for(kFailedChildWaitMs);
    fail(diagnose(), child_->exit_code().value_or(-1));
  }
  return false;
}

// Hands `frame` to the child once, for `span` slots of the file from `first_slot` on. `raw`
// holds it as the child reads it: converted at its first sending and kept for a later one (a
// picture standing longer than a fragment goes out again for each). False when the recording
// cannot go on (failed or given up).
bool Recorder::send_picture(const cv::Mat& frame, cv::Mat& raw, long long first_slot, long long span) {
  if (span <= 0 || frame.empty()) return true;
  if (given_up_ || failed()) return false;
  try {
    if (raw.empty()) {
      cv::Mat out = frame;
      if (out.channels() == 1) cv::cvtColor(out, out, cv::COLOR_GRAY2BGR);
      else if (out.channels() == 4) cv::cvtColor(out, out, cv::COLOR_BGRA2BGR);
      if (out.depth() != CV_8U) out.convertTo(out, CV_8U);
      if (out.size() != config_.size) cv::resize(out, out, config_.size);
      if (feeds_i420(config_.size)) cv::cvtColor(out, out, cv::COLOR_BGR2YUV_I420);
      else if (!out.isContinuous()) out = out.clone();
      raw = out;
    }
    if (!file_still_there()) {
      fail(RecordFailure::folder_gone);
      return false;
    }
    if (pictures_sent_ == 0) {
      const std::string header =
          feed_header(config_.size, config_.fps, feeds_i420(config_.size) ? FeedPixels::i420 : FeedPixels::bgr24);
      if (!send(header.data(), header.size())) return false;
    }
    const std::size_t bytes = raw.total() * raw.elemSize();
    const std::string head = feed_picture_head(config_.fps, first_slot, span, bytes);
    if (!send(head.data(), head.size()) || !send(raw.data, bytes)) return false;
    ++pictures_sent_;
    written_ += static_cast<int>(span);
    picture_sent(file_start_ + std::chrono::microseconds(feed_slot_time(config_.fps, first_slot + span)));
    return true;
  } catch (const std::exception&) {
    fail(RecordFailure::encoder, -1);
    return false;
  }
}

void Recorder::writer_loop() {
  RecordingSlots placer(config_.fps);
  // A picture that stands for longer than a fragment goes out for the slots closed so far, so
  // what a kill leaves in the file never lags more than a fragment behind the window.
  const long long longest = std::max(1, config_.gop);
  cv::Mat pending;      // the newest picture taken from the queue, not yet sent for all its slots
  cv::Mat pending_raw;  // it as the child reads it, once converted
  long long sent = 0;   // slots sent to the child so far
  // The pending picture for its slots given out and not yet sent.
  const auto send_pending = [&]() {
    const long long due = placer.given_out() - sent;
    if (due <= 0) return true;
    if (!send_picture(pending, pending_raw, sent, due)) return false;
    sent += due;
    return true;
  };
  for (;;) {
    Queued item;
    bool have_item = false;
    long long closed = 0;
    {
      std::unique_lock<std::mutex> lock(m_);
      for (;;) {
        if (failed() || given_up_) break;
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
          queued_bytes_ -= std::min(queued_bytes_, item.bytes);
          if (config_.budget) config_.budget->give(item.bytes);
          if (!placer.pending()) file_start_ = item.at;  // the file's first slot
          have_item = true;
          break;
        }
        if (ending_) break;
        // Nothing queued: the pending picture's slots that the clock has closed are counted now.
        closed = placer.close_by(Clock::now());
        if (closed > 0) break;
        if (const auto next = placer.next_close()) cv_.wait_until(lock, *next);
        else cv_.wait(lock);
      }
    }
    if (have_item) {
      cv_.notify_all();
      placer.take(item.at, item.until);  // the slots of the picture before it are given out
      if (!same_picture(item.frame, pending)) {
        if (!send_pending()) break;
        pending = std::move(item.frame);
        pending_raw.release();
      } else if (placer.given_out() - sent >= longest && !send_pending()) {
        break;
      }
    } else if (closed > 0) {
      if (placer.given_out() - sent >= longest && !send_pending()) break;
    } else {
      break;  // the end, a failure or given up
    }
  }
  // The end asked for: the last picture up to its last hand-over.
  if (!failed() && !given_up_) {
    placer.finish();
    send_pending();
  }
  pending.release();
  pending_raw.release();
  end_child();
}

// Closes the child's input, waits for it to finish the file (abandon() cuts the wait short),
// counts what the file holds and reports the recording over.
void Recorder::end_child() {
  {
    std::lock_guard<std::mutex> lock(m_);
    ending_ = true;
    release_queue_locked();
  }
  cv_.notify_all();
  child_->close_stdin();
  const auto deadline = Clock::now() + std::chrono::milliseconds(config_.end_wait_ms);
  while (!child_->exit_code()) {
    if (given_up_) {
      child_->kill_now();
    } else if (Clock::now() >= deadline) {
      child_->kill_now();
      if (!failed()) fail(RecordFailure::encoder_stalled, -1);
    }
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return given_up_.load(); });
  }
  const int code = child_->exit_code().value_or(-1);
  // A child that was given no picture has no file to make: how it ends says nothing.
  if (!failed() && !given_up_ && code != 0 && pictures_sent_ > 0) fail(diagnose(), code);
  Outcome o;
  o.failure = failure_.load();
  o.exit_code = exit_code_.load();
  o.dropped = dropped_.load();
  // The file itself says how many frames it holds (complete fragments only).
  o.frames = o.failure == RecordFailure::folder_gone ? 0 : std::max(0, count_fragment_frames(config_.path));
  {
    std::lock_guard<std::mutex> lock(m_);
    outcome_ = o;
    done_ = true;
  }
  cv_.notify_all();
  if (on_over_) on_over_();
}

void Recorder::end() {
  {
    std::lock_guard<std::mutex> lock(m_);
    ending_ = true;
  }
  cv_.notify_all();
}

bool Recorder::done() const {
  std::lock_guard<std::mutex> lock(m_);
  return done_;
}

bool Recorder::wait_done(int ms) {
  std::unique_lock<std::mutex> lock(m_);
  if (ms < 0) {
    cv_.wait(lock, [this] { return done_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
}

void Recorder::abandon() {
  given_up_ = true;
  {
    std::lock_guard<std::mutex> lock(m_);  // a waiter that checked the flag is waiting by now
  }
  cv_.notify_all();
  if (child_) child_->kill_now();
}

Recorder::Outcome Recorder::outcome() const {
  std::lock_guard<std::mutex> lock(m_);
  return outcome_;
}

Recorder::Outcome Recorder::finish(int wait_ms) {
  if (!writer_.joinable()) return outcome();
  end();
  if (!wait_done(wait_ms)) abandon();
  writer_.join();
  return outcome();
}

}  // namespace velm
