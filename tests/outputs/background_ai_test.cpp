// The "ai" background mode end to end: the real segmentation component, found by name in the
// build's component folder, cuts the astronaut out of the photograph onto a background picture;
// the network runs on the window's segmentation thread, not on the window's own.
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/halvane.h"
#include "outside/registry.h"
#include "outside/segmentation.h"
#include "support/env.h"
#include "support/stream_fakes.h"
#include "support/window_env.h"

namespace velm {
namespace {

using outside::Registry;

TEST(BackgroundAi, ReplacesTheBackgroundBehindThePerson) {
  testing::WindowEnv env;
  const QStringList saved = Registry::instance().search_path();
  Registry::instance().set_search_path({VELM_COMPONENT_DIR});
  {
    testing::ScopedComponent unbound(outside::kSegmentationName);
    auto w = std::make_unique<Halvane>();
    const cv::Mat photo = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/astronaut.jpg");
    ASSERT_FALSE(photo.empty());
    // A pure blue background picture of another size: it is scaled to the frame.
    const QString bg_path = env.path("bg.png");
    ASSERT_TRUE(cv::imwrite(bg_path.toStdString(), cv::Mat(100, 150, CV_8UC3, cv::Scalar(255, 0, 0))));
    cv::Mat preview;
    w->_get_bg_settings = [bg_path] {
      BackgroundSettings s;
      s.mode = QStringLiteral("ai");
      s.bg_path = bg_path;
      s.preview = true;
      return s;
    };
    w->_set_bg_preview = [&preview](const cv::Mat& m) { preview = m.clone(); };

    // No worker segments this frame: the window's own segmentation thread does, and the frame is
    // cut once that thread has a mask (until then it passes uncut).
    cv::Mat out;
    ASSERT_TRUE(testing::wait_until([&] {
      out = w->_apply_bg_replace(photo);
      return out.data != photo.data;
    }));
    ASSERT_NE(w->_mp_seg, nullptr);
    ASSERT_EQ(out.size(), photo.size());
    ASSERT_EQ(out.type(), CV_8UC3);
    // Background corners are now blue; the face and suit are the photograph's own pixels.
    for (const cv::Point p : {cv::Point(20, 20), cv::Point(490, 20), cv::Point(480, 60)})
      EXPECT_EQ(out.at<cv::Vec3b>(p), cv::Vec3b(255, 0, 0)) << p;
    for (const cv::Point p : {cv::Point(225, 120), cv::Point(200, 350), cv::Point(260, 200)})
      EXPECT_EQ(out.at<cv::Vec3b>(p), photo.at<cv::Vec3b>(p)) << p;
    // Most of the person box is kept, most of the top band is replaced.
    cv::Mat same;
    cv::compare(out, photo, same, cv::CMP_EQ);
    cv::cvtColor(same, same, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::mean(same(cv::Rect(150, 40, 150, 360)))[0] / 255.0, 0.9);
    EXPECT_LT(cv::mean(same(cv::Rect(330, 0, 182, 40)))[0] / 255.0, 0.1);
    // The preview box shows the composited frame.
    ASSERT_FALSE(preview.empty());
    EXPECT_EQ(cv::norm(preview, out, cv::NORM_INF), 0.0);

    // The segmentation thread is started once and kept: the next frame is cut at once, with the
    // same bytes.
    const SegmentationThread* seg = w->_mp_seg.get();
    EXPECT_EQ(cv::norm(w->_apply_bg_replace(photo), out, cv::NORM_INF), 0.0);
    EXPECT_EQ(w->_mp_seg.get(), seg);
  }
  Registry::instance().set_search_path(saved);
}

}  // namespace
}  // namespace velm
