/*
 * Checks the bounded frame queue: three slots, non-blocking puts that refuse a frame or end marker
 * when full, first-in-first-out gets, drain making room for the end marker, and a timed get
 * feeding a reader thread until it sees the marker.
 */
#include "common/bounded_queue.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "support/env.h"

namespace velm {
namespace {

// Each frame carries its tag in the first channel of pixel (0, 0), so tag_of can check the order
// items come out.
cv::Mat frame(int tag) { return cv::Mat(2, 2, CV_8UC3, cv::Scalar(tag, 0, 0)); }
int tag_of(const QueueItem& it) { return it.frame.at<cv::Vec3b>(0, 0)[0]; }

TEST(BoundedFrameQueue, HoldsAtMostThreeAndDropsWhatFindsItFull) {
  BoundedFrameQueue q;
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_TRUE(q.try_put_frame(frame(1)));
  EXPECT_TRUE(q.try_put_frame(frame(2)));
  EXPECT_TRUE(q.try_put_frame(frame(3)));
  EXPECT_FALSE(q.try_put_frame(frame(4)));
  EXPECT_FALSE(q.try_put_end());
  EXPECT_EQ(q.size(), 3u);
  for (int want : {1, 2, 3}) {
    auto it = q.try_get();
    ASSERT_TRUE(it);
    EXPECT_FALSE(it->end);
    EXPECT_EQ(tag_of(*it), want);
  }
  EXPECT_FALSE(q.try_get());
}

TEST(BoundedFrameQueue, DrainThenEndMarkerLeavesOnlyTheMarker) {
  BoundedFrameQueue q;
  q.try_put_frame(frame(1));
  q.try_put_frame(frame(2));
  q.try_put_frame(frame(3));
  // drain reports how many items it removed, here all three, which leaves room for the end marker
  // the full queue refused earlier.
  EXPECT_EQ(q.drain(), 3u);
  EXPECT_TRUE(q.try_put_end());
  EXPECT_EQ(q.size(), 1u);
  auto it = q.try_get();
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->end);
  EXPECT_TRUE(it->frame.empty());
}

TEST(BoundedFrameQueue, WaitingGetGivesUpAfterItsTimeOrTakesWhatArrives) {
  BoundedFrameQueue q;
  QElapsedTimer t;
  t.start();
  // On an empty queue get_for returns nothing, only after waiting about its 30 ms.
  EXPECT_FALSE(q.get_for(30));
  EXPECT_GE(t.elapsed(), 25);

  std::vector<int> got;
  // The reader stops on a timeout or the end marker; the writer yields and retries whenever the
  // queue is full, so all 50 frames must arrive in order, as the final loop checks.
  std::thread reader([&] {
    while (true) {
      auto it = q.get_for(testing::kEventWaitMs);
      if (!it || it->end) break;
      got.push_back(tag_of(*it));
    }
  });
  int sent = 0;
  for (int i = 1; i <= 50; ++i) {
    while (!q.try_put_frame(frame(i))) std::this_thread::yield();
    ++sent;
  }
  while (!q.try_put_end()) std::this_thread::yield();
  reader.join();
  ASSERT_EQ(static_cast<int>(got.size()), sent);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(got[i], i + 1);
}

}  // namespace
}  // namespace velm
