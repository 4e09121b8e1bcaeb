#pragma once
// The MP4 recorder: an ffmpeg child encodes MPEG-4 part 2 ("mp4v") into a fragmented MP4, fed the
// pictures over its standard input by a writer thread. Every completed fragment is playable on its
// own, so whatever ends the window (a crash, a kill, a full disk) leaves a file that plays up to
// the last fragment; the child sits in its own process group and, when the window dies, reads the
// end of its input and finishes the file by itself.
//
// The file keeps to the time of the hand-overs, not to the time the encoder reads: the writer
// places each picture in the slot of the file's rate nearest the moment it was handed over
// (recording_slots.h) and hands it to the child once, timed at that slot and lasting until the
// next picture's (recording_feed.h); the child holds the file's rate by repeating it for those
// slots. However late the encoder reads (a busy machine, a backlog), the file lasts from the
// first hand-over to the last, and a picture shown for several frames costs the pipe one.
//
// The GUI thread only hands frame references over (push) and, at the end, asks for the end
// (end) without waiting: the writer then sends what is queued as fast as the child reads it,
// waits for the child to finish the file, counts its frames and reports through `on_over`.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <opencv2/core.hpp>

#include "common/pipe_child.h"

namespace velm {

// Why a recording ended before it was asked to.
enum class RecordFailure {
  none,
  disk_full,        // no space left on the file's filesystem
  folder_gone,      // the save folder (or the file in it) was removed
  not_writable,     // the save folder cannot be written
  encoder,          // the ffmpeg child could not start or ended on its own
  encoder_stalled,  // the ffmpeg child took nothing for RecorderConfig::stall_ms
};

// Bytes of queued frames that several recordings share: the one being recorded and those still
// being finished. Any thread.
class QueueBudget final {
 public:
  explicit QueueBudget(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` when they fit (or always, with `force`); false when they do not fit.
  bool take(std::size_t bytes, bool force = false);
  void give(std::size_t bytes);
  std::size_t used() const;

 private:
  const std::size_t limit_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
};

struct RecorderConfig {
  QString program;  // the ffmpeg executable
  QString path;     // the MP4 file
  double fps = 30.0;  // the file's rate
  cv::Size size;    // every frame is written at this size
  int gop = 15;     // frames per fragment (each fragment starts at a key frame)
  // What waits for the encoder stands for at most this much of the file: a picture handed over
  // this long ago that the writer has not taken is left out (counted as dropped; the picture
  // before it stands for its time). So a slow encoder gets the newest pictures instead of falling
  // behind: a crash loses about this much plus the picture being handed to the child, and a stop
  // leaves no more than this much of the file to hand over. 0: no bound but the bytes below.
  int max_queued_ms = 500;
  // A memory guard besides: frames waiting for the writer hold at most this many bytes (at least
  // two frames); with `budget`, the frames of all recordings sharing it as well. A push that finds
  // no room never waits: its picture is not recorded (counted as dropped) and the picture before
  // it is shown for its time instead, so the file keeps its length.
  std::size_t max_queued_bytes = std::size_t(288) << 20;
  std::shared_ptr<QueueBudget> budget;
  // A child that takes nothing for this long is given up (killed): the recording fails.
  int stall_ms = 20000;
  // After its input is closed the child has this long to finish the file (then it is killed).
  int end_wait_ms = 20000;
};

// How long a closing window waits for recording files still being finished before it gives them
// up (they keep their complete fragments).
constexpr int kRecordingCloseWaitMs = 30000;

// The ffmpeg argument vector, program first.
std::vector<std::string> recorder_args(const RecorderConfig& c);

// Why `dir` cannot take a new file (absent folder, not writable, no space), or none.
RecordFailure folder_write_problem(const QString& dir);

// The number of video samples in the complete fragments of a fragmented MP4 (a fragment counts
// once its moof box and the mdat box after it are whole). -1 when the file cannot be read.
int count_fragment_frames(const QString& path);

class Recorder final {
 public:
  struct Outcome {
    int frames = 0;  // frames in the file (at the file's rate, repeats included)
    int dropped = 0; // handed-over pictures not recorded: the encoder fell behind (or the queue was full)
    RecordFailure failure = RecordFailure::none;
    int exit_code = 0;  // the child's exit status when failure == encoder
  };

  // Starts the child and the writer thread. `on_over` runs once, on the writer thread, when the
  // recording is over and its outcome known: after end() once the file is finished, or after a
  // failure once the child has ended. Gives null with the reason in `why` when the folder cannot
  // be written or the child cannot start.
  static std::unique_ptr<Recorder> start(const RecorderConfig& config, std::function<void()> on_over,
                                         RecordFailure* why);
  ~Recorder();  // finishes (see finish)
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Hands `frame` (a shared reference, never written to) to the writer, timed now. False when its
  // picture was not taken: the recording has failed or is ending, or the queue is full (then its
  // time still counts, showing the picture before it). Any thread; meant for the GUI one.
  bool push(const cv::Mat& frame);
  bool failed() const { return failure_.load() != RecordFailure::none; }
  int accepted() const { return accepted_.load(); }
  int written() const { return written_.load(); }  // frames of the file sent to the child so far, repeats included
  int queued() const;                              // handed-over frames the writer has not taken yet
  // The file's time from the first moment not yet wholly handed to the child to the latest
  // hand-over: what a crash would lose now, and what a stop leaves to hand over. Any thread.
  double behind_seconds() const;
  const QString& path() const { return config_.path; }
  pid_t child_pid() const;

  // Asks for the end without waiting: no frame is taken any more; the writer hands what is queued
  // to the child as fast as it reads, closes its input and waits for it to finish the file.
  // Idempotent.
  void end();
  // True once the recording is over and outcome() is known.
  bool done() const;
  // Waits up to `ms` milliseconds (for ever when negative) until done(); true when it is.
  bool wait_done(int ms);
  // Gives up at once: the child is killed, what is still queued is not written. The file keeps
  // its complete fragments. done() follows shortly.
  void abandon();
  // The outcome; meaningful once done().
  Outcome outcome() const;
  // end(), then waits up to `wait_ms` (for ever when negative: the child's own limits still apply)
  // and abandons the recording when it is not over by then. Counts the frames in the file.
  Outcome finish(int wait_ms = -1);

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    cv::Mat frame;
    Clock::time_point at;     // when it was handed over
    Clock::time_point until;  // the last time it (or, the queue being full, its time) was handed over again
    std::size_t bytes = 0;    // what it holds of the queue's bound
  };

  explicit Recorder(const RecorderConfig& config);
  void writer_loop();
  bool send(const void* data, std::size_t size);
  bool send_picture(const cv::Mat& frame, cv::Mat& raw, long long first_slot, long long span);
  void end_child();
  void fail(RecordFailure why, int exit_code = 0);
  void release_queue_locked();
  void leave_out_locked(Clock::time_point now);
  void drop_front_locked();
  void picture_sent(Clock::time_point sent_until);
  RecordFailure diagnose() const;
  bool file_still_there();

  const RecorderConfig config_;
  const std::size_t frame_bytes_;
  std::function<void()> on_over_;
  PipeChildPtr child_;
  std::thread writer_;

  mutable std::mutex m_;
  std::condition_variable cv_;  // the writer waits for frames, a slot's close or the end; done waiters
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::optional<Clock::time_point> first_handover_, last_handover_;
  std::optional<Clock::time_point> sent_until_;     // the file is wholly in the pipe up to this moment
  bool ending_ = false;
  bool done_ = false;
  Outcome outcome_;

  std::atomic<bool> given_up_{false};  // abandon(): write nothing more
  std::atomic<RecordFailure> failure_{RecordFailure::none};
  std::atomic<int> exit_code_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> written_{0};
  long long file_inode_ = -1;    // writer thread only
  long long pictures_sent_ = 0;  // writer thread only
  Clock::time_point file_start_; // writer thread only: the moment of the file's first slot
};

}  // namespace velm
