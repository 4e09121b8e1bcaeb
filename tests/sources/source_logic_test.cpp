// Widget-free rules of the source side: resolution table, drivers, image lists and texts,
// stepping, seek targets, and the folder the show-folder button opens.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "sources/source_logic.h"

namespace velm {
namespace {

// Creates or truncates the file with one byte. The ASSERT only returns from this helper, so the
// calling test goes on.
void touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write("x");
}

TEST(SourceLogic, ResolutionTableLooksUpDisplayedTexts) {
  const struct {
    const char* text;
    int w, h;
  } cases[] = {
      {"320×240", 320, 240},   {"640×480", 640, 480},     {"720×480", 720, 480},
      {"1280×720", 1280, 720}, {"1280×960", 1280, 960},   {"1366×768", 1366, 768},
      {"1920×1080", 1920, 1080},
      {"原始", 0, 0},          {"640x480", 0, 0},  // ASCII x is not the table's sign
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    // Texts not in the table give QSize(0, 0): the original-size text, the ASCII-x form and the
    // empty string all do.
    const QSize s = res_lookup(QString::fromUtf8(c.text));
    EXPECT_EQ(s, QSize(c.w, c.h)) << c.text;
  }
  // Seven table sizes but eight texts: the table's in order, then the original-size text last.
  EXPECT_EQ(RES_MAP().size(), 7u);
  const QStringList texts = camera_resolution_texts();
  ASSERT_EQ(texts.size(), 8);
  EXPECT_EQ(texts.last(), QStringLiteral("原始"));
  EXPECT_EQ(texts[1], QStringLiteral("640×480"));
}

TEST(SourceLogic, DriverListPutsV4l2FirstAndKeepsCompatibleAndGstreamer) {
  const auto& d = camera_drivers();
  ASSERT_EQ(d.size(), 3u);
  // Each entry pairs a display name with an OpenCV backend id.
  EXPECT_EQ(d[0], std::make_pair(QStringLiteral("V4L2"), int(cv::CAP_V4L2)));
  EXPECT_EQ(d[1], std::make_pair(QStringLiteral("Compatible"), int(cv::CAP_ANY)));
  EXPECT_EQ(d[2], std::make_pair(QStringLiteral("GStreamer"), int(cv::CAP_GSTREAMER)));
  EXPECT_EQ(default_camera_backend(), cv::CAP_V4L2);
}

TEST(SourceLogic, ImageSuffixRuleTakesTheTextFromTheLastDotCaseBlind) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"a.jpg", true},     {"B.PNG", true},  {"c.JpEg", true},   {"d.bmp", true},
      {"e.webp", true},    {"f.tiff", true}, {"g.gif", true},    {"c.tif", false},
      {"notes.txt", false}, {"png", false},  {"x.png.txt", false}, {"x.txt.png", true},
      {"noext", false},    {".png", false},  {"..png", false},   {".hidden.png", true},
      {"a.", false},
  };
  // ".png" and "..png" are rejected while ".hidden.png" is accepted, and "tiff" is accepted while
  // "tif" is not.
  for (const auto& c : cases) EXPECT_EQ(has_image_suffix(QString::fromUtf8(c.name)), c.ok) << c.name;
}

TEST(SourceLogic, ImageListOfAFolderHoldsItsImageFilesInCodePointOrder) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.path();
  // By code point, 'B' (0x42) sorts before 'a' (0x61), and "img10" before "img2" because '1' <
  // '2': the order is not natural.
  for (const char* n : {"B.PNG", "a.jpg", "c.tif", "notes.txt", "img10.png", "img2.png"})
    touch(dir + "/" + n);
  // A folder whose name looks like an image, and an image in a subfolder: neither is listed.
  ASSERT_TRUE(QDir(dir).mkdir("folder.png"));
  touch(dir + "/folder.png/inner.png");
  // A link to an image file counts; a dangling link does not.
  ASSERT_TRUE(QFile::link(dir + "/a.jpg", dir + "/link.jpg"));
  ASSERT_TRUE(QFile::link(dir + "/gone.jpg", dir + "/dangling.jpg"));

  const QStringList got = build_image_list(dir);
  const QStringList want = {dir + "/B.PNG", dir + "/a.jpg", dir + "/img10.png", dir + "/img2.png",
                            dir + "/link.jpg"};
  EXPECT_EQ(got, want);
}

TEST(SourceLogic, ImageListSortsByCodePointNotByUtf16Unit) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  // U+FF21 (fullwidth A) is below U+1F600; in UTF-16 units the emoji's surrogate sorts first.
  const QString fullwidth = QString(QChar(0xFF21)) + ".png";
  const QString emoji = QString::fromUcs4(U"\U0001F600") + ".png";
  // Created in the reverse of the expected order, so the result cannot just follow creation order.
  touch(tmp.path() + "/" + emoji);
  touch(tmp.path() + "/" + fullwidth);
  EXPECT_EQ(build_image_list(tmp.path()),
            (QStringList{tmp.path() + "/" + fullwidth, tmp.path() + "/" + emoji}));
  EXPECT_TRUE(codepoint_less(fullwidth, emoji));
  EXPECT_FALSE(codepoint_less(emoji, fullwidth));
}

TEST(SourceLogic, ImageListOfAnythingButAFolder) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  // Anything that is not a folder comes back as a one-entry list unchanged, even when missing.
  // Empty input gives an empty list, and a folder without images gives none.
  EXPECT_EQ(build_image_list(tmp.path() + "/missing.png"), QStringList{tmp.path() + "/missing.png"});
  EXPECT_EQ(build_image_list("just-a-name"), QStringList{"just-a-name"});
  EXPECT_TRUE(build_image_list("").isEmpty());
  touch(tmp.path() + "/notes.txt");
  EXPECT_TRUE(build_image_list(tmp.path()).isEmpty());
}

TEST(SourceLogic, ImageTextsAndStepping) {
  // The text shows the index over count minus one, e.g. 4 of 5 images gives "4/4".
  EXPECT_EQ(image_index_text(0, 5), "ImageIndex  0/4");
  EXPECT_EQ(image_index_text(4, 5), "ImageIndex  4/4");
  EXPECT_EQ(image_index_text(0, 1), "ImageIndex  0/0");
  EXPECT_EQ(image_size_text(1920, 1080), "1920*1080 px");
  EXPECT_EQ(image_size_text(0, 0), "0*0 px");
  EXPECT_EQ(path_file_name("/a/b/c.png"), "c.png");
  EXPECT_EQ(path_file_name("c.png"), "c.png");

  const struct {
    int idx, count, delta, want;
  } steps[] = {{0, 5, -1, 0}, {0, 5, 1, 1}, {4, 5, 1, 4}, {4, 5, -1, 3}, {0, 1, 1, 0}, {0, 1, -1, 0}};
  for (const auto& s : steps)
    EXPECT_EQ(step_image_index(s.idx, s.count, s.delta), s.want) << s.idx << " " << s.delta;
}

TEST(SourceLogic, SeekTargets) {
  // Backward is 30 s earlier, floored at 0 (45 gives 15). Forward adds 30 s.
  EXPECT_DOUBLE_EQ(seek_backward_target(12), 0.0);
  EXPECT_DOUBLE_EQ(seek_backward_target(30), 0.0);
  EXPECT_DOUBLE_EQ(seek_backward_target(45), 15.0);
  EXPECT_DOUBLE_EQ(seek_backward_target(0), 0.0);
  EXPECT_DOUBLE_EQ(seek_forward_target(90), 120.0);  // no bound at the end
  EXPECT_DOUBLE_EQ(seek_forward_target(0), 30.0);
}

TEST(SourceLogic, FolderToShowOpensOnlyAnExistingFolder) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString d = tmp.path();
  ASSERT_TRUE(QDir(d).mkdir("sub"));
  touch(d + "/sub/pic.png");
  const struct {
    QString typed;
    QString want;
  } cases[] = {
      {d + "/sub", d + "/sub"},
      {"  " + d + "/sub  ", d + "/sub"},
      {d + "/sub/pic.png", d + "/sub"},
      {d + "/sub/not-there.png", d + "/sub"},
      {d + "/missing/pic.png", ""},
      {"pic.png", ""},
      {"", ""},
      {"   ", ""},
      {"/pic-in-root.png", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_to_show(c.typed), c.want) << c.typed.toStdString();
}

TEST(SourceLogic, ShowFolderCommandIsXdgOpenWithOneFileUrl) {
  // Quotes and a semicolon stay inside the single URL argument, and converting the URL back
  // restores the exact path.
  const auto [program, args] = show_folder_command("/tmp/a \"b\"; rm -rf x");
  EXPECT_EQ(program, "xdg-open");
  ASSERT_EQ(args.size(), 1);
  EXPECT_TRUE(args[0].startsWith("file:///tmp/")) << args[0].toStdString();
  EXPECT_EQ(QUrl(args[0]).toLocalFile(), "/tmp/a \"b\"; rm -rf x");
}

}  // namespace
}  // namespace velm
