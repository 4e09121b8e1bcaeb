/*
 * Checks the helpers that name recording and snapshot files, pick a path that no existing file
 * takes, and choose a recording's frame rate from an integer argument, each against fixed expected
 * values.
 */
#include "outputs/recording_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace velm {
namespace {

TEST(RecordingFiles, Names) {
  // 89 ms is written as 089000 microseconds in the snapshot name, and a second argument gives
  // those six digits directly.
  const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
  EXPECT_EQ(recording_file_name(when), "rec_20260304_050607.mp4");
  EXPECT_EQ(snapshot_file_name(when), "frame_20260304_050607_089000.png");
  EXPECT_EQ(snapshot_file_name(when, 123456), "frame_20260304_050607_123456.png");
  // The 22 characters are 8 of date, 6 of time, 6 of microseconds and two underscores; 4 is
  // ".png".
  EXPECT_EQ(snapshot_file_name(when).size(), QString("frame_").size() + 22 + 4);
}

TEST(RecordingFiles, SameSecondGetsAFreeName) {
  QTemporaryDir dir;
  const QString first = free_file_path(dir.path(), "rec_20260304_050607.mp4");
  EXPECT_EQ(first, dir.filePath("rec_20260304_050607.mp4"));
  QFile(first).open(QIODevice::WriteOnly);
  // With the plain name taken, a "_2" suffix is added before the extension, and "_3" once that
  // exists too.
  const QString second = free_file_path(dir.path(), "rec_20260304_050607.mp4");
  EXPECT_EQ(second, dir.filePath("rec_20260304_050607_2.mp4"));
  QFile(second).open(QIODevice::WriteOnly);
  EXPECT_EQ(free_file_path(dir.path(), "rec_20260304_050607.mp4"), dir.filePath("rec_20260304_050607_3.mp4"));
}

TEST(RecordingFiles, FrameRateTable) {
  // In these cases 0 or 1 expects 30, 2 to 10 expect 5, and 31, 50 and 60 expect half their value.
  const std::pair<int, double> cases[] = {{0, 30.0}, {1, 30.0}, {2, 5.0}, {8, 5.0}, {10, 5.0},
                                          {31, 15.5}, {50, 25.0}, {60, 30.0}};
  for (auto [n, fps] : cases) EXPECT_DOUBLE_EQ(recording_fps(n), fps) << n;
}

}  // namespace
}  // namespace velm
