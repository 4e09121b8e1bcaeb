/*
 * Tests the V4L2 camera listing helpers against fake device trees made of plain files in a
 * QTemporaryDir: the node-name parser, the capability-based listing driven by an injected query,
 * and the sysfs name reader. A ConsoleCapture in each test records what the listing prints, so
 * each failure must produce exactly the expected line and a success must print nothing. The
 * capability test swaps the device ioctl for a lambda with a fixed answer per node. The no-device
 * test keeps the default query, which fails on a regular file.
 */
#include "sources/camera_names.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>

#include "support/env.h"

namespace velm {
namespace {

// Creates the parent directories first, so a nested path such as "video0/name" can be written in
// one call. ASSERT_TRUE in a void helper only returns from the helper, so the calling test goes
// on.
void write_file(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(content);
}

TEST(CameraNames, NodeIndexOnlyForPlainVideoNames) {
  // Only "video" followed by digits without a leading zero gives an index, e.g. "video12" gives
  // 12. A bare "video", a sign, a trailing letter or another prefix gives nullopt.
  const std::map<QString, std::optional<int>> cases{
      {"video0", 0},         {"video7", 7},      {"video12", 12},     {"video", std::nullopt},
      {"video01", std::nullopt}, {"videox", std::nullopt}, {"video-1", std::nullopt},
      {"vbi0", std::nullopt},    {"media0", std::nullopt}, {"video1a", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(video_node_index(name), want) << name.toStdString();
}

TEST(CameraNames, CaptureNodesByCapabilitiesInIndexOrder) {
  QTemporaryDir dev;
  // Empty files stand in for the nodes. video10 is made between video3 and video4, and the
  // expected list still comes back in index order.
  for (const char* n : {"video0", "video1", "video2", "video3", "video10", "video4", "video5",
                        "vbi0", "media0"})
    write_file(dev.filePath(n), "");

  auto caps = [](std::uint32_t capabilities, std::uint32_t device_caps, QByteArray card) {
    V4l2Caps c;
    c.capabilities = capabilities;
    c.device_caps = device_caps;
    c.card = std::move(card);
    return c;
  };
  // V4L2_CAP_DEVICE_CAPS in the device-wide mask marks device_caps as valid, so video0 and video1
  // are judged by their own node's caps. video0 is kept, and video1, which has metadata only, is
  // dropped.
  const std::uint32_t both = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
  std::map<QString, std::optional<V4l2Caps>> answers{
      // a camera's capture node and its metadata node: the device can capture, the node cannot
      {"video0", caps(both, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, "USB Cam")},
      {"video1", caps(both, V4L2_CAP_META_CAPTURE, "USB Cam")},
      // an old driver without per-node capabilities, and an empty card name
      {"video2", caps(V4L2_CAP_VIDEO_CAPTURE, 0, "")},
      {"video3", std::nullopt},
      // a card name that is not UTF-8 keeps the default name
      {"video10", caps(V4L2_CAP_VIDEO_CAPTURE, 0, QByteArray("\xff\xfe\x41", 3))},
      // an output-only node
      {"video4", caps(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_DEVICE_CAPS, V4L2_CAP_VIDEO_OUTPUT, "Loop")},
      // a name cut by the fixed-size field in the middle of a character
      {"video5", caps(V4L2_CAP_VIDEO_CAPTURE, 0, QByteArray("Cam\xc3", 4))},
  };
  // Records every node the query is asked about, so the test can show that vbi0 and media0 are
  // never opened.
  QStringList asked;
  auto query = [&](const QString& path, QString* error) -> std::optional<V4l2Caps> {
    const QString name = QFileInfo(path).fileName();
    asked << name;
    const auto& a = answers.at(name);
    // A missing answer plays a failed open, and the error text set here must appear in the console
    // line for video3.
    if (!a) *error = QStringLiteral("Permission denied");
    return a;
  };

  testing::ConsoleCapture console;
  const CameraEntryList list = v4l2_camera_list(dev.path(), query);
  // video2's empty card stays empty, and video5's cut name loses its broken last byte. video10's
  // non-UTF-8 name takes the default "摄像头 10", and the output-only video4 is left out.
  const CameraEntryList want{{0, "USB Cam"}, {2, ""}, {5, "Cam"}, {10, "摄像头 10"}};
  EXPECT_EQ(list, want);
  EXPECT_EQ(console.lines(),
            QStringList{"[V4L2 enum] " + dev.filePath("video3") + ": Permission denied"});
  EXPECT_FALSE(asked.contains("vbi0"));
  EXPECT_FALSE(asked.contains("media0"));
}

// With the default query a regular file fails the capability ioctl. It gives no entry and exactly
// one line naming the path and VIDIOC_QUERYCAP.
TEST(CameraNames, FileThatIsNoDeviceIsSkippedWithOneLine) {
  QTemporaryDir dev;
  write_file(dev.filePath("video0"), "not a device");
  testing::ConsoleCapture console;
  EXPECT_TRUE(v4l2_camera_list(dev.path()).empty());
  const QStringList lines = console.lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("[V4L2 enum] " + dev.filePath("video0") + ": VIDIOC_QUERYCAP"))
      << lines[0].toStdString();
}

// An empty root lists nothing and prints nothing. A root that does not exist also lists nothing,
// but prints one "[V4L2 enum] " line.
TEST(CameraNames, EmptyOrMissingDeviceRoot) {
  QTemporaryDir dev;
  {
    testing::ConsoleCapture console;
    EXPECT_TRUE(v4l2_camera_list(dev.path()).empty());
    EXPECT_TRUE(console.lines().isEmpty());
  }
  {
    testing::ConsoleCapture console;
    EXPECT_TRUE(v4l2_camera_list(dev.filePath("absent")).empty());
    ASSERT_EQ(console.lines().size(), 1);
    EXPECT_TRUE(console.lines()[0].startsWith("[V4L2 enum] "));
  }
}

// Names are expected trimmed of surrounding whitespace, and a name without a final newline is read
// as is. A name file holding only a newline (video3), a directory without a name file (video4) and
// a non-video entry (vbi1) give no entry. A missing root gives an empty map with no console line.
TEST(CameraNames, SysfsNamesByNodeNumber) {
  QTemporaryDir sys;
  write_file(sys.filePath("video0/name"), "Integrated Camera: Integrated C\n");
  write_file(sys.filePath("video2/name"), "  Spaced Name \n");
  write_file(sys.filePath("video3/name"), "\n");
  QDir().mkpath(sys.filePath("video4"));
  write_file(sys.filePath("vbi1/name"), "Not a video node\n");
  write_file(sys.filePath("video11/name"), "Eleven");

  testing::ConsoleCapture console;
  const std::map<int, QString> want{
      {0, "Integrated Camera: Integrated C"}, {2, "Spaced Name"}, {11, "Eleven"}};
  EXPECT_EQ(sysfs_camera_names(sys.path()), want);
  EXPECT_TRUE(sysfs_camera_names(sys.filePath("absent")).empty());
  EXPECT_TRUE(console.lines().isEmpty());
}

}  // namespace
}  // namespace velm
