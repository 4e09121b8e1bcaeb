// The person cut at the mask's own size against the cut at the frame's size, on a real photograph
// segmented by the real networks, and its small parts.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "components/segmentation/selfie_segmenter.h"
#include "outputs/background_compositor.h"

namespace velm {
namespace {

// The photograph at the frame's height in the middle of a textured frame of `size`.
cv::Mat frame_with_person(cv::Size size) {
  const cv::Mat photo = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
  cv::Mat f(size, CV_8UC3);
  cv::randu(f, cv::Scalar::all(60), cv::Scalar::all(200));
  cv::Mat p;
  cv::resize(photo, p, cv::Size(size.height, size.height), 0, 0, cv::INTER_AREA);
  p.copyTo(f(cv::Rect((size.width - size.height) / 2, 0, size.height, size.height)));
  return f;
}

// Pixels of `a` and `b` that differ, as one 8-bit map (255: differs).
cv::Mat differing(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
  return d > 0;
}

// The cut made at the mask's size against the one made at the frame's size: the same person kept,
// apart from a few pixels where the mask lies within a hair of the precision (along the outline,
// and on its thin spurs and specks, which the 7x7 blur of the frame-sized mask flattens a little
// differently).
TEST(BackgroundCut, MaskSizedCutIsTheFrameSizedOneUpToItsOutline) {
  segmentation::SelfieSegmenter seg(VELM_MODEL_DIR "/selfie_segmentation_landscape.tflite");
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080)}) {
    const cv::Mat frame = frame_with_person(size);
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    const cv::Mat full = seg.process(rgb);
    const cv::Mat small = seg.mask_for_bgr(frame);
    ASSERT_EQ(small.size(), seg.input_size());
    ASSERT_EQ(full.size(), size);
    cv::Mat full_blurred;
    cv::GaussianBlur(full, full_blurred, cv::Size(7, 7), 0);
    const cv::Mat black = cv::Mat::zeros(size, CV_8UC3), blue(size, CV_8UC3, cv::Scalar(255, 0, 0));
    for (const double precision : {0.25, 0.5, 0.75}) {
      for (const cv::Mat& bg : {black, blue}) {
        SCOPED_TRACE(::testing::Message() << size << " precision " << precision << (bg.data == black.data ? " black" : " blue"));
        const cv::Mat want = segmentation_composite(frame, full, bg, precision);
        const cv::Mat got = segmentation_cut(frame, small, bg.data == black.data ? cv::Mat() : bg, precision);
        ASSERT_EQ(got.size(), size);
        ASSERT_EQ(got.type(), CV_8UC3);
        // Still a hard cut: each pixel is the frame's or the background's.
        EXPECT_EQ(cv::countNonZero((differing(got, frame) == 0) | (differing(got, bg) == 0)), size.area());
        // Under 0.5 % of the pixels differ (about 0.1 % here), each where the frame-sized blurred
        // mask is within 0.2 of the precision. The 7x7 blur done as it is at the mask's size would
        // smooth five times as much and change 0.5 to 1 % of the pixels.
        const cv::Mat diff = differing(got, want);
        EXPECT_LT(cv::countNonZero(diff), size.area() / 200);
        cv::Mat off;
        cv::absdiff(full_blurred, cv::Scalar(precision), off);
        double worst = 0;
        cv::minMaxLoc(off, nullptr, &worst, nullptr, nullptr, diff);
        EXPECT_LT(worst, 0.2);
      }
    }
  }
}

TEST(BackgroundCut, FrameSizedMaskTakesTheFrameSizedPath) {
  cv::RNG rng(3);
  cv::Mat frame(90, 160, CV_8UC3), mask(90, 160, CV_32F);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  rng.fill(mask, cv::RNG::UNIFORM, 0.0, 1.0);
  const cv::Mat bg(90, 160, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(cv::norm(segmentation_cut(frame, mask, bg, 0.4), segmentation_composite(frame, mask, bg, 0.4),
                     cv::NORM_INF),
            0.0);
  EXPECT_EQ(cv::norm(segmentation_cut(frame, mask, cv::Mat(), 0.4),
                     segmentation_composite(frame, mask, cv::Mat::zeros(90, 160, CV_8UC3), 0.4), cv::NORM_INF),
            0.0);
}

// A flat mask value against the precision: person exactly where the value is above it.
TEST(BackgroundCut, EightBitMaskKeepsTheThresholdOfTheRealValued) {
  const struct { float m; double precision; bool person; } cases[] = {
      {0.26f, 0.25, true},  {0.25f, 0.25, false}, {0.24f, 0.25, false}, {1.0f, 0.99, true},
      {0.0f, 0.0, false},   {0.01f, 0.0, true},   {0.5f, 0.51, false},  {0.52f, 0.51, true},
      {1.0f, 1.0, false},   {0.9f, 0.1, true}};
  for (const auto& c : cases) {
    const cv::Mat m8 = person_mask_8u(cv::Mat(9, 16, CV_32F, cv::Scalar(c.m)), cv::Size(160, 90), c.precision);
    ASSERT_EQ(m8.type(), CV_8U);
    EXPECT_EQ(m8.at<uchar>(4, 8) > 128, c.person) << c.m << " vs " << c.precision;
  }
}

TEST(BackgroundCut, SelectTakesFrameAboveHalfAndBackgroundOrBlackElsewhere) {
  const cv::Mat frame(2, 3, CV_8UC3, cv::Scalar(10, 20, 30)), bg(2, 3, CV_8UC3, cv::Scalar(200, 150, 100));
  const cv::Mat sel = (cv::Mat_<uchar>(2, 3) << 0, 128, 129, 255, 1, 200);
  const bool person[6] = {false, false, true, true, false, true};
  const cv::Mat with_bg = select_by_mask(frame, sel, bg), with_black = select_by_mask(frame, sel, cv::Mat());
  for (int i = 0; i < 6; ++i) {
    const int y = i / 3, x = i % 3;
    EXPECT_EQ(with_bg.at<cv::Vec3b>(y, x), person[i] ? cv::Vec3b(10, 20, 30) : cv::Vec3b(200, 150, 100)) << i;
    EXPECT_EQ(with_black.at<cv::Vec3b>(y, x), person[i] ? cv::Vec3b(10, 20, 30) : cv::Vec3b(0, 0, 0)) << i;
  }
}

// Rows wide enough for the vector path and its tail, with every mask value around the half.
TEST(BackgroundCut, SelectIsPixelExactOnWideRows) {
  cv::RNG rng(11);
  for (const int w : {16, 53, 1283}) {
    cv::Mat frame(5, w, CV_8UC3), bg(5, w, CV_8UC3), sel(5, w, CV_8U);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    rng.fill(bg, cv::RNG::UNIFORM, 0, 256);
    rng.fill(sel, cv::RNG::UNIFORM, 120, 137);
    const cv::Mat got = select_by_mask(frame, sel, bg), got_black = select_by_mask(frame, sel, cv::Mat());
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < w; ++x) {
        const bool person = sel.at<uchar>(y, x) > 128;
        ASSERT_EQ(got.at<cv::Vec3b>(y, x), person ? frame.at<cv::Vec3b>(y, x) : bg.at<cv::Vec3b>(y, x)) << w << " " << x;
        ASSERT_EQ(got_black.at<cv::Vec3b>(y, x), person ? frame.at<cv::Vec3b>(y, x) : cv::Vec3b(0, 0, 0)) << w << " " << x;
      }
  }
}

// Shared out over threads, and written over the frame itself, the rows give the same bytes as in
// one pass, band edges included (row counts that do and do not divide evenly, fewer rows than a
// band needs). The mask has long runs of person pixels, which the in-place pass skips.
TEST(BackgroundCut, SelectOverThreadsGivesTheSameBytes) {
  cv::RNG rng(12);
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(333, 257), cv::Size(40, 30)}) {
    cv::Mat frame(size, CV_8UC3), bg(size, CV_8UC3), sel(size, CV_8U);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    rng.fill(bg, cv::RNG::UNIFORM, 0, 256);
    rng.fill(sel, cv::RNG::UNIFORM, 0, 256);
    sel(cv::Rect(size.width / 4, 0, size.width / 2, size.height)).setTo(200);
    for (const int threads : {1, 2, 3, 8}) {
      cv::Mat in_place = frame.clone(), in_place_black = frame.clone();
      select_by_mask_in_place(in_place, sel, bg, threads);
      select_by_mask_in_place(in_place_black, sel, cv::Mat(), threads);
      EXPECT_EQ(cv::norm(in_place, select_by_mask(frame, sel, bg), cv::NORM_INF), 0.0) << size << " " << threads;
      EXPECT_EQ(cv::norm(in_place_black, select_by_mask(frame, sel, cv::Mat()), cv::NORM_INF), 0.0)
          << size << " " << threads;
      EXPECT_EQ(cv::norm(select_by_mask(frame, sel, bg, threads), select_by_mask(frame, sel, bg), cv::NORM_INF), 0.0)
          << size << " " << threads;
      EXPECT_EQ(cv::norm(select_by_mask(frame, sel, cv::Mat(), threads), select_by_mask(frame, sel, cv::Mat()),
                         cv::NORM_INF), 0.0)
          << size << " " << threads;
    }
  }
}

}  // namespace
}  // namespace velm
