// Which frame each frame of a recording's file shows, from the hand-over times alone: a burst keeps
// the latest frame of a slot, a gap repeats the picture before it, and the file runs from the
// first hand-over to the last whenever the writer gets to the frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outputs/recording_slots.h"

namespace velm {
namespace {

using Clock = RecordingSlots::Clock;
using std::chrono::microseconds;

Clock::time_point at_ms(double ms) { return Clock::time_point(microseconds(static_cast<long long>(ms * 1000))); }

struct HandOver {
  double at_ms;
  double until_ms = -1;  // handed over again unchanged up to then (-1: only once)
};

// The frame (by its place among the hand-overs) of every slot of the file, as a writer that takes
// the frames one after the other and ends the recording writes them.
std::vector<int> file_of(double fps, const std::vector<HandOver>& handed) {
  RecordingSlots slots(fps);
  std::vector<int> file;
  int pending = -1;
  for (int i = 0; i < static_cast<int>(handed.size()); ++i) {
    const HandOver& h = handed[i];
    const long long due = slots.take(at_ms(h.at_ms), at_ms(h.until_ms < 0 ? h.at_ms : h.until_ms));
    file.insert(file.end(), static_cast<std::size_t>(due), pending);
    pending = i;
  }
  file.insert(file.end(), static_cast<std::size_t>(slots.finish()), pending);
  EXPECT_EQ(slots.given_out(), static_cast<long long>(file.size()));
  return file;
}

TEST(RecordingSlots, EachSlotShowsTheLatestFrameHandedOverByItsTime) {
  const struct {
    std::string name;
    double fps;
    std::vector<HandOver> handed;
    std::vector<int> file;
  } cases[] = {
      {"one frame", 10, {{5}}, {0}},
      {"frames at the file's rate", 10, {{0}, {100}, {200}, {300}}, {0, 1, 2, 3}},
      {"a burst keeps the latest of each slot", 10, {{0}, {10}, {20}, {130}, {140}}, {2, 4}},
      {"a gap repeats the picture before it", 10, {{0}, {420}}, {0, 0, 0, 0, 1}},
      {"a frame goes to the nearest slot", 10, {{0}, {149}, {151}}, {0, 1, 2}},
      {"frames twice as fast as the file", 10, {{0}, {40}, {90}, {140}, {190}, {240}, {290}}, {1, 3, 5, 6}},
      {"frames half as fast as the file", 10, {{0}, {200}, {400}}, {0, 0, 1, 1, 2}},
      {"a picture handed over again keeps showing until then", 10, {{0, 300}}, {0, 0, 0, 0}},
      {"a repeat ends where the next frame begins", 10, {{0, 190}, {210}}, {0, 0, 1}},
      // 1 s is 15.5 slots (exactly, in binary too): the second frame takes slot 16.
      {"a fractional rate", 15.5, {{0}, {1000}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_of(c.fps, c.handed), c.file);
  }
}

// However long the recording and whatever the hand-overs' rhythm, the file holds one frame for
// each slot from the first hand-over to the last: it lasts as long as the recording did.
TEST(RecordingSlots, TheFileSpansTheFirstHandOverToTheLast) {
  const double fps = 24;  // slots of 41.67 ms: no hand-over falls on a slot's half-way point
  std::vector<HandOver> handed;
  double t = 1000;
  for (int i = 0; i < 400; ++i) {
    handed.push_back({t});
    t += (i % 7 == 0) ? 250 : (i % 3 == 0 ? 3 : 37);  // stalls, bursts and a steady beat in turn
  }
  const double span_s = (handed.back().at_ms - handed.front().at_ms) / 1000;
  const std::vector<int> file = file_of(fps, handed);
  EXPECT_EQ(static_cast<long long>(file.size()), std::llround(span_s * fps) + 1);
  // The pictures keep their order, and the last one handed over ends the file.
  for (std::size_t k = 1; k < file.size(); ++k) EXPECT_GE(file[k], file[k - 1]) << k;
  EXPECT_EQ(file.back(), 399);
}

// The clock closes the slots of the pending picture as their time passes (so the encoder gets it
// without waiting for the next frame), never past its last hand-over, and a frame handed over
// after that never goes back into a slot already given out.
TEST(RecordingSlots, TheClockClosesSlotsUpToTheLastHandOver) {
  RecordingSlots slots(10);
  EXPECT_FALSE(slots.next_close().has_value());
  EXPECT_EQ(slots.take(at_ms(0)), 0);
  ASSERT_TRUE(slots.next_close().has_value());
  EXPECT_EQ(*slots.next_close() - at_ms(50), Clock::duration(1));
  EXPECT_EQ(slots.close_by(at_ms(49)), 0);
  EXPECT_EQ(slots.close_by(at_ms(51)), 1);   // slot 0 is over: frame 0 goes out
  EXPECT_EQ(slots.close_by(at_ms(900)), 0);  // nothing was handed over since: no repeats
  EXPECT_FALSE(slots.next_close().has_value());
  // A frame timed before slot 0 was closed (its hand-over raced the close) takes slot 1.
  EXPECT_EQ(slots.take(at_ms(45)), 0);
  EXPECT_EQ(slots.given_out(), 1);
  // Handed over again up to 380 ms (slot 4): the clock closes slots 1 to 4 for it, then nothing more.
  EXPECT_EQ(slots.take(at_ms(60), at_ms(380)), 0);
  EXPECT_EQ(slots.close_by(at_ms(340)), 2);  // slots 1 and 2
  EXPECT_EQ(slots.close_by(at_ms(2000)), 2);  // slots 3 and 4
  EXPECT_EQ(slots.given_out(), 5);
  EXPECT_EQ(slots.take(at_ms(700)), 2);  // slots 5 and 6 repeat it; the new frame has slot 7
  EXPECT_EQ(slots.finish(), 1);
  EXPECT_EQ(slots.given_out(), 8);
  EXPECT_FALSE(slots.pending());
}

}  // namespace
}  // namespace velm
