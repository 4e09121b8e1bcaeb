// The "ai" background with the processing worker segmenting the results: the hand-out cuts the
// display frame along the worker's mask, turned with the output rotation (and, once the worker
// knows that fit, along the selection the worker made); what the worker did not see (split views)
// goes to the window's own segmentation thread, never to the network on the GUI thread.
#include <gtest/gtest.h>

#include <QObject>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "app/process_worker.h"
#include "face_panels/face_records.h"
#include "outputs/background_compositor.h"
#include "outside/registry.h"
#include "outside/segmentation.h"
#include "support/env.h"
#include "support/stream_fakes.h"
#include "support/window_env.h"

namespace velm {
namespace {

using outside::Registry;

cv::Mat frame_with_person() {
  const cv::Mat photo = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
  cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(40, 160, 90));
  cv::Mat p;
  cv::resize(photo, p, cv::Size(720, 720));
  p.copyTo(f(cv::Rect(280, 0, 720, 720)));
  return f;
}

TEST(BackgroundAiWorker, HandOutCutsAlongTheWorkersMask) {
  testing::WindowEnv env;
  testing::ScopedRealComponent real{outside::kSegmentationName};
  auto w = std::make_unique<Halvane>();
  auto* module = Registry::instance().bind<outside::SegmentationModule>(outside::kSegmentationName);

  ProcessWorker worker(nullptr);  // no engine: results are copies of the frames
  std::vector<cv::Mat> results;
  QObject ctx;
  QObject::connect(&worker, &ProcessWorker::frame_ready, &ctx, [&](cv::Mat r, int, double) { results.push_back(r); });
  worker.set_mask_source(module);
  worker.start();
  const cv::Mat frame = frame_with_person();
  worker.push_frame(frame);
  ASSERT_TRUE(testing::wait_until([&] { return !results.empty(); }, testing::kEventWaitMs));

  w->_worker = &worker;
  w->_get_swp = [] {
    SwapperSettings s;
    s.sharpen = 0;
    return s;
  };
  w->_get_out_rot = [] { return 1; };
  w->_get_bg_settings = [] {
    BackgroundSettings s;
    s.mode = QStringLiteral("ai");
    s.precision = 0.5;
    return s;
  };
  const cv::Mat result = results[0];
  const long long own = frames_cut_with_own_masks();
  w->_on_result(result, 1, 12.0);
  // The worker's mask cut the frame: the window started no segmentation of its own.
  EXPECT_EQ(w->_mp_seg, nullptr);
  EXPECT_EQ(frames_cut_with_own_masks(), own);
  const std::unique_ptr<outside::PersonSegmenter> seg = module->create(1);
  const cv::Mat display = rotate_by_index(result, 1);
  const cv::Mat want = segmentation_cut(display, rotate_by_index(seg->mask_for_bgr(result), 1), cv::Mat(), 0.5);
  const cv::Mat shown = w->_preview->_last_bgr;
  ASSERT_EQ(shown.size(), cv::Size(720, 1280));
  EXPECT_EQ(cv::norm(shown, want, cv::NORM_INF), 0.0);
  // Person kept, background black.
  EXPECT_EQ(shown.at<cv::Vec3b>(640, 360), display.at<cv::Vec3b>(640, 360));
  EXPECT_EQ(shown.at<cv::Vec3b>(20, 20), cv::Vec3b(0, 0, 0));

  // The hand-out told the worker how its masks fit the display frame: the next result comes with
  // its selection, and the GUI thread only copies through it, to the same picture.
  const long long cut_with_selection = frames_cut_with_worker_selection();
  worker.push_frame(frame);
  ASSERT_TRUE(testing::wait_until([&] { return results.size() == 2; }, testing::kEventWaitMs));
  w->_on_result(results[1], 1, 12.0);
  EXPECT_EQ(frames_cut_with_worker_selection(), cut_with_selection + 1);
  EXPECT_EQ(frames_cut_with_own_masks(), own);
  EXPECT_EQ(cv::norm(w->_preview->_last_bgr, want, cv::NORM_INF), 0.0);

  // A split view shows more than the result: the window's segmentation thread segments it, and
  // the view is cut along that thread's newest mask once there is one.
  worker.push_frame(frame);
  ASSERT_TRUE(testing::wait_until([&] { return results.size() == 3; }, testing::kEventWaitMs));
  w->_get_view = [] { return ViewMode("h_split"); };
  w->_get_out_rot = [] { return 0; };
  w->_orig_frame = frame;
  ASSERT_TRUE(testing::wait_until([&] {
    w->_on_result(results[2], 1, 12.0);
    return frames_cut_with_own_masks() > own;
  }));
  EXPECT_NE(w->_mp_seg, nullptr);
  cv::Mat split;
  cv::hconcat(frame, results[2], split);
  const cv::Mat split_want = segmentation_cut(split, seg->mask_for_bgr(split), cv::Mat(), 0.5);
  EXPECT_EQ(cv::norm(w->_preview->_last_bgr, split_want, cv::NORM_INF), 0.0);

  // Leaving the mode tells the worker to stop segmenting.
  w->_get_bg_settings = [] { return BackgroundSettings{}; };
  w->_on_result(results[2], 1, 12.0);
  const size_t before = results.size();
  worker.push_frame(frame);
  ASSERT_TRUE(testing::wait_until([&] { return results.size() == before + 1; }, testing::kEventWaitMs));
  EXPECT_TRUE(worker.take_mask(results.back()).empty());

  w->_worker = nullptr;
  worker.stop_worker();
  ASSERT_TRUE(worker.wait(testing::kEventWaitMs));
}

}  // namespace
}  // namespace velm
