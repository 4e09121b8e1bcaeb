// The picture the streams carry: displayed frame, turned and scaled source frame, or source and
// result side by side.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "outputs/output_records.h"
#include "streaming/stream_window.h"

namespace velm {
namespace {

using testing::StreamWindow;

// Every channel is set to v. Passing a different type lets a test build a frame whose channel
// count differs from the source's.
cv::Mat filled(int w, int h, int v, int type = CV_8UC3) { return cv::Mat(h, w, type, cv::Scalar::all(v)); }

// Replaces StreamWindow's RTMP getter with one that sets only src. The getters read the fields
// through this, so a test can change src, rot or scale at any time and the next compose uses the
// new values.
struct PictureWindow : StreamWindow {
  QString src = "output";
  int rot = 0;
  OutputScale scale;
  PictureWindow() {
    w->_get_rtmp_settings = [this] {
      RtmpSettings s;
      s.src = src;
      return s;
    };
    w->_get_out_rot = [this] { return rot; };
    w->_get_out_scale = [this] { return scale; };
  }
};

// The displayed frame itself (same data pointer) comes back unless RTMP streaming is on, src is
// original or sbs, and a source frame exists. RTSP streaming alone does not apply src.
TEST(StreamPicture, DisplayedFrameUnlessRtmpChoosesOtherwise) {
  PictureWindow pw;
  const cv::Mat result = filled(64, 48, 1), disp = filled(64, 48, 2);
  pw->_orig_frame = filled(64, 48, 3);
  pw.src = "sbs";
  EXPECT_EQ(pw->_compose_stream_frame(result, disp).data, disp.data);  // no stream on
  pw->_rtsp_streaming = true;
  EXPECT_EQ(pw->_compose_stream_frame(result, disp).data, disp.data);  // RTSP alone
  pw->_media_streaming = true;
  pw.src = "output";
  EXPECT_EQ(pw->_compose_stream_frame(result, disp).data, disp.data);
  pw.src = "something";
  EXPECT_EQ(pw->_compose_stream_frame(result, disp).data, disp.data);
  // With no source frame yet, original and sbs also fall back to the displayed frame.
  pw->_orig_frame.release();
  for (const char* s : {"original", "sbs"}) {
    pw.src = s;
    EXPECT_EQ(pw->_compose_stream_frame(result, disp).data, disp.data) << s;  // before the first tick
  }
  pw->_media_streaming = false;
  pw->_rtsp_streaming = false;
}

TEST(StreamPicture, OriginalIsTurnedCopy) {
  PictureWindow pw;
  pw->_media_streaming = true;
  pw.src = "original";
  pw.rot = 1;
  cv::Mat orig(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  // rot 1 is a quarter turn clockwise. The 640x480 source becomes 480x640, and pixel (0,0) moves
  // to row 0, column 479.
  orig.at<cv::Vec3b>(0, 0) = cv::Vec3b(9, 9, 9);  // top-left goes top-right when turned clockwise
  pw->_orig_frame = orig;
  const cv::Mat before = orig.clone();
  const cv::Mat out = pw->_compose_stream_frame(filled(640, 480, 1), filled(640, 480, 2));
  EXPECT_EQ(out.cols, 480);
  EXPECT_EQ(out.rows, 640);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 479), cv::Vec3b(9, 9, 9));
  // The source frame is unchanged: the turn is made on a copy.
  EXPECT_EQ(cv::norm(pw->_orig_frame, before, cv::NORM_INF), 0.0);
  pw->_media_streaming = false;
}

// For sbs, the source is scaled to the result's height and placed beside it. For example, 1280x720
// next to 640x360 becomes 640x360, giving 1280x360. The 720 and 1080 modes give 1280x720 and
// 1920x1080 whatever the input or turn.
TEST(StreamPicture, SideBySideTable) {
  struct Case {
    cv::Size orig, result;
    QString scale_mode;
    int fit_w, fit_h, rot;
    cv::Size want;
  };
  const Case cases[] = {
      {{640, 480}, {640, 480}, "origin", 0, 0, 0, {1280, 480}},
      {{1280, 720}, {640, 360}, "origin", 0, 0, 0, {1280, 360}},
      {{100, 50}, {75, 75}, "origin", 0, 0, 0, {225, 75}},     // source scaled to 150 x 75
      {{640, 480}, {320, 240}, "720", 0, 0, 0, {1280, 720}},
      {{640, 480}, {640, 480}, "fit", 0, 300, 1, {480, 1280}},  // no fit scaling; turned
      {{640, 480}, {640, 480}, "fit", 300, 200, 1, {300, 200}},
      {{640, 480}, {640, 480}, "1080", 0, 0, 3, {1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale_mode.toStdString() + " " + std::to_string(c.orig.width) + "x" + std::to_string(c.orig.height));
    PictureWindow pw;
    pw->_media_streaming = true;
    pw.src = "sbs";
    pw.rot = c.rot;
    pw.scale.scale_mode = c.scale_mode;
    pw.scale.fit_width = c.fit_w;
    pw.scale.fit_height = c.fit_h;
    pw->_orig_frame = filled(c.orig.width, c.orig.height, 200);
    // The displayed frame is a tiny 8x8, so a fallback to it would fail the size check.
    const cv::Mat out = pw->_compose_stream_frame(filled(c.result.width, c.result.height, 50), filled(8, 8, 1));
    EXPECT_EQ(out.size(), c.want);
    pw->_media_streaming = false;
  }
}

// Column 10 lies in the left half and column 100 in the right, so the source (200) is left and the
// result (50) is right.
TEST(StreamPicture, SideBySideSourceOnTheLeft) {
  PictureWindow pw;
  pw->_media_streaming = true;
  pw.src = "sbs";
  pw->_orig_frame = filled(64, 48, 200);
  const cv::Mat out = pw->_compose_stream_frame(filled(64, 48, 50), filled(8, 8, 1));
  ASSERT_EQ(out.size(), cv::Size(128, 48));
  EXPECT_EQ(out.at<cv::Vec3b>(10, 10), cv::Vec3b(200, 200, 200));
  EXPECT_EQ(out.at<cv::Vec3b>(10, 100), cv::Vec3b(50, 50, 50));
  pw->_media_streaming = false;
}

TEST(StreamPicture, SideBySideFailureGivesDisplayedFrame) {
  PictureWindow pw;
  pw->_media_streaming = true;
  pw.src = "sbs";
  const cv::Mat disp = filled(8, 8, 1);
  pw->_orig_frame = filled(64, 48, 200);
  // A one-channel result cannot sit beside a three-channel source, so the displayed frame comes
  // back.
  EXPECT_EQ(pw->_compose_stream_frame(filled(64, 48, 50, CV_8UC1), disp).data, disp.data);  // channels differ
  pw->_orig_frame = filled(1, 500, 200);  // width rounds down to 0
  EXPECT_EQ(pw->_compose_stream_frame(filled(64, 48, 50), disp).data, disp.data);
  pw->_media_streaming = false;
}

// With rotation 0 and default scaling, the input Mat is returned with no copy. Rotation 2 (a half
// turn) gives a new buffer of the same size.
TEST(StreamPicture, TransformWithoutChangesReturnsSameFrame) {
  PictureWindow pw;
  const cv::Mat f = filled(64, 48, 5);
  EXPECT_EQ(pw->_apply_out_transform(f).data, f.data);
  pw.rot = 2;
  const cv::Mat turned = pw->_apply_out_transform(f);
  EXPECT_NE(turned.data, f.data);
  EXPECT_EQ(turned.size(), f.size());
}

}  // namespace
}  // namespace velm
