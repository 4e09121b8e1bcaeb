/*
 * Checks the capture openers and frame orientation from run_sources: a negative camera index
 * yields no capture, a video path must name an existing regular file, and orient_frame mirrors
 * before it turns while leaving its input untouched.
 */
#include "app/run_sources.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/run_fixtures.h"

namespace velm {
namespace {

// Writes one byte so the file is a non-empty regular file that is still no video.
void touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
}

TEST(OpenCapture, NegativeCameraIndexOpensNothing) {
  EXPECT_EQ(open_camera_capture(-1, cv::CAP_V4L2), nullptr);
  EXPECT_EQ(open_camera_capture(-5, cv::CAP_ANY), nullptr);
}

TEST(OpenCapture, VideoFileMustBeAnExistingRegularFile) {
  QTemporaryDir dir;
  const QString video = dir.path() + "/clip.mp4";
  ASSERT_TRUE(testing::write_test_video(video, 5));
  auto cap = open_video_file(video);
  ASSERT_NE(cap, nullptr);
  EXPECT_TRUE(cap->isOpened());
  EXPECT_EQ(cap->getBackendName(), "FFMPEG");
  EXPECT_EQ(int(cap->get(cv::CAP_PROP_FRAME_COUNT)), 5);

  const QString fifo = dir.path() + "/pipe.mp4";
  // A named pipe exists but is not a regular file; like an empty path, a folder and a missing
  // file, it must give no capture.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& p : {QString(), dir.path(), dir.path() + "/missing.mp4", fifo})
    EXPECT_EQ(open_video_file(p), nullptr) << p.toStdString();

  // A regular file that is no video: a capture that is not open.
  touch(dir.path() + "/bad.mp4");
  auto bad = open_video_file(dir.path() + "/bad.mp4");
  EXPECT_TRUE(bad == nullptr || !bad->isOpened());
}

TEST(OrientFrame, MirrorsFirstThenTurns) {
  // 2 x 3 image with distinct pixels: value = 10 * row + col.
  cv::Mat f(2, 3, CV_8UC3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) f.at<cv::Vec3b>(r, c) = cv::Vec3b::all(uchar(10 * r + c));
  auto px = [](const cv::Mat& m, int r, int c) { return int(m.at<cv::Vec3b>(r, c)[0]); };

  // Each case gives the expected size and the value at the top-left; mirroring and then one
  // clockwise turn puts the old bottom-right (12) there, whereas turning first would give 0, so
  // the order is pinned down, and a turn of 7 leaves the frame as it was.
  struct Case {
    bool mirror;
    int rot;
    int rows, cols;
    int top_left;
  } cases[] = {
      {false, 0, 2, 3, 0},  {true, 0, 2, 3, 2},  {false, 1, 3, 2, 10}, {false, 2, 2, 3, 12},
      {false, 3, 3, 2, 2},  {true, 2, 2, 3, 10}, {true, 1, 3, 2, 12},  {false, 7, 2, 3, 0},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(::testing::Message() << "mirror " << cs.mirror << " rot " << cs.rot);
    const cv::Mat out = orient_frame(f, cs.mirror, cs.rot);
    EXPECT_EQ(out.rows, cs.rows);
    EXPECT_EQ(out.cols, cs.cols);
    EXPECT_EQ(px(out, 0, 0), cs.top_left);
  }
  // With nothing to do, the same pixel buffer comes back rather than a copy.
  EXPECT_EQ(orient_frame(f, false, 0).data, f.data);
  EXPECT_EQ(px(f, 0, 0), 0);  // the input is never changed in place
}

}  // namespace
}  // namespace velm
