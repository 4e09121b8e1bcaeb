// The video transport and the camera-properties button on a real video file written by OpenCV,
// and image stepping over a folder of real pictures.
#include <QDir>
#include <QFile>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/halvane.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "sources/source_handover.h"
#include "sources/source_logic.h"
#include "sources/source_panel.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::WindowEnv;

constexpr int kFrames = 100;
constexpr int kBits = 7;

// A window with a real source panel handed over to it (no grabber, no scan, no targets).
struct WiredWindow {
  WiredWindow() {
    SourcePanelHooks hooks;
    hooks.grabber_available = [] { return false; };
    h = _panel_source(hooks, &x);
    h.page->setParent(w.get());
    hand_over_source_panel(*w, h);
  }
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  SourcePanelHandles h;
  SourcePanelWidgets x;
};

// Frame i carries i as seven black or white stripes, which survive compression.
cv::Mat numbered_frame(int i) {
  cv::Mat f(48, 8 * kBits, CV_8UC3, cv::Scalar::all(0));
  for (int b = 0; b < kBits; ++b)
    if (i & (1 << b)) f(cv::Rect(8 * b, 0, 8, 48)).setTo(cv::Scalar::all(255));
  return f;
}

int frame_number(const cv::Mat& f) {
  int n = 0;
  for (int b = 0; b < kBits; ++b)
    if (cv::mean(f(cv::Rect(8 * b + 2, 4, 4, 40)))[0] > 128) n |= 1 << b;
  return n;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    video_ = tmp_.path() + "/numbered.mp4";
    cv::VideoWriter wr(video_.toStdString(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25,
                       cv::Size(8 * kBits, 48));
    ASSERT_TRUE(wr.isOpened());
    for (int i = 0; i < kFrames; ++i) wr.write(numbered_frame(i));
    wr.release();
    win_ = std::make_unique<WiredWindow>();
    w_ = win_->w.get();
  }
  void TearDown() override { win_.reset(); }

  void open_video() {
    w_->_cap = std::make_unique<cv::VideoCapture>(video_.toStdString());
    ASSERT_TRUE(w_->_cap->isOpened());
    w_->_file_total = static_cast<int>(w_->_cap->get(cv::CAP_PROP_FRAME_COUNT));
    ASSERT_EQ(w_->_file_total, kFrames);
  }
  // Reads `n` frames; gives the number shown by the last one (-1 when a read failed).
  int read(int n = 1) {
    cv::Mat f;
    int last = -1;
    for (int i = 0; i < n; ++i) {
      if (!w_->_cap->read(f)) return -1;
      last = frame_number(f);
    }
    return last;
  }
  double pos() const { return w_->_cap->get(cv::CAP_PROP_POS_FRAMES); }

  WindowEnv env_;
  QTemporaryDir tmp_;
  QString video_;
  std::unique_ptr<WiredWindow> win_;
  Halvane* w_ = nullptr;
};

TEST_F(Transport, SeeksMoveTheCaptureWhereTheButtonsSay) {
  open_video();
  ASSERT_EQ(read(), 0);
  const SourcePanelHandles& h = win_->h;
  struct Step {
    int read_before;      // frames read from the current position first
    QPushButton* button;  // the transport button pressed
    int want_next;        // number of the next frame read (-1: none, past the end)
  };
  const Step steps[] = {
      {11, h.seek_bk_btn, 0},   // at 12: back to 0, not -18
      {49, h.seek_bk_btn, 20},  // at 50: 20
      {9, h.seek_fw_btn, 60},   // at 30: 60
      {0, h.seek_end_btn, 99},
      {0, h.seek_beg_btn, 0},
      {79, h.seek_fw_btn, -1},  // at 80: 110, past the end, passed on unchanged
  };
  for (const Step& s : steps) {
    if (s.read_before) {
      ASSERT_GE(read(s.read_before), 0);
    }
    s.button->click();
    EXPECT_EQ(read(), s.want_next) << s.button->text().toStdString();
    if (s.want_next < 0) {
      h.seek_beg_btn->click();
      EXPECT_EQ(read(), 0);
    }
  }
  // After the last frame no more come.
  w_->_on_seek_end();
  EXPECT_EQ(read(), 99);
  EXPECT_EQ(read(), -1);
}

TEST_F(Transport, SliderDragSeeksAndValueChangesDoNot) {
  open_video();
  ASSERT_EQ(read(40), 39);
  w_->_on_frame_seek(0);
  EXPECT_EQ(read(), 0);
  w_->_on_frame_seek(57);
  EXPECT_EQ(pos(), 57);
  EXPECT_EQ(read(), 57);
  // Through the slider: a drag seeks; a value set by the program does not.
  ASSERT_EQ(w_->_frame_sl, win_->h.frame_sl);
  w_->_frame_sl->setRange(0, kFrames - 1);
  w_->_frame_sl->setSliderDown(true);
  w_->_frame_sl->setValue(5);  // moving a held handle emits sliderMoved
  w_->_frame_sl->setSliderDown(false);
  EXPECT_EQ(read(), 5);
  w_->_frame_sl->setValue(80);
  EXPECT_EQ(read(), 6);
}

TEST_F(Transport, SeekToEndNeedsAFrameCount) {
  open_video();
  read(10);
  w_->_file_total = 0;
  w_->_on_seek_end();
  EXPECT_EQ(read(), 10);
}

TEST_F(Transport, PauseAndPlayOnlyFlipTheFlag) {
  EXPECT_FALSE(w_->_paused);
  win_->h.pause_btn->click();
  EXPECT_TRUE(w_->_paused);
  win_->h.pause_btn->click();
  EXPECT_TRUE(w_->_paused);
  win_->h.play_btn->click();
  EXPECT_FALSE(w_->_paused);
  open_video();
  win_->h.pause_btn->click();
  EXPECT_TRUE(w_->_paused);
  EXPECT_EQ(read(), 0);  // the capture itself is untouched
}

TEST_F(Transport, WithoutCaptureSeeksAreSilentAndPropertiesGiveAHint) {
  ScopedRecordingDialogs rec;
  ASSERT_FALSE(w_->_cap);
  w_->_file_total = 100;
  w_->_on_seek_begin();
  w_->_on_seek_backward();
  w_->_on_seek_forward();
  w_->_on_seek_end();
  w_->_on_frame_seek(3);
  EXPECT_TRUE(rec->entries().empty());

  win_->h.open_cam_btn->click();
  auto e = rec->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, "information");
  EXPECT_EQ(e[0].title, t("dialog_hint"));
  EXPECT_EQ(e[0].text, t("status_camera_prop_tip"));

  // A capture that is not open counts as none.
  rec->clear();
  w_->_cap = std::make_unique<cv::VideoCapture>();
  w_->_on_open_cam_settings();
  ASSERT_EQ(rec->entries().size(), 1u);

  // An open capture (a video file here) gets the request and no box.
  rec->clear();
  open_video();
  w_->_on_open_cam_settings();
  EXPECT_TRUE(rec->entries().empty());
  EXPECT_EQ(read(), 0);
}

TEST_F(Transport, StartButtonsStopARunningRunFirst) {
  ScopedRecordingDialogs rec;  // whatever the restart reports stays off the screen
  for (QPushButton* b : {win_->h.start_cam_btn, win_->h.start_cap_btn}) {
    w_->_running = true;
    b->click();
    // The camera list holds only its hint entry, so no camera run can start again.
    EXPECT_FALSE(w_->_running) << b->text().toStdString();
  }
}

TEST(SourceHandOver, WindowReadsThePanelThroughTheStoredGettersAndFields) {
  WindowEnv env;
  WiredWindow win;
  Halvane& w = *win.w;
  EXPECT_EQ(w._frame_lbl, win.h.frame_lbl);
  EXPECT_EQ(w._frame_sl, win.h.frame_sl);
  EXPECT_EQ(w._img_idx_lbl, win.h.img_idx_lbl);
  EXPECT_EQ(w._img_file_lbl, win.h.img_file_lbl);
  EXPECT_EQ(w._img_size_lbl, win.h.img_size_lbl);

  win.x.rb_file->setChecked(true);
  win.x.file_edit->setText(" /v.mp4 ");
  win.x.flip_chk->setChecked(true);
  win.x.cam_rot_cb->setCurrentIndex(2);
  win.x.target_w_sp->setValue(640);
  win.x.scr_fps_sp->setValue(12);
  EXPECT_EQ(w._get_src().kind, "file");
  EXPECT_EQ(w._get_src().path(), "/v.mp4");
  EXPECT_TRUE(w._is_flip());
  EXPECT_EQ(w._get_cam_settings().rotation, 2);
  EXPECT_EQ(w._get_file_settings().target_width, 640);
  EXPECT_EQ(w._get_scr_settings().fps, 12);
}

class ImageSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    dir_ = tmp_.path();
    ASSERT_TRUE(cv::imwrite((dir_ + "/A.png").toStdString(), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3))));
    ASSERT_TRUE(cv::imwrite((dir_ + "/b.jpg").toStdString(), cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(9, 9, 9))));
    QFile bad(dir_ + "/c.png");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    win_ = std::make_unique<WiredWindow>();
    w_ = win_->w.get();
  }
  void TearDown() override { win_.reset(); }
  struct Shown {
    QString idx, name, size;
    bool has_frame;
  };
  Shown shown() const {
    return {w_->_img_idx_lbl->text(), w_->_img_file_lbl->text(), w_->_img_size_lbl->text(),
            !w_->_img_frame.empty()};
  }
  // Waits for the picture reader's answer to the newest picture asked for.
  void settle() const { ASSERT_TRUE(testing::wait_until([this] { return w_->_img_asking.isEmpty(); })); }

  WindowEnv env_;
  QTemporaryDir tmp_;
  QString dir_;
  std::unique_ptr<WiredWindow> win_;
  Halvane* w_ = nullptr;
};

TEST_F(ImageSteps, StepsThroughTheFolderWithoutWrapping) {
  w_->_img_list = build_image_list(dir_);
  ASSERT_EQ(w_->_img_list.size(), 3);
  w_->_img_idx = 0;
  w_->_update_img_labels();
  settle();

  QPushButton* prev = win_->h.prev_img_btn;
  QPushButton* next = win_->h.next_img_btn;
  struct Step {
    QPushButton* button;
    int idx;
    const char* idx_text;
    const char* name;
    const char* size;
    bool has_frame;
  };
  const Step steps[] = {
      {prev, 0, "ImageIndex  0/2", "A.png", "40*30 px", true},
      {next, 1, "ImageIndex  1/2", "b.jpg", "1920*1080 px", true},
      {next, 2, "ImageIndex  2/2", "c.png", "0*0 px", false},
      {next, 2, "ImageIndex  2/2", "c.png", "0*0 px", false},
      {prev, 1, "ImageIndex  1/2", "b.jpg", "1920*1080 px", true},
  };
  for (const Step& s : steps) {
    s.button->click();
    // Index and name at once; the picture and its size once the reader has it.
    EXPECT_EQ(w_->_img_idx, s.idx);
    EXPECT_EQ(shown().idx, s.idx_text);
    EXPECT_EQ(shown().name, s.name);
    settle();
    const Shown now = shown();
    EXPECT_EQ(now.size, s.size);
    EXPECT_EQ(now.has_frame, s.has_frame) << s.name;
  }
  EXPECT_EQ(w_->_img_frame.type(), CV_8UC3);
  EXPECT_EQ(w_->_img_frame.cols, 1920);
}

TEST_F(ImageSteps, ReReadsTheFileOnEveryUpdate) {
  w_->_img_list = build_image_list(dir_);
  w_->_img_idx = 2;
  w_->_update_img_labels();
  settle();
  EXPECT_TRUE(w_->_img_frame.empty());
  // The unreadable picture becomes readable: the next update reads it.
  ASSERT_TRUE(cv::imwrite((dir_ + "/c.png").toStdString(), cv::Mat(7, 5, CV_8UC3, cv::Scalar(4, 5, 6))));
  w_->_on_next_img();
  settle();
  EXPECT_EQ(shown().size, "5*7 px");
  EXPECT_FALSE(w_->_img_frame.empty());
}

TEST_F(ImageSteps, NothingHappensWithoutAnImageList) {
  w_->_img_idx_lbl->setText("before");
  w_->_img_size_lbl->setText("before");
  win_->h.next_img_btn->click();
  win_->h.prev_img_btn->click();
  w_->_update_img_labels();
  EXPECT_EQ(w_->_img_idx, 0);
  EXPECT_EQ(shown().idx, "before");
  EXPECT_EQ(shown().size, "before");
  EXPECT_TRUE(w_->_img_frame.empty());
}

TEST_F(ImageSteps, AMissingTypedFileShowsItsNameAndNoSize) {
  w_->_img_list = build_image_list(dir_ + "/nowhere.png");
  w_->_img_idx = 0;
  w_->_update_img_labels();
  settle();
  const Shown s = shown();
  EXPECT_EQ(s.idx, "ImageIndex  0/0");
  EXPECT_EQ(s.name, "nowhere.png");
  EXPECT_EQ(s.size, "0*0 px");
  EXPECT_FALSE(s.has_frame);
}

}  // namespace
}  // namespace velm
