// When the face tracker shows a face, driven by scripted face networks (faces are ellipses of one
// colour; the landmarker's score is set by the test): a followed face whose score wavers stays on,
// a face that is gone goes on the frame it went, and the first frame after one without a face
// looks at every view of the frame.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_tracker.h"
#include "components/face_engine_fakes.h"

namespace velm::faceeng {
namespace {

using testing::draw_face;
using testing::FakeWorld;

cv::Mat blank(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(90, 90, 90)); }

class FaceTrackerScripted : public ::testing::Test {
 protected:
  const std::vector<TrackedFace>& run(const cv::Mat& frame) { return tracker_.update(nets_, frame, p_); }
  cv::Mat with_face(cv::Point2f c, float w = 110, int fw = 640, int fh = 400) {
    cv::Mat f = blank(fw, fh);
    draw_face(f, c, w);
    return f;
  }

  std::shared_ptr<FakeWorld> world_ = std::make_shared<FakeWorld>();
  testing::FakeFaceNets nets_{world_};
  FaceTracker tracker_;
  FrameParams p_;
};

// Blur and sensor noise make a real face's landmark score jump from frame to frame, now and then
// below the bar for a new face and even below the bar for keeping it, while the detector still
// sees the face: it stays on every frame, on the face.
TEST_F(FaceTrackerScripted, AWaveringScoreKeepsTheFaceOn) {
  const std::vector<float> scores = {0.999f, 0.95f, 0.7f, 0.55f, 0.3f, 0.8f, 0.45f, 0.97f, 0.6f,
                                     0.2f,   0.85f, 0.3f, 0.4f,  0.9f, 0.7f, 0.5f,  0.999f};
  for (std::size_t i = 0; i < scores.size(); ++i) {
    world_->landmark_score = scores[i];
    const cv::Point2f c(300 + 2.f * i, 200);
    const auto& faces = run(with_face(c));
    ASSERT_EQ(faces.size(), 1u) << "frame " << i << " score " << scores[i];
    EXPECT_NEAR(faces[0].box.x + faces[0].box.width / 2, c.x, 6) << "frame " << i;
  }
}

// Below the keep bar on more frames in a row than a face's points are held, while the detector
// still sees something there: the face goes once and stays gone until it is a face again.
TEST_F(FaceTrackerScripted, AFaceBelowTheKeepBarForLongGoesOnce) {
  const cv::Mat frame = with_face({300, 200});
  ASSERT_EQ(run(frame).size(), 1u);
  world_->landmark_score = 0.2f;
  std::string shown;
  for (int i = 0; i < 8; ++i) shown += run(frame).empty() ? '0' : '1';
  EXPECT_EQ(shown, std::string(FaceTracker::kHoldFrames, '1') + std::string(8 - FaceTracker::kHoldFrames, '0'));
  world_->landmark_score = 0.999f;
  EXPECT_EQ(run(frame).size(), 1u);
}

// The face leaves while the landmarker goes on "seeing" one where it was, with a weak score that
// a detection confirmed a frame ago: the face goes on the very frame it left (its crop no longer
// looks like it), and no frame after shows it.
TEST_F(FaceTrackerScripted, AFaceThatLeavesGoesOnThatFrame) {
  world_->ghost = true;
  world_->landmark_score = 0.97f;
  const cv::Mat frame = with_face({300, 200});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run(frame).size(), 1u) << i;
  const cv::Mat empty = blank(640, 400);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(run(empty).empty()) << "frame " << i << " after the face left";
}

// A wide frame is looked at in three views (whole, left square, right square). After a frame
// without a face, the next frame searches all three, so a face in the right part is found at once;
// from the second face-less frame in a row on, a frame costs one view again.
TEST_F(FaceTrackerScripted, TheFrameAfterOneWithoutAFaceSearchesEveryView) {
  const cv::Mat face = with_face({1000, 360}, 110, 1280, 720);
  const cv::Mat empty = blank(1280, 720);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run(face).size(), 1u) << i;
  EXPECT_TRUE(run(empty).empty());
  EXPECT_EQ(run(face).size(), 1u) << "the face back after one frame without it";
  // A longer stretch without a face: one view per frame once the first frame after it is done.
  EXPECT_TRUE(run(empty).empty());
  EXPECT_TRUE(run(empty).empty());
  std::vector<int> calls;
  for (int i = 0; i < 4; ++i) {
    const int before = world_->detect_calls;
    EXPECT_TRUE(run(empty).empty());
    calls.push_back(world_->detect_calls - before);
  }
  EXPECT_EQ(calls, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace velm::faceeng
