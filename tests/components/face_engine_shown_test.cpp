// A face is shown when, and only when, one is there: the engine with its real networks on clips
// the real ffmpeg makes from the test portraits (a face going out of focus with sensor noise, a
// cut from a small face to a larger one at the same place, a frame without a face between two
// with one) and on Debian's sample videos (a street scene with small heads, an animated clip with
// hard cuts).
#include <gtest/gtest.h>

#include <QFileInfo>
#include <opencv2/imgproc.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_pipeline.h"
#include "real_nets_fixture.h"
#include "support/face_clips.h"

namespace velm::faceeng {
namespace {

const std::string kData = VELM_TEST_DATA_DIR;
const std::string kModels = VELM_MODEL_DIR;

class FaceShown : public RealNetsTest {
 protected:
  // An engine with the grey three-quarter portrait as its model (unlike every face it replaces here).
  std::unique_ptr<FaceEnginePipeline> engine() {
    auto e = std::make_unique<FaceEnginePipeline>("CPU", [] { return make_real_face_nets(kModels); });
    e->load_dfm_model(QString::fromStdString(copy_as_model(kData + "/camera.jpg", "camera.dfm")));
    return e;
  }
  // A clip the real ffmpeg makes: its file (read frame by frame, a whole clip would hold hundreds
  // of megabytes).
  std::string clip(const std::vector<std::string>& inputs, const std::string& filter, int frames) {
    const std::string file = path("clip" + std::to_string(clips_++) + ".avi");
    std::string error;
    EXPECT_TRUE(testing::make_clip(file, inputs, filter, frames, &error)) << error;
    return file;
  }
  // A sample video of opencv-doc; fails the test when the package is missing.
  static std::string sample(const std::string& name) {
    const std::string file = testing::kSampleVideoDir + "/" + name;
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(file))) << file << " is missing: install opencv-doc "
                                                                 << "(scripts/install-deps)";
    return file;
  }
  int clips_ = 0;
};

// Pixels the engine changed (by more than a trace of rounding).
cv::Mat changed(const cv::Mat& out, const cv::Mat& frame) {
  cv::Mat d;
  cv::absdiff(out, frame, d);
  cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
  return d > 8;
}

// The face a frame really has, found on that frame alone (the largest), or an empty box.
cv::Rect2f true_face(FaceNets& nets, const cv::Mat& frame) {
  const FacePoints f = largest_face(nets, frame, 0.5f);
  return f.points.empty() ? cv::Rect2f() : cv::Rect2f(cv::boundingRect(f.points));
}

// Where a frame's replaced face lies against the face the frame really has: the changed pixels'
// box, their share inside the true face's box grown by half, and how much of the true face's box
// the changed box covers.
struct Placement {
  cv::Rect box;
  double inside = 0, covered = 0;
};
Placement placement(const cv::Mat& out, const cv::Mat& frame, const cv::Rect2f& truth) {
  const cv::Mat m = changed(out, frame);
  Placement p;
  p.box = cv::boundingRect(m);
  const cv::Rect grown = cv::Rect(cv::Rect2f(truth.x - truth.width / 4, truth.y - truth.height / 4,
                                             truth.width * 1.5f, truth.height * 1.5f)) &
                         cv::Rect(0, 0, frame.cols, frame.rows);
  const int all = cv::countNonZero(m);
  p.inside = all ? static_cast<double>(cv::countNonZero(m(grown))) / all : 0;
  p.covered = truth.area() > 0 ? (cv::Rect2f(p.box) & truth).area() / truth.area() : 0;
  return p;
}

// A face going out of focus, as a defocused webcam shows it: Gaussian blur rising to sigma 10 on a
// 220 px face over 2 s and staying there, sensor noise after the blur. The landmark score of the
// followed face jumps between about 0.5 and 1 from frame to frame; the face stays on from the first
// frame to the last (at most one change is allowed: a face going once), always on the face.
TEST_F(FaceShown, AFaceGoingOutOfFocusDoesNotBlink) {
  const std::string file =
      clip({kData + "/astronaut.jpg"}, testing::blur_ramp_filter(1126, 0, -40, 10.0, 30, 25, 9), 90);
  auto e = engine();
  cv::Rect2f truth;
  std::string shown;
  int changes = 0;
  const int frames = testing::each_frame(file, [&](int n, const cv::Mat& frame) {
    if (n == 0) truth = true_face(nets(), frame);
    const auto out = e->process_image(frame, FrameParams{});
    ASSERT_TRUE(out);
    const char now = out->faces > 0 ? '1' : '0';
    if (!shown.empty() && now != shown.back()) ++changes;
    shown += now;
    if (out->faces > 0) {
      // The portrait stands still: the replaced face is where the sharp frame's face is.
      const Placement at = placement(out->image, frame, truth);
      EXPECT_GT(at.inside, 0.99) << "frame " << n;
      // (Blurred, the face's edge changes less: about 0.75 of its box is measured as changed.)
      EXPECT_GT(at.covered, 0.6) << "frame " << n;
    }
  });
  ASSERT_EQ(frames, 90);
  EXPECT_GT(truth.width, 190.f);
  EXPECT_LT(truth.width, 250.f);
  EXPECT_EQ(shown.front(), '1');
  EXPECT_LE(changes, 1) << "shown per frame: " << shown;
}

// Hard cuts: from a small face to a twice larger one at the same place (the same portrait, and
// another one), and the animated sample clip's three cuts (its first 210 frames). The landmarker
// keeps finding a face in the old face's place, often with a full score; the first frame after a
// cut must carry the new face in its place, or none, and so must the frames that follow.
TEST_F(FaceShown, TheFirstFrameAfterACutCarriesTheNewFaceInPlaceOrNone) {
  const std::string astro = kData + "/astronaut.jpg", hopper = kData + "/grace_hopper.jpg";
  const std::string bg = "color=c=gray:s=1280x720:r=15,trim=end_frame=12";
  // The astronaut's face (about 100 px) centred at (640, 300), then the larger face centred there.
  const std::string small = bg + "[b0];[b0][0:v]overlay=x=414:y=176:shortest=1[a];";
  struct Case {
    const char* name;
    std::string file;
    std::vector<int> cuts;
    int frames;
  };
  const std::vector<Case> cases = {
      {"same portrait twice as large",
       clip({astro}, "[0:v]split[s0][s1];" + bg + "[b0];[b0][s0]overlay=x=414:y=176:shortest=1[a];"
                         "[s1]scale=1024:1024[big];" + bg +
                         "[b1];[b1][big]overlay=x=189:y=53:shortest=1[b];[a][b]concat=n=2:v=1",
            24),
       {12},
       24},
      {"another, larger portrait",
       clip({astro, hopper}, small + bg + "[b1];[b1][1:v]overlay=x=376:y=69:shortest=1[b];[a][b]concat=n=2:v=1", 24),
       {12},
       24},
      {"animated clip", sample("Megamind.avi"), {98, 154, 200}, 210},
  };
  for (const auto& c : cases) {
    auto e = engine();
    int checked = 0;
    const int frames = testing::each_frame(
        c.file,
        [&](int n, const cv::Mat& frame) {
          const auto out = e->process_image(frame, FrameParams{});
          ASSERT_TRUE(out);
          bool after_cut = false;
          for (int cut : c.cuts)
            if (n >= cut && n < cut + 3) after_cut = true;
          if (!after_cut || out->faces == 0) return;
          ++checked;
          const cv::Rect2f truth = true_face(nets(), frame);
          ASSERT_GT(truth.area(), 0.f) << c.name << " frame " << n;
          const Placement at = placement(out->image, frame, truth);
          EXPECT_GT(at.inside, 0.99) << c.name << " frame " << n << ": changed " << at.box << ", face at " << truth;
          // The whole new face, not the old one growing into it.
          EXPECT_GT(at.covered, 0.8) << c.name << " frame " << n << ": changed " << at.box << ", face at " << truth;
        },
        c.frames);
    EXPECT_EQ(frames, c.frames) << c.name;
    // The faces after the cuts were shown (none is allowed, but these clips' faces are plain).
    EXPECT_GE(checked, 2 * static_cast<int>(c.cuts.size())) << c.name;
  }
}

// Debian's street scene: pedestrians seen from above, heads of 15 to 30 px from the back, the side
// or the front. The detector fires on some of them and the landmarker passes one back of a head
// once (frame 43); no frame may go out with a face, and every frame goes out as it came.
TEST_F(FaceShown, NoFaceIsShownInTheStreetClip) {
  auto e = engine();
  std::vector<int> with_face;
  const int frames = testing::each_frame(sample("vtest.avi"), [&](int n, const cv::Mat& frame) {
    const auto out = e->process_image(frame, FrameParams{});
    ASSERT_TRUE(out);
    if (out->faces > 0 || cv::norm(out->image, frame, cv::NORM_INF) > 0) with_face.push_back(n);
  });
  EXPECT_EQ(frames, 795);
  EXPECT_TRUE(with_face.empty()) << with_face.size() << " frames with a face, the first " << with_face.front();
}

// A face that comes back after a frame without one (a cut away and back, a glitch of the source):
// on its first frame it is swapped. The face sits in the right part of the wide frame, which the
// detector's whole-frame view and its right-hand view see, but not the left-hand one.
TEST_F(FaceShown, AFaceThatComesBackIsSwappedOnItsFirstFrame) {
  const std::string face = "color=c=gray:s=1280x720:r=15,trim=end_frame=4[b%1];[b%1][%2]overlay=x=700:y=120:shortest=1[f%1];";
  auto part = [&](int i, const char* input) {
    return QString::fromStdString(face).arg(i).arg(input).toStdString();
  };
  const auto frames = testing::read_video(clip(
      {kData + "/astronaut.jpg"},
           "[0:v]split[p0][p1];" + part(0, "p0") + "color=c=gray:s=1280x720:r=15,trim=end_frame=1[none];" +
          part(1, "p1") + "[f0][none][f1]concat=n=3:v=1",
      9));
  ASSERT_EQ(frames.size(), 9u);
  auto e = engine();
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const auto out = e->process_image(frames[n], FrameParams{});
    ASSERT_TRUE(out);
    if (n == 4) {
      EXPECT_EQ(out->faces, 0) << "the frame without a face";
      continue;
    }
    ASSERT_EQ(out->faces, 1) << "frame " << n;
    const cv::Rect2f truth = true_face(nets(), frames[n]);
    const Placement at = placement(out->image, frames[n], truth);
    EXPECT_GT(at.inside, 0.99) << "frame " << n;
    EXPECT_GT(at.covered, 0.8) << "frame " << n;
  }
}

}  // namespace
}  // namespace velm::faceeng
