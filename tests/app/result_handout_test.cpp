// The result hand-out on a real window: what reaches the previews, the labels, the recorder and
// the snapshot file.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QStatusBar>
#include <gtest/gtest.h>
#include <cmath>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "app/halvane.h"
#include "face_panels/face_records.h"
#include "outputs/background_compositor.h"
#include "outside/lang.h"
#include "support/env.h"
#include "support/paced.h"
#include "support/window_env.h"

namespace velm {
namespace {

using testing::WindowEnv;

cv::Mat solid(int w, int h, int v) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(v, v, v)); }

struct HandoutFixture : ::testing::Test {
  WindowEnv env;
  std::unique_ptr<Halvane> w = std::make_unique<Halvane>();
  QString status() const { return w->statusBar()->currentMessage(); }
  QComboBox* output_combo(int i) {
    // The output tab's combo boxes: view, rotation, scale.
    return w->_left_tabs->widget(3)->findChildren<QComboBox*>().at(i);
  }
  void set_save_dir(const QString& dir) { w->_get_save_dir = [dir] { return dir; }; }
};

TEST_F(HandoutFixture, StatisticsDescribeTheResult) {
  w->_on_result(solid(1280, 720, 100), 2, 40.4);
  EXPECT_EQ(w->fps_hdr->text(), "0.5 fps  |  40 ms");
  EXPECT_EQ(w->_fps_out->text(), tf("label_fps_out", "0.5"));
  EXPECT_EQ(w->_lat_out->text(), tf("label_latency_ms", "40"));
  EXPECT_EQ(w->_face_out->text(), tf("label_face_count_n", 2));
  EXPECT_EQ(w->res_lbl->text(), QString::fromUtf8("1280×720"));
  EXPECT_EQ(w->_preview->_last_bgr.cols, 1280);
  // A pass-through result.
  w->_on_result(solid(640, 480, 100), 0, 0.0);
  EXPECT_EQ(w->fps_hdr->text(), QString::fromUtf8("1.0 fps  |  直通"));
  EXPECT_EQ(w->_lat_out->text(), t("label_latency_empty"));
  EXPECT_EQ(w->_frame_ts.size(), 2u);
  w->_on_result(solid(1280, 720, 100), 2, 12.5);
  EXPECT_EQ(w->_lat_out->text(), tf("label_latency_ms", "12"));  // a half goes to the even neighbour
}

TEST_F(HandoutFixture, EmptyResultChangesNothingButTheRecorder) {
  w->_on_result(solid(64, 48, 10), 1, 5.0);
  const QString hdr = w->fps_hdr->text();
  const uchar* shown = w->_preview->_last_bgr.data;
  w->_on_result(cv::Mat(), 0, 0.0);
  EXPECT_EQ(w->fps_hdr->text(), hdr);
  EXPECT_EQ(w->_preview->_last_bgr.data, shown);
  EXPECT_EQ(w->_frame_ts.size(), 1u);
}

TEST_F(HandoutFixture, SplitViewShowsBothButResolutionDescribesResult) {
  output_combo(0)->setCurrentIndex(3);  // h_split
  w->_orig_frame = solid(640, 480, 10);
  w->_on_result(solid(1280, 720, 200), 1, 1.0);
  EXPECT_EQ(w->_preview->_last_bgr.size(), cv::Size(2240, 720));
  EXPECT_EQ(w->res_lbl->text(), QString::fromUtf8("1280×720"));
}

TEST_F(HandoutFixture, CompareButtonShowsTheRawFrameInTheMergedView) {
  w->_orig_frame = solid(320, 240, 10);
  w->orig_btn->setChecked(true);
  EXPECT_EQ(w->orig_btn->text(), t("preview_show_swap"));
  w->_get_swp = [] { SwapperSettings s; s.sharpen = 0; return s; };
  w->_on_result(solid(640, 480, 200), 3, 1.0);
  EXPECT_EQ(w->_preview->_last_bgr.size(), cv::Size(320, 240));
  EXPECT_EQ(w->_preview->_last_bgr.at<cv::Vec3b>(0, 0)[0], 10);
  EXPECT_EQ(w->_face_out->text(), tf("label_face_count_n", 3));
  w->orig_btn->setChecked(false);
  EXPECT_EQ(w->orig_btn->text(), t("preview_compare"));
}

TEST_F(HandoutFixture, RotationThenScaleAndColourOffsets) {
  output_combo(1)->setCurrentIndex(1);  // 90° clockwise
  output_combo(2)->setCurrentIndex(2);  // 720p
  w->_get_swp = [] {
    SwapperSettings s;
    s.sharpen = 0;
    s.red_corr = 100;
    s.blue_corr = -100;
    return s;
  };
  cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(50, 100, 200));
  w->_on_result(f, 1, 1.0);
  const cv::Mat shown = w->_preview->_last_bgr;
  EXPECT_EQ(shown.size(), cv::Size(1280, 720));
  EXPECT_EQ(shown.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 100, 255));
  EXPECT_EQ(f.at<cv::Vec3b>(0, 0), cv::Vec3b(50, 100, 200));  // the engine's frame is untouched
}

TEST_F(HandoutFixture, SnapshotWritesThePreviewedFrameOrSaysWhyNot) {
  const QString dir = env.path("shots");
  set_save_dir(dir);
  w->_on_save();
  EXPECT_EQ(status(), t("status_no_frame"));
  EXPECT_FALSE(QDir(dir).exists());
  w->_on_result(solid(64, 48, 77), 1, 1.0);
  w->_preview_save_btn->click();
  const QStringList files = QDir(dir).entryList({"frame_*.png"}, QDir::Files);
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].size(), QString("frame_").size() + 22 + 4);
  EXPECT_EQ(status(), tf("status_saving", files[0], dir));
  const cv::Mat back = cv::imread(QDir(dir).filePath(files[0]).toStdString());
  EXPECT_EQ(back.size(), cv::Size(64, 48));
  // A folder whose parent is missing is not created for a snapshot: reported as a failure.
  set_save_dir(env.path("missing/parent/shots"));
  w->_save_btn->click();
  EXPECT_TRUE(status().startsWith(t("status_save_failed").left(4))) << status().toStdString();
  EXPECT_FALSE(QDir(env.path("missing")).exists());
}

// The frames of a recording as they play.
std::vector<cv::Mat> frames_of(const QString& path) {
  cv::VideoCapture cap(path.toStdString(), cv::CAP_FFMPEG);
  std::vector<cv::Mat> all;
  cv::Mat f;
  while (cap.read(f)) all.push_back(f.clone());
  return all;
}
int frames_in(const QString& path) { return static_cast<int>(frames_of(path).size()); }
// The grey level a solid frame shows at (mean of its channels).
double grey_of(const cv::Mat& f) {
  const cv::Scalar m = cv::mean(f);
  return (m[0] + m[1] + m[2]) / 3;
}

// The results come at the recording's rate (30 a second: none came before it), as a run hands
// them out; the file keeps to the clock, so the count that matters is what the file holds.
TEST_F(HandoutFixture, RecordingWritesEveryResultAndFillsMissingOnes) {
  const QString dir = env.path("rec");
  set_save_dir(dir);
  // Every result is checked to reach the file: a machine too busy to let the encoder keep within
  // the usual half second would leave some out, so what may wait is bounded far beyond this run.
  w->_rec_queue_ms = 60000;
  w->_rec_btn->setChecked(true);
  ASSERT_TRUE(w->_rec_path.has_value());
  const QString path = *w->_rec_path;
  EXPECT_EQ(status(), tf("status_recording", path));
  EXPECT_EQ(w->_rec_btn->text(), t("rec_stop_btn"));
  testing::at_rate(30, 62, [&](int i) {
    if (i < 31) w->_on_result(solid(160, 120, i * 4), 1, 1.0);
    // No image, fill-missing on (the default): the last frame is written again.
    else if (i == 31) w->_on_result(cv::Mat(), 0, 0.0);
    // Frames of another size still land in the file (a second of them).
    else w->_on_result(solid(320, 240, 9), 1, 1.0);
    if (i == 30) {
      EXPECT_EQ(w->_rec_btn->text(), tf("rec_recording_n", 30));
    }
    if (i == 31) {
      EXPECT_EQ(w->_rec_count, 32);
    }
    return true;
  });
  EXPECT_EQ(w->_rec_count, 62);
  w->_rec_btn->setChecked(false);
  EXPECT_EQ(status(), tf("status_recording_finishing", path));
  ASSERT_TRUE(testing::wait_until([&] { return w->_rec_finishing.empty(); }));
  const std::vector<cv::Mat> shown = frames_of(path);
  EXPECT_EQ(status(), tf("status_recording_done", static_cast<int>(shown.size()), path));
  EXPECT_EQ(w->_rec_btn->text(), t("output_record_btn"));
  EXPECT_FALSE(w->_rec_path.has_value());
  // About a frame of the file for each result, in the order they came: the brightening frames,
  // then those of the other size, scaled to the size of the first, to the end. (Which results get
  // a frame of their own follows the clock: one that reaches the encoder too soon after another
  // is dropped, as a stall of the machine sends several at once.)
  EXPECT_GT(shown.size(), 45u);
  ASSERT_FALSE(shown.empty());
  for (const cv::Mat& f : shown) EXPECT_EQ(f.size(), cv::Size(160, 120));
  auto tail = shown.end();  // where the frames of the other size begin
  while (tail != shown.begin() && std::abs(grey_of(*(tail - 1)) - 9) < 4) --tail;
  EXPECT_NE(tail, shown.end());
  ASSERT_NE(tail, shown.begin());
  EXPECT_GT(grey_of(*(tail - 1)), 60);  // the second half of the brightening frames
  for (auto f = shown.begin() + 1; f != tail; ++f) EXPECT_GE(grey_of(*f), grey_of(*(f - 1)) - 4);
}

TEST_F(HandoutFixture, FillMissingOffSkipsEmptyResults) {
  set_save_dir(env.path("rec"));
  QCheckBox* fill = nullptr;
  for (QCheckBox* c : w->_left_tabs->widget(3)->findChildren<QCheckBox*>())
    if (c->text() == t("save_fill_missing")) fill = c;
  ASSERT_NE(fill, nullptr);
  ASSERT_TRUE(fill->isChecked());
  fill->setChecked(false);
  w->_rec_btn->setChecked(true);
  w->_on_result(cv::Mat(), 0, 0.0);  // before any frame: nothing
  w->_on_result(solid(64, 48, 1), 1, 1.0);
  w->_on_result(cv::Mat(), 0, 0.0);
  EXPECT_EQ(w->_rec_count, 1);
  w->_rec_btn->setChecked(false);
}

TEST_F(HandoutFixture, ArmAndReleaseWithoutFramesLeavesNoFileAndNoSummary) {
  const QString dir = env.path("rec");
  set_save_dir(dir);
  w->_rec_btn->setChecked(true);
  const QString armed = status();
  w->_rec_btn->setChecked(false);
  EXPECT_EQ(status(), armed);
  EXPECT_TRUE(QDir(dir).entryList({"*.mp4"}, QDir::Files).isEmpty());
}

TEST_F(HandoutFixture, TwoRecordingsInOneSecondKeepBothFiles) {
  const QString dir = env.path("rec");
  set_save_dir(dir);
  QStringList paths;
  for (int k = 0; k < 2; ++k) {
    w->_rec_btn->setChecked(true);
    paths << *w->_rec_path;
    for (int i = 0; i < 3; ++i) w->_on_result(solid(64, 48, 10 * k), 1, 1.0);
    w->_rec_btn->setChecked(false);
  }
  ASSERT_TRUE(testing::wait_until([&] { return w->_rec_finishing.empty(); }));
  if (QFileInfo(paths[0]).fileName().left(19) == QFileInfo(paths[1]).fileName().left(19)) {
    EXPECT_NE(paths[0], paths[1]);
  }
  // Each file holds its own recording's picture.
  for (int k = 0; k < 2; ++k) {
    const std::vector<cv::Mat> shown = frames_of(paths[k]);
    ASSERT_FALSE(shown.empty()) << k;
    EXPECT_NEAR(grey_of(shown.front()), 10 * k, 4) << k;
  }
}

TEST_F(HandoutFixture, RunStopFinishesTheRecording) {
  set_save_dir(env.path("rec"));
  w->_rec_btn->setChecked(true);
  const QString path = *w->_rec_path;
  w->_on_result(solid(64, 48, 1), 1, 1.0);
  w->_finish_recording_on_stop();
  EXPECT_FALSE(w->_rec_btn->isChecked());
  EXPECT_FALSE(w->_recording);
  EXPECT_FALSE(w->_rec_path.has_value());
  EXPECT_EQ(w->_video_writer, nullptr);
  EXPECT_EQ(status(), tf("status_recording_finishing", path));
  ASSERT_TRUE(testing::wait_until([&] { return w->_rec_finishing.empty(); }));
  EXPECT_EQ(status(), tf("status_recording_done", 1, path));
  EXPECT_EQ(frames_in(path), 1);
}

TEST_F(HandoutFixture, BackgroundModeNoneHandsTheSameFrameOn) {
  const cv::Mat f = solid(32, 32, 5);
  EXPECT_EQ(w->_apply_bg_replace(f).data, f.data);
}

TEST(BackgroundCompositor, GreenAreasTakeTheBackgroundSpecksStay) {
  cv::Mat f(80, 80, CV_8UC3, cv::Scalar(60, 60, 160));  // not green
  f(cv::Rect(10, 10, 40, 40)).setTo(cv::Scalar(0, 255, 0));
  f.at<cv::Vec3b>(70, 70) = cv::Vec3b(0, 255, 0);  // a speck the opening removes
  const cv::Mat bg(80, 80, CV_8UC3, cv::Scalar(255, 0, 0));
  const cv::Mat out = greenscreen_composite(f, bg);
  EXPECT_EQ(out.at<cv::Vec3b>(30, 30), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(70, 70), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(75, 2), cv::Vec3b(60, 60, 160));
}

// The blend drops the fraction when it goes back to 8 bits.
TEST(BackgroundCompositor, BlendTruncates) {
  const struct {
    int frame, bg, mask, want;  // bg * m/255 + frame * (1 - m/255), fraction dropped
  } cases[] = {
      {0, 101, 128, 50},    // 50.698
      {10, 200, 64, 57},    // 57.686
      {200, 10, 64, 152},   // 152.31
      {7, 250, 255, 250},   // all background
      {7, 250, 0, 7},       // all frame
  };
  for (const auto& c : cases) {
    const cv::Mat f(2, 2, CV_8UC3, cv::Scalar::all(c.frame));
    const cv::Mat bg(2, 2, CV_8UC3, cv::Scalar::all(c.bg));
    const cv::Mat mask(2, 2, CV_8UC1, cv::Scalar(c.mask));
    EXPECT_EQ(blend_by_mask(f, bg, mask).at<cv::Vec3b>(1, 1), cv::Vec3b(c.want, c.want, c.want))
        << c.frame << " " << c.bg << " " << c.mask;
  }
}

TEST(BackgroundCompositor, SegmentationIsAHardCutAtThePrecision) {
  const cv::Mat f(20, 20, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat bg(20, 20, CV_8UC3, cv::Scalar(9, 9, 9));
  cv::Mat mask(20, 20, CV_32F, cv::Scalar(0.6f));
  EXPECT_EQ(segmentation_composite(f, mask, bg, 0.25).at<cv::Vec3b>(10, 10), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(segmentation_composite(f, mask, bg, 0.6).at<cv::Vec3b>(10, 10), cv::Vec3b(9, 9, 9));
}

}  // namespace
}  // namespace velm
