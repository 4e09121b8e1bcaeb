#pragma once
// Which frame each frame of a recording's file shows. The file runs at a rate fixed when it opens;
// its frame k (a slot) stands for the moment k / rate after the first frame was handed over. A
// handed-over frame belongs to the slot nearest its hand-over time; a slot shows the latest frame
// that belongs to it or, when none does, the frame shown before it. So the file lasts from the
// first hand-over to the last whatever rate the frames came at and however late the encoder reads
// them: a burst keeps the latest frame of each slot, a gap repeats the picture before it.
//
// The writer feeds the frames in hand-over order and is told, each time, how many slots the frame
// before stands for (it sends that frame once, lasting those slots: recording_feed.h).
#include <chrono>
#include <optional>

namespace velm {

class RecordingSlots final {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecordingSlots(double fps);

  // A frame handed over at `at` (and handed over again, unchanged, up to `until`) becomes the
  // pending frame. Gives how many slots of the frame pending before it are over and not given out
  // yet: 0 when the new frame replaces it in the same slot, or when they were given out already.
  long long take(Clock::time_point at, Clock::time_point until);
  long long take(Clock::time_point at) { return take(at, at); }
  // Slots of the pending frame that no later hand-over can change any more by `now` (never past
  // its last hand-over): how many more slots it is known to stand for.
  long long close_by(Clock::time_point now);
  // When the next slot of the pending frame can be closed by the clock; none when it has none left
  // before its last hand-over.
  std::optional<Clock::time_point> next_close() const;
  // The end of the recording: how many slots of the pending frame, up to its last hand-over, are
  // still to be given out. Nothing is pending afterwards.
  long long finish();

  bool pending() const { return pending_; }
  long long given_out() const { return next_; }  // slots given out so far

 private:
  long long slot_of(Clock::time_point at) const;

  const double fps_;
  std::optional<Clock::time_point> start_;  // the first hand-over: slot 0
  long long next_ = 0;                      // the next slot to be given out
  bool pending_ = false;
  long long pending_last_ = 0;              // the last slot the pending frame must show in
};

}  // namespace velm
