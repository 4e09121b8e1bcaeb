#pragma once
// The MP4 recorder: an ffmpeg child encodes MPEG-4 part 2 ("mp4v") into a fragmented MP4, fed raw
// BGR frames over its standard input by a writer thread. Every completed fragment is playable on
// its own, so whatever ends the window (a crash, a kill, a full disk) leaves a file that plays up
// to the last fragment; the child sits in its own process group and, when the window dies, reads
// the end of its input and finishes the file by itself.
//
// The file keeps to the clock: the child stamps every frame with the moment it reads it and holds
// the file's rate by repeating or dropping frames (ffmpeg_clock.h, as the RTMP push does), and the
// writer hands frames to it at the spacing they were handed over at. So a file lasts as long as
// its frames took to come, whatever rate the window handed them out at.
//
// The GUI thread only hands frame references over (push); resizing, conversion and the pipe
// writes happen on the writer thread.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <opencv2/core.hpp>

#include "common/pipe_child.h"

namespace velm {

// Why a recording ended before it was asked to.
enum class RecordFailure {
  none,
  disk_full,     // no space left on the file's filesystem
  folder_gone,   // the save folder (or the file in it) was removed
  not_writable,  // the save folder cannot be written
  encoder,       // the ffmpeg child could not start or ended on its own
};

struct RecorderConfig {
  QString program;  // the ffmpeg executable
  QString path;     // the MP4 file
  double fps = 30.0;  // the file's rate
  cv::Size size;    // every frame is written at this size
  int gop = 15;     // frames per fragment (each fragment starts at a key frame)
  // Frames waiting for the writer may hold at most this many bytes (at least two frames), about
  // a second and a half of 1080p; a push into a full queue waits up to push_wait_ms for room (by
  // default not at all: the GUI thread never waits) and then drops the frame, which is counted.
  std::size_t max_queued_bytes = std::size_t(288) << 20;
  int push_wait_ms = 0;
};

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
    int dropped = 0; // frames the writer never took (the encoder did not keep up)
    RecordFailure failure = RecordFailure::none;
    int exit_code = 0;  // the child's exit status when failure == encoder
  };

  // Starts the child and the writer thread. `on_failure` runs once, on the writer thread, when
  // the recording fails on its own. Gives null with the reason in `why` when the folder cannot
  // be written or the child cannot start.
  static std::unique_ptr<Recorder> start(const RecorderConfig& config, std::function<void()> on_failure,
                                         RecordFailure* why);
  ~Recorder();  // finishes (see finish)
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Hands `frame` (a shared reference, never written to) to the writer, timed now. False when it
  // was not taken: the recording has failed, or the queue stayed full. Any thread; meant for the
  // GUI one.
  bool push(const cv::Mat& frame);
  bool failed() const { return failure_.load() != RecordFailure::none; }
  int accepted() const { return accepted_.load(); }
  int written() const { return written_.load(); }  // handed-over frames the child has taken so far
  const QString& path() const { return config_.path; }
  pid_t child_pid() const;

  // Writes what is queued (keeping its spacing), closes the child's input and waits up to
  // `wait_ms` for it to finish the file (then kills it). Counts the frames in the file. Idempotent.
  Outcome finish(int wait_ms = 20000);

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    cv::Mat frame;
    Clock::time_point at;  // when it was handed over
  };

  explicit Recorder(const RecorderConfig& config);
  void writer_loop();
  bool wait_until_due(Clock::time_point due);
  void fail(RecordFailure why, int exit_code = 0);
  RecordFailure diagnose() const;
  bool file_still_there();

  const RecorderConfig config_;
  const std::size_t frame_bytes_;
  std::function<void()> on_failure_;
  PipeChildPtr child_;
  std::thread writer_;

  std::mutex m_;
  std::condition_variable cv_;  // writer waits for frames and their turn, push waits for room
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  bool ending_ = false;
  bool given_up_ = false;  // the finish stopped waiting for the writer

  std::atomic<RecordFailure> failure_{RecordFailure::none};
  std::atomic<int> exit_code_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> dropped_{0};
  std::atomic<bool> writer_done_{false};
  std::atomic<int> written_{0};  // frames the child has taken
  bool finished_ = false;
  Outcome outcome_;
  long long file_inode_ = -1;  // writer thread only
};

}  // namespace velm
