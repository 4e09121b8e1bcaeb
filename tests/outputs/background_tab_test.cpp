/*
 * Drives the background tab built by _build_bg_tab and checks it through its handles. The Tab
 * fixture builds a page around its own picture reader and finds the controls by widget type. Each
 * test changes a control and reads the result back through get_bg_settings or the label's pixmap.
 * Picture choice goes through queued dialog answers and then the reader, which loads off the GUI
 * thread, so those tests wait for the reader to answer before looking at the label.
 */
#include "outputs/background_tab.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <opencv2/imgcodecs.hpp>

#include "app/picture_loader.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "support/env.h"

namespace velm {
namespace {

// Members are built in declaration order, and the order is needed: reader comes before h because h
// is built from it, and h comes before page because page takes ownership of h.page so the widgets
// are deleted with the fixture.
struct Tab {
  // The tab's picture reader (the window hands it its own).
  PictureLoaderPtr reader{PictureLoader::start_new()};
  BackgroundTabHandles h;
  std::unique_ptr<QWidget> page;
  QList<QRadioButton*> radios;
  QDoubleSpinBox* prec = nullptr;
  QCheckBox* prev = nullptr;
  QPushButton* browse = nullptr;
  QLabel* label = nullptr;

  Tab() : h(_build_bg_tab(reader.get())), page(h.page) {
    radios = page->findChildren<QRadioButton*>();
    prec = page->findChild<QDoubleSpinBox*>();
    prev = page->findChild<QCheckBox*>();
    browse = page->findChild<QPushButton*>();
    // The thumbnail label is the one 110 high, or with that minimum height; if several match, the
    // last wins, and if none match it stays null, which FreshTabDefaults checks.
    for (QLabel* l : page->findChildren<QLabel*>())
      if (l->height() == 110 || l->minimumHeight() == 110) label = l;
  }
};

// The pixmap is taken by value; it is null while nothing has been shown.
QPixmap shown(const QLabel* l) { return l->pixmap(Qt::ReturnByValue); }

// Writes a solid green picture of w by h; a failed write is reported, but the path is still
// returned.
QString write_picture(const QTemporaryDir& dir, const char* name, int w, int h) {
  const QString path = dir.filePath(name);
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(0, 200, 0));
  EXPECT_TRUE(cv::imwrite(path.toStdString(), m));
  return path;
}

TEST(BackgroundTab, FreshTabDefaults) {
  Tab tab;
  const BackgroundSettings s = tab.h.get_bg_settings();
  EXPECT_EQ(s.mode, "none");
  ASSERT_TRUE(s.precision.has_value());
  EXPECT_DOUBLE_EQ(*s.precision, 0.25);
  EXPECT_EQ(s.preview, false);
  EXPECT_FALSE(s.bg_path.has_value());
  ASSERT_NE(tab.label, nullptr);
  EXPECT_EQ(tab.label->text(), t("bg_no_image"));
  EXPECT_EQ(tab.browse->objectName(), "abtn");
}

TEST(BackgroundTab, ModeFollowsTheCheckedButton) {
  Tab tab;
  ASSERT_EQ(tab.radios.size(), 3);
  const char* modes[] = {"none", "greenscreen", "ai"};
  // The order 1, 2, 0, 2 moves between every pair of modes, and after each click exactly one
  // button is checked.
  for (int i : {1, 2, 0, 2}) {
    tab.radios[i]->click();
    EXPECT_EQ(tab.h.get_bg_settings().mode, modes[i]);
    int checked = 0;
    for (QRadioButton* r : tab.radios) checked += r->isChecked();
    EXPECT_EQ(checked, 1);
  }
  // No button checked at all counts as "none".
  QButtonGroup* g = tab.radios[0]->group();
  // Exclusivity is turned off so every button can be unchecked, which leaves checkedId at -1.
  g->setExclusive(false);
  for (QRadioButton* r : tab.radios) r->setChecked(false);
  EXPECT_EQ(g->checkedId(), -1);
  EXPECT_EQ(tab.h.get_bg_settings().mode, "none");
}

TEST(BackgroundTab, ModeForId) {
  const std::pair<int, const char*> cases[] = {{-1, "none"}, {0, "none"}, {1, "greenscreen"}, {2, "ai"}};
  for (const auto& [id, mode] : cases) EXPECT_EQ(bg_mode_for_id(id), mode) << id;
}

TEST(BackgroundTab, PrecisionAndPreviewSwitch) {
  Tab tab;
  struct Case {
    double set;
    double got;
  } cases[] = {{2.0, 1.0}, {0.0, 0.05}, {0.333, 0.33}, {0.7, 0.7}};
  for (const Case& c : cases) {
    tab.prec->setValue(c.set);
    EXPECT_DOUBLE_EQ(tab.h.get_bg_settings().precision.value_or(-1), c.got) << c.set;
  }
  tab.prec->setValue(0.25);
  tab.prec->stepBy(1);
  EXPECT_DOUBLE_EQ(tab.h.get_bg_settings().precision.value_or(-1), 0.3);
  EXPECT_EQ(tab.prec->textFromValue(tab.prec->value()), "0.30");
  tab.prev->setChecked(true);
  EXPECT_EQ(tab.h.get_bg_settings().preview, true);
}

TEST(BackgroundTab, PictureChoice) {
  Tab tab;
  QTemporaryDir dir;
  ScopedRecordingDialogs dlg;
  // With no width, the thumbnail is scaled into 200 by 110: the 300 by 100 picture becomes 200
  // wide and about 67 high.
  tab.label->resize(0, 110);

  // A readable picture: stored and shown, scaled into 200 x 110 when the label has no width.
  const QString pic = write_picture(dir, "bg.png", 300, 100);
  dlg->queue_answer(pic);
  QTest::mouseClick(tab.browse, Qt::LeftButton);
  // The picture is read off the GUI thread and shown when it is there.
  ASSERT_TRUE(testing::wait_until([&] { return !shown(tab.label).isNull(); }));
  ASSERT_EQ(dlg->entries().size(), 1u);
  EXPECT_EQ(dlg->entries()[0].kind, "open_file");
  EXPECT_EQ(dlg->entries()[0].title, "选择背景图片");
  EXPECT_EQ(dlg->entries()[0].text, "图片文件 (*.jpg *.jpeg *.png *.bmp *.webp)");
  EXPECT_EQ(tab.h.get_bg_settings().bg_path, pic);
  ASSERT_FALSE(shown(tab.label).isNull());
  EXPECT_EQ(shown(tab.label).width(), 200);
  EXPECT_LT(shown(tab.label).height(), 110);
  const qint64 key = shown(tab.label).cacheKey();

  // Cancelling keeps path and thumbnail.
  QTest::mouseClick(tab.browse, Qt::LeftButton);
  EXPECT_EQ(tab.h.get_bg_settings().bg_path, pic);
  EXPECT_EQ(shown(tab.label).cacheKey(), key);

  // An unreadable file is stored all the same; the label stays as it was.
  const QString bad = dir.filePath("not-a-picture.png");
  QFile f(bad);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("no picture here");
  f.close();
  // The reader's answer count is taken before the click so the wait below knows the bad file has
  // been tried before the label is checked.
  const long long answered = tab.reader->answered();
  dlg->queue_answer(bad);
  QTest::mouseClick(tab.browse, Qt::LeftButton);
  EXPECT_EQ(tab.h.get_bg_settings().bg_path, bad);
  ASSERT_TRUE(testing::wait_until([&] { return tab.reader->answered() > answered; }));
  EXPECT_EQ(shown(tab.label).cacheKey(), key);
}

TEST(BackgroundTab, UnreadablePictureLeavesInitialText) {
  Tab tab;
  QTemporaryDir dir;
  ScopedRecordingDialogs dlg;
  const QString bad = dir.filePath("missing.jpg");
  dlg->queue_answer(bad);
  QTest::mouseClick(tab.browse, Qt::LeftButton);
  EXPECT_EQ(tab.h.get_bg_settings().bg_path, bad);
  // A missing file still gets an answer from the reader, but the label keeps its initial text.
  ASSERT_TRUE(testing::wait_until([&] { return tab.reader->answered() > 0; }));
  EXPECT_EQ(tab.label->text(), t("bg_no_image"));
}

TEST(BackgroundTab, PreviewFrameScaling) {
  Tab tab;
  struct Case {
    int label_w;
    int w, h;
    int shown_w, shown_h;
  } cases[] = {
      {300, 400, 100, 300, 75},   // wider than the box: box width, less than 110 high
      {300, 100, 400, 27, 110},   // taller: 110 high
      {0, 20, 10, 200, 100},      // small and no label width: scaled up into 200 x 110
      {300, 300, 110, 300, 110},
  };
  for (const Case& c : cases) {
    tab.label->resize(c.label_w, 110);
    tab.h.set_preview_frame(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30)));
    ASSERT_FALSE(shown(tab.label).isNull());
    EXPECT_EQ(shown(tab.label).size(), QSize(c.shown_w, c.shown_h)) << c.w << "x" << c.h;
  }
}

TEST(BackgroundTab, PreviewTakesBgrBytesAsTheyAre) {
  Tab tab;
  tab.label->resize(100, 110);
  // The right half of a frame that is half blue, half red: a view with a row stride.
  cv::Mat frame(50, 100, CV_8UC3, cv::Scalar(255, 0, 0));
  frame(cv::Rect(50, 0, 50, 50)).setTo(cv::Scalar(0, 0, 255));
  const cv::Mat right = frame(cv::Rect(50, 0, 50, 50));
  // A strided view checks that rows are read with their step; the BGR red (0, 0, 255) must show as
  // QColor red, so no channel swap is lost.
  ASSERT_FALSE(right.isContinuous());
  tab.h.set_preview_frame(right);
  const QImage red = shown(tab.label).toImage();
  EXPECT_EQ(red.pixelColor(red.width() / 2, red.height() / 2), QColor(255, 0, 0));
  tab.h.set_preview_frame(frame(cv::Rect(0, 0, 50, 50)));
  const QImage blue = shown(tab.label).toImage();
  EXPECT_EQ(blue.pixelColor(blue.width() / 2, blue.height() / 2), QColor(0, 0, 255));
}

TEST(BackgroundTab, PreviewNeverFailsAndKeepsLabelOnBadFrames) {
  Tab tab;
  tab.label->resize(100, 110);
  tab.h.set_preview_frame(cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
  const qint64 key = shown(tab.label).cacheKey();
  // An empty frame, one-channel, four-channel and float frames are each ignored; the same cache
  // key shows the earlier pixmap stayed.
  for (const cv::Mat& bad : {cv::Mat(), cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)),
                             cv::Mat(10, 10, CV_8UC4, cv::Scalar(0)), cv::Mat(10, 10, CV_32FC3)}) {
    EXPECT_NO_THROW(tab.h.set_preview_frame(bad));
    EXPECT_EQ(shown(tab.label).cacheKey(), key);
  }
}

}  // namespace
}  // namespace velm
