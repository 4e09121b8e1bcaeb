#include "app/handout_ops.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace velm {
namespace {

cv::Mat solid(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

TEST(HandoutOps, SplitSizes) {
  const cv::Mat raw = solid(640, 480, {10, 10, 10});
  const cv::Mat res = solid(1280, 720, {200, 200, 200});
  const cv::Mat h = compose_view(res, raw, "h_split", false);
  EXPECT_EQ(h.cols, 2240);
  EXPECT_EQ(h.rows, 720);
  EXPECT_EQ(h.at<cv::Vec3b>(0, 0)[0], 10);      // raw on the left
  EXPECT_EQ(h.at<cv::Vec3b>(0, 2239)[0], 200);
  const cv::Mat v = compose_view(res, raw, "v_split", true);  // compare has no effect in splits
  EXPECT_EQ(v.cols, 1280);
  EXPECT_EQ(v.rows, 1680);
  EXPECT_EQ(v.at<cv::Vec3b>(0, 0)[0], 10);      // raw on top
  EXPECT_EQ(v.at<cv::Vec3b>(1679, 0)[0], 200);
}

TEST(HandoutOps, ViewChoiceTable) {
  const cv::Mat raw = solid(4, 4, {1, 1, 1});
  const cv::Mat res = solid(4, 4, {2, 2, 2});
  struct Case {
    const char* view;
    bool compare;
    bool with_raw;
    const cv::Mat* expect;  // nullptr: a new composed frame
  } cases[] = {
      {"merged", false, true, &res},   {"merged", true, true, &raw},  {"merged", true, false, &res},
      {"swapped", true, true, &raw},   {"source", false, true, &res}, {"h_split", false, false, &res},
      {"v_split", true, false, &res},  {"h_split", false, true, nullptr},
  };
  for (const Case& c : cases) {
    const cv::Mat out = compose_view(res, c.with_raw ? raw : cv::Mat(), c.view, c.compare);
    if (c.expect) {
      EXPECT_EQ(out.data, c.expect->data) << c.view << c.compare << c.with_raw;
    } else {
      EXPECT_EQ(out.cols, 8) << c.view;
    }
  }
}

TEST(HandoutOps, SplitFailureFallsBackToResult) {
  const cv::Mat raw(480, 640, CV_8UC1, cv::Scalar(5));  // other channel count
  const cv::Mat res = solid(1280, 720, {200, 200, 200});
  EXPECT_EQ(compose_view(res, raw, "h_split", false).data, res.data);
}

TEST(HandoutOps, RotationAndScaling) {
  const cv::Mat f = solid(1280, 720, {0, 0, 0});
  EXPECT_EQ(rotate_by_index(f, 0).data, f.data);
  EXPECT_EQ(rotate_by_index(f, 7).data, f.data);
  EXPECT_EQ(rotate_by_index(f, 1).size(), cv::Size(720, 1280));
  EXPECT_EQ(rotate_by_index(f, 2).size(), cv::Size(1280, 720));
  // Rotation 1 then scale 720: turned first, then stretched back to 1280x720.
  EXPECT_EQ(scale_output(rotate_by_index(f, 1), {"720", 720, 1000}).size(), cv::Size(1280, 720));
  struct Case {
    OutputScale s;
    cv::Size expect;
  } cases[] = {
      {{"origin", 720, 1000}, {1280, 720}}, {{"fit", 720, 1000}, {720, 1000}},
      {{"fit", 0, 1000}, {1280, 720}},      {{"fit", 640, -1}, {1280, 720}},
      {{"1080", 1, 1}, {1920, 1080}},       {{"bogus", 5, 5}, {1280, 720}},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_output(f, c.s).size(), c.expect) << c.s.scale_mode.toStdString();
}

TEST(HandoutOps, ColourOffsetsOnKnownPixels) {
  cv::Mat f = solid(3, 2, {50, 100, 200});
  const cv::Mat out = color_offsets(f, 100, 0, -100);
  EXPECT_EQ(out.at<cv::Vec3b>(1, 2), cv::Vec3b(0, 100, 255));
  EXPECT_EQ(f.at<cv::Vec3b>(0, 0), cv::Vec3b(50, 100, 200));  // input untouched
  EXPECT_EQ(color_offsets(f, 0, 0, 0).data, f.data);
  EXPECT_EQ(color_offsets(f, 0, 7, 0).at<cv::Vec3b>(0, 0), cv::Vec3b(50, 107, 200));
}

TEST(HandoutOps, SharpeningZeroKeepsTheFrameDefaultSharpens) {
  cv::Mat f(64, 64, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::rectangle(f, {20, 20, 24, 24}, cv::Scalar(160, 160, 160), cv::FILLED);
  EXPECT_EQ(sharpen(f, 0).data, f.data);
  EXPECT_EQ(sharpen(f, -1).data, f.data);
  const cv::Mat s = sharpen(f, 2);
  // Weights 1.6 and -0.6: flat areas stay, the bright edge overshoots.
  EXPECT_EQ(s.at<cv::Vec3b>(2, 2)[0], 100);
  EXPECT_GT(s.at<cv::Vec3b>(20, 32)[0], 160);
  EXPECT_LT(s.at<cv::Vec3b>(19, 32)[0], 100);
  cv::Mat blur, expect;
  cv::GaussianBlur(f, blur, cv::Size(0, 0), 3.0);
  cv::addWeighted(f, 1.6, blur, -0.6, 0.0, expect);
  EXPECT_EQ(cv::norm(s, expect, cv::NORM_INF), 0.0);
}

// The banded sharpening gives exactly the bytes of one GaussianBlur and one addWeighted over the
// whole frame: common and odd sizes, grey and colour, every strength the panel offers, on 1, 2, 3
// and 8 of OpenCV's threads (so bands of several heights and alignments meet the frame's edges).
TEST(HandoutOps, BandedSharpeningIsByteForByteTheWholeFrameOne) {
  struct Case { int w, h, type; };
  const Case cases[] = {{1280, 720, CV_8UC3}, {1920, 1080, CV_8UC3}, {641, 479, CV_8UC3},
                        {333, 1001, CV_8UC3}, {1000, 600, CV_8UC1}, {800, 450, CV_8UC4}};
  const int before = cv::getNumThreads();
  cv::RNG rng(7);
  bool banded = false;
  for (const int threads : {1, 2, 3, 8}) {
    cv::setNumThreads(threads);
    for (const Case& c : cases) {
      cv::Mat f(c.h, c.w, c.type);
      rng.fill(f, cv::RNG::UNIFORM, 0, 256);
      // Hard edges as well as noise, so the sums saturate at both ends.
      cv::rectangle(f, {c.w / 3, c.h / 3, c.w / 4, c.h / 4}, cv::Scalar::all(255), cv::FILLED);
      cv::rectangle(f, {c.w / 2, c.h / 5, c.w / 5, c.h / 2}, cv::Scalar::all(0), cv::FILLED);
      banded = banded || sharpen_bands(f) > 1;
      for (const int s : {1, 2, 5, 10}) {
        const cv::Mat got = sharpen(f, s);
        const cv::Mat want = sharpen_reference(f, s);
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(got.type(), want.type());
        EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0)
            << c.w << "x" << c.h << " type " << c.type << " s " << s << " threads " << threads;
      }
    }
  }
  cv::setNumThreads(before);
  EXPECT_TRUE(banded);  // the banded path was taken, not only the whole-frame one
}

TEST(HandoutOps, FrameTimesAndTexts) {
  std::vector<double> ts;
  EXPECT_DOUBLE_EQ(update_frame_times(ts, 100.0), 0.5);
  EXPECT_DOUBLE_EQ(update_frame_times(ts, 101.0), 1.0);
  EXPECT_DOUBLE_EQ(update_frame_times(ts, 102.0), 1.0);  // 100.0 is exactly 2 s old: dropped
  EXPECT_EQ(ts.size(), 2u);
  EXPECT_DOUBLE_EQ(update_frame_times(ts, 110.0), 0.5);
  EXPECT_EQ(fps_header_text(12.5, 40.4), "12.5 fps  |  40 ms");
  EXPECT_EQ(fps_header_text(0.5, 0.0), QString::fromUtf8("0.5 fps  |  直通"));
  // A half goes to the even neighbour, as printf writes it.
  EXPECT_EQ(fps_header_text(1.5, 12.5), "1.5 fps  |  12 ms");
  EXPECT_EQ(fps_header_text(1.5, 13.5), "1.5 fps  |  14 ms");
  EXPECT_EQ(resolution_text(cv::Mat(720, 1280, CV_8UC3)), QString::fromUtf8("1280×720"));
}

}  // namespace
}  // namespace velm
