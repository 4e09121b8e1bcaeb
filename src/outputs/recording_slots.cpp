#include "outputs/recording_slots.h"

#include <algorithm>
#include <cmath>

namespace velm {

RecordingSlots::RecordingSlots(double fps) : fps_(fps > 0 ? fps : 30.0) {}

long long RecordingSlots::slot_of(Clock::time_point at) const {
  const double seconds = std::chrono::duration<double>(at - *start_).count();
  return std::max(0LL, std::llround(seconds * fps_));
}

long long RecordingSlots::take(Clock::time_point at, Clock::time_point until) {
  if (!start_) start_ = at;
  // A frame never goes back to a slot already given out (it belongs to the next one).
  const long long slot = std::max(slot_of(at), next_);
  long long due = 0;
  if (pending_ && slot > next_) {
    due = slot - next_;
    next_ = slot;
  }
  pending_ = true;
  pending_last_ = std::max(slot, slot_of(std::max(at, until)));
  return due;
}

long long RecordingSlots::close_by(Clock::time_point now) {
  if (!pending_) return 0;
  // Slot j is closed once its half-way point to the next one has passed: a later hand-over
  // belongs to slot j + 1 or after.
  const double seconds = std::chrono::duration<double>(now - *start_).count();
  const long long closed = static_cast<long long>(std::floor(seconds * fps_ - 0.5));
  const long long upto = std::min(closed, pending_last_);
  if (upto < next_) return 0;
  const long long due = upto - next_ + 1;
  next_ = upto + 1;
  return due;
}

std::optional<RecordingSlots::Clock::time_point> RecordingSlots::next_close() const {
  if (!pending_ || next_ > pending_last_) return std::nullopt;
  const auto offset = std::chrono::duration<double>((static_cast<double>(next_) + 0.5) / fps_);
  return *start_ + std::chrono::duration_cast<Clock::duration>(offset) + Clock::duration(1);
}

long long RecordingSlots::finish() {
  long long due = 0;
  if (pending_ && pending_last_ >= next_) {
    due = pending_last_ - next_ + 1;
    next_ = pending_last_ + 1;
  }
  pending_ = false;
  return due;
}

}  // namespace velm
