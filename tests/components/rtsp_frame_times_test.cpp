// The times the RTSP server stamps its frames with: on the grid of the stream's rate, one frame
// to a slot, each within half a slot of its own time; and a real player reading a minute of the
// stream sees its frame times only ever increase.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <chrono>
#include <iostream>
#include <random>

#include "components/rtsp_server/gst_rtsp_server.h"
#include "streaming/stream_window.h"
#include "support/env.h"
#include "support/rtsp_clients.h"

namespace velm {
namespace {

using rtsp::FrameClock;

constexpr std::uint64_t kMs = 1000000;

// Frames arriving as the window hands them over: a steady pace with jitter, and bursts where
// it catches up (two frames a millisecond apart).
std::vector<std::uint64_t> arrivals(int per_second, int jitter_ms, bool bursts, int seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> jitter(-jitter_ms, jitter_ms);
  std::vector<std::uint64_t> v;
  std::uint64_t t = 1000 * kMs;
  for (int i = 0; i < per_second * seconds; ++i) {
    t += std::uint64_t(std::max(1, 1000 / per_second + jitter(rng))) * kMs;
    v.push_back(t);
    if (bursts && i % 7 == 3) v.push_back(t + kMs);
  }
  return v;
}

TEST(RtspFrameTimes, OneFrameToASlotOfTheStreamsRateNearItsOwnTime) {
  struct Case {
    const char* what;
    int per_second, jitter_ms;
    bool bursts;
    double least_rate;  // frames a second the stream must still carry
  };
  const Case cases[] = {
      {"30 a second", 30, 0, false, 19.5},        {"30 a second with jitter", 30, 12, false, 19.0},
      {"25 a second with bursts", 25, 8, true, 19.0}, {"60 a second", 60, 3, false, 19.5},
      {"15 a second", 15, 5, false, 14.5},        {"20 a second with jitter", 20, 10, true, 17.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FrameClock clock(20);
    const std::uint64_t interval = clock.interval();
    ASSERT_EQ(interval, 50 * kMs);
    std::optional<std::uint64_t> first, last;
    int kept = 0;
    const std::vector<std::uint64_t> in = arrivals(k.per_second, k.jitter_ms, k.bursts, 10, 7);
    for (const std::uint64_t raw : in) {
      const std::optional<std::uint64_t> t = clock.stamp(raw);
      if (!t) continue;
      ++kept;
      EXPECT_GE(*t + interval / 2, raw);
      EXPECT_LE(*t, raw + interval / 2);
      if (!first) first = t;
      EXPECT_EQ((*t - *first) % interval, 0u);
      if (last) {
        EXPECT_GT(*t, *last);
      }
      last = t;
    }
    const double seconds = double(in.back() - in.front()) / 1e9;
    EXPECT_GE(kept / seconds, k.least_rate);
    EXPECT_LE(kept / seconds, 20.5);
  }
}

// A frame taken while the media's clock stood still lies before the last one: it is left out,
// and the frames after it go on from the next slot.
TEST(RtspFrameTimes, FrameFromBeforeTheLastIsLeftOut) {
  FrameClock clock(20);
  std::uint64_t last = 0;
  for (int i = 0; i < 100; ++i) last = clock.stamp(std::uint64_t(600 + 50 * i) * kMs).value_or(last);
  EXPECT_EQ(last, std::uint64_t(600 + 50 * 99) * kMs);
  EXPECT_FALSE(clock.stamp(last - 300 * kMs).has_value());
  EXPECT_FALSE(clock.stamp(last).has_value());
  EXPECT_EQ(clock.stamp(last + 40 * kMs), last + 50 * kMs);
}

// ffmpeg decodes a minute of the stream while the window hands frames over at 30 a second with
// jitter and bursts (the stream says 20): it reports no frame whose time does not increase, and
// the packets' own times increase too.
TEST(RtspFrameTimes, MinuteOfPlayingNeverRepeatsATime) {
  const int port = testing::free_loopback_port();
  rtsp::GstRtspServer server(rtsp::ListenConfig{"127.0.0.1", port, "/live"});
  server.start(outside::RtspStartOptions{});
  std::atomic<bool> quit{false};
  std::thread hand_over([&] {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jitter(-12, 12);
    for (int i = 0; !quit; ++i) {
      server.push_frame(testing::moving_picture(320, 240, i));
      if (i % 7 == 3) server.push_frame(testing::moving_picture(320, 240, ++i));  // caught up: two at once
      std::this_thread::sleep_for(std::chrono::milliseconds(33 + jitter(rng)));
    }
  });
  testing::ClientProcess decoder("ffmpeg", {"-hide_banner", "-nostats", "-loglevel", "warning", "-rtsp_transport",
                                            "tcp", "-i", testing::rtsp_url(port), "-t", "60", "-an", "-f", "null", "-"});
  testing::ClientProcess packets(
      "ffprobe", {"-v", "error", "-rtsp_transport", "udp", "-read_intervals", "%+60", "-select_streams", "v:0",
                  "-show_entries", "packet=dts,dts_time", "-of", "csv=p=0", testing::rtsp_url(port)});
  const QByteArray times = packets.finish(90000);
  decoder.finish(20000);
  quit = true;
  hand_over.join();
  const QString warnings = decoder.errors();
  const int repeats = int(warnings.count(QRegularExpression("non monotonically increasing dts")));
  std::vector<long long> dts;
  double first_s = -1, last_s = -1;
  for (const QByteArray& line : times.split('\n')) {
    const QList<QByteArray> fields = line.trimmed().split(',');
    bool ok = false, ok_s = false;
    const long long v = fields.value(0).toLongLong(&ok);
    const double s = fields.value(1).toDouble(&ok_s);
    if (!ok || !ok_s) continue;
    dts.push_back(v);
    if (first_s < 0) first_s = s;
    last_s = s;
  }
  int not_increasing = 0;
  for (size_t i = 1; i < dts.size(); ++i) not_increasing += dts[i] <= dts[i - 1] ? 1 : 0;
  std::cout << "  decoder: " << repeats << " repeated times; " << dts.size() << " packets read over UDP over "
            << last_s - first_s << " s of the stream, " << not_increasing << " not after the one before" << std::endl;
  EXPECT_EQ(repeats, 0) << warnings.left(2000).toStdString();
  // The whole minute was read, and a good part of its frames: how many the window hands over
  // in a minute is a loaded machine's doing (at most 20 a second are kept).
  EXPECT_GE(last_s - first_s, 55.0);
  EXPECT_GE(dts.size(), 60u * 5u);
  EXPECT_EQ(not_increasing, 0);
}

}  // namespace
}  // namespace velm
