// The face snapshot strip: one thumbnail per request, taken from the next offered frame.
#include <QIcon>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "face_panels/face_panels.h"
#include "face_panels/face_snapshots.h"
#include "face_panels/panel_test_util.h"

namespace velm {
namespace {

using testing::Page;
using testing::role;

struct Strip {
  // The settings path points at a file that does not exist inside the temporary folder. role then
  // finds each strip widget by its role name.
  Strip() : h(_panel_swapper({"CPU"}, tmp.filePath("absent"))), page(h.page) {
    list = role<QListWidget>(h.page, "face_list");
    add = role<QPushButton>(h.page, "add_face_btn");
    rem = role<QPushButton>(h.page, "rem_face_btn");
    clr = role<QPushButton>(h.page, "clr_face_btn");
  }
  // tmp is declared before h, so it is built first. That matters because h's initializer calls
  // tmp.filePath.
  QTemporaryDir tmp;
  SwapperPanelHandles h;
  Page page;
  QListWidget* list;
  QPushButton *add, *rem, *clr;
};

// The default colour is BGR (0,0,255), which is red.
cv::Mat frame(int w, int h, cv::Scalar bgr = cv::Scalar(0, 0, 255)) { return cv::Mat(h, w, CV_8UC3, bgr); }

QSize icon_size(QListWidgetItem* it) {
  const QList<QSize> sizes = it->icon().availableSizes();
  // Returns the icon's first available size, or an invalid QSize when the icon holds none.
  return sizes.isEmpty() ? QSize() : sizes.first();
}

TEST(FaceSnapshots, StripLooksAsBuilt) {
  Strip s;
  ASSERT_TRUE(s.list && s.add && s.rem && s.clr);
  EXPECT_EQ(s.list->viewMode(), QListView::IconMode);
  EXPECT_EQ(s.list->iconSize(), QSize(52, 52));
  EXPECT_EQ(s.list->maximumHeight(), 76);
  EXPECT_EQ(s.add->text(), "⊕");
  EXPECT_EQ(s.rem->text(), "⊖");
  EXPECT_EQ(s.clr->text(), "🗑");
  EXPECT_EQ(s.add->maximumSize(), QSize(24, 24));
}

TEST(FaceSnapshots, NothingWithoutARequest) {
  Strip s;
  // Twenty frames with no pending request add nothing.
  for (int i = 0; i < 20; ++i) s.h.set_face_snap(frame(64, 48));
  EXPECT_EQ(s.list->count(), 0);
}

TEST(FaceSnapshots, OneRequestTakesExactlyTheNextFrame) {
  Strip s;
  // Three clicks before any frame still give one thumbnail. The second frame after them is not
  // taken either.
  s.add->click();
  s.add->click();
  s.add->click();
  s.h.set_face_snap(frame(1280, 720, cv::Scalar(255, 0, 0)));  // blue
  s.h.set_face_snap(frame(1280, 720, cv::Scalar(0, 255, 0)));
  ASSERT_EQ(s.list->count(), 1);
  QListWidgetItem* it = s.list->item(0);
  EXPECT_EQ(it->text(), "");
  // The longer side is scaled to 52: 720×52/1280 = 29.25, so the thumbnail is 52x29.
  EXPECT_EQ(icon_size(it), QSize(52, 29));
  const QImage img = it->icon().pixmap(QSize(52, 29)).toImage();
  // The centre pixel must keep the blue of the BGR frame, so channel order is converted, not
  // copied as is.
  const QColor c = img.pixelColor(26, 14);
  EXPECT_EQ(c.blue(), 255);  // B of BGR stays blue
  EXPECT_EQ(c.red(), 0);
  EXPECT_EQ(c.green(), 0);
}

TEST(FaceSnapshots, ThumbnailKeepsTheAspect) {
  struct Case {
    int w, h;
    QSize want;
  } cases[] = {{1280, 720, {52, 29}}, {720, 1280, {29, 52}}, {40, 40, {52, 52}}, {10, 5, {52, 26}}};
  for (const Case& c : cases) EXPECT_EQ(face_thumbnail(frame(c.w, c.h)).size(), c.want) << c.w << "x" << c.h;
  // A frame that is a view into a larger image (not contiguous) converts as well.
  cv::Mat big = frame(200, 100);
  // The 200x100 red frame has its left 50 columns made green. The 100x100 crop is then half green
  // and half red, and x=5 and x=46 fall on either side of the line.
  big(cv::Rect(0, 0, 50, 100)).setTo(cv::Scalar(0, 255, 0));
  const QImage img = face_thumbnail(big(cv::Rect(0, 0, 100, 100))).toImage();
  EXPECT_EQ(img.size(), QSize(52, 52));
  EXPECT_EQ(img.pixelColor(5, 26).green(), 255);
  EXPECT_EQ(img.pixelColor(46, 26).red(), 255);
}

TEST(FaceSnapshots, FailedConversionConsumesTheRequest) {
  Strip s;
  s.add->click();
  // An empty frame uses up the one request, so the good frame after it is not taken.
  s.h.set_face_snap(cv::Mat());  // nothing to convert
  s.h.set_face_snap(frame(64, 48));
  EXPECT_EQ(s.list->count(), 0);
  s.add->click();
  // A single-channel frame also fails to convert and uses up the request.
  s.h.set_face_snap(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)));
  EXPECT_EQ(s.list->count(), 0);
}

TEST(FaceSnapshots, RemoveSelectedAndClear) {
  Strip s;
  for (int i = 0; i < 3; ++i) {
    s.add->click();
    s.h.set_face_snap(frame(64 + i, 48));
  }
  ASSERT_EQ(s.list->count(), 3);
  s.list->clearSelection();
  // Remove with nothing selected leaves all three items.
  s.rem->click();  // nothing selected: nothing removed
  EXPECT_EQ(s.list->count(), 3);
  QListWidgetItem* middle = s.list->item(1);
  QListWidgetItem* last = s.list->item(2);
  middle->setSelected(true);
  s.rem->click();
  ASSERT_EQ(s.list->count(), 2);
  // Removing the middle item moves the last one into index 1 as the same object.
  EXPECT_EQ(s.list->item(1), last);
  s.clr->click();
  EXPECT_EQ(s.list->count(), 0);
  // Clearing an empty strip is harmless, and adding works again afterwards.
  s.clr->click();
  EXPECT_EQ(s.list->count(), 0);
  s.add->click();
  s.h.set_face_snap(frame(64, 48));
  EXPECT_EQ(s.list->count(), 1);
}

TEST(FaceSnapshots, HookOutlivingItsPanelDoesNothing) {
  std::function<void(const cv::Mat&)> hook;
  {
    Strip s;
    s.add->click();
    // The hook is copied out, so it outlives the strip that made it.
    hook = s.h.set_face_snap;
  }
  hook(frame(64, 48));  // the strip is gone: dropped, no crash
  SUCCEED();
}

}  // namespace
}  // namespace velm
