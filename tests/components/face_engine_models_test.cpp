// The replaced face judged on the picture the engine puts out, over a table of model photographs
// that are not frontal and evenly lit (heads turned 15 to 30 degrees, dim warm light, colour casts,
// a fringe, strands, curls, a hat brim, a shine at the hairline) on frames of other faces (the
// portraits, a face of 200 pixels, turned heads): the model's shape reaches the picture, nothing
// of the photograph beyond the face does, "none" never clips and takes no colour from the frame,
// hair is left out whole, and the forehead's top comes in over a band.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_model.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/face_replacer.h"
#include "face_photos/face_photos.h"
#include "face_photos/look_measures.h"
#include "real_nets_fixture.h"

namespace velm::faceeng {
namespace {

using facephotos::change;
using facephotos::person;
using facephotos::Photo;

// A frame of the table with its face as found on it alone: the hull of its points.
struct Frame {
  Photo photo;
  cv::Mat hull;  // 8-bit, 255 inside
  std::vector<cv::Point2f> points;
  double area = 0;  // of the hull, pixels
};

// The photos, each part made once per test program when a test first needs it.
class Table {
 public:
  Table() : maker_(VELM_MODEL_DIR, VELM_TEST_DATA_DIR, dir_.path().toStdString()) {}
  facephotos::PhotoMaker& maker() { return maker_; }
  const std::vector<Photo>& models() {
    if (models_.empty()) models_ = maker_.models();
    return models_;
  }
  // Turned heads with eyes and lips far from their skin's colour.
  const std::vector<Photo>& feature_models() {
    if (feature_models_.empty()) feature_models_ = maker_.feature_models();
    return feature_models_;
  }
  // The models on kBackdrop, in the same order (empty where not made).
  const std::vector<cv::Mat>& cut_out() {
    if (cut_out_.empty())
      // (The camera portrait's face in profile, cut out, is not found as a face.)
      for (const Photo& m : models()) cut_out_.push_back(m.name == "camera" ? cv::Mat() : maker_.on_backdrop(m.image));
    return cut_out_;
  }
  const std::vector<Frame>& frames() {
    if (frames_.empty())
      for (Photo& p : maker_.targets()) {
        Frame f;
        for (const cv::Point3f& q : maker_.face_3d(p.image)) f.points.emplace_back(q.x, q.y);
        f.photo = std::move(p);
        f.hull = facephotos::face_hull(f.photo.image.size(), f.points);
        f.area = cv::countNonZero(f.hull);
        frames_.push_back(std::move(f));
      }
    return frames_;
  }

 private:
  QTemporaryDir dir_;
  facephotos::PhotoMaker maker_;
  std::vector<Photo> models_, feature_models_;
  std::vector<cv::Mat> cut_out_;
  std::vector<Frame> frames_;
};

Table& table() {
  static Table t;
  return t;
}

class FaceModels : public RealNetsTest {
 protected:
  void SetUp() override {
    RealNetsTest::SetUp();
    if (IsSkipped()) return;
    t_ = &table();
  }
  const std::vector<Frame>& frames() {
    const auto& f = t_->frames();
    for (const Frame& one : f) EXPECT_EQ(one.points.size(), 468u) << "no face found on frame " << one.photo.name;
    return f;
  }
  // An engine with `img` saved as the model `name`.
  std::unique_ptr<FaceEnginePipeline> engine_for(const std::string& name, const cv::Mat& img) {
    const std::string file = path(name + std::to_string(files_++) + ".png");
    EXPECT_TRUE(cv::imwrite(file, img));
    const std::string model = file.substr(0, file.size() - 4) + ".dfm";
    std::rename(file.c_str(), model.c_str());
    auto e = std::make_unique<FaceEnginePipeline>("CPU", [] { return make_real_face_nets(VELM_MODEL_DIR); });
    e->load_dfm_model(QString::fromStdString(model));
    return e;
  }
  // The engine's picture of `frame` (a fresh search for its face).
  cv::Mat picture(FaceEnginePipeline& e, const Frame& frame, const FrameParams& p) {
    e.reset_tracking();
    const auto out = e.process_image(frame.photo.image, p);
    if (!out || out->faces != 1) {
      ADD_FAILURE() << "no face replaced on " << frame.photo.name;
      return frame.photo.image.clone();
    }
    return out->image;
  }

  Table* t_ = nullptr;
  int files_ = 0;
};

// The model's shape reaches the picture: with morph 1 the face differs from morph 0 over a good
// part of it, for every model on every frame of another person (their shapes differ).
TEST_F(FaceModels, TheModelsShapeReachesThePicture) {
  int pairs = 0;
  std::ostringstream weak;
  for (const Photo& m : t_->models()) {
    auto e = engine_for(m.name, m.image);
    for (const Frame& f : frames()) {
      if (person(f.photo.name) == person(m.name) || f.photo.name == "camera") continue;
      FrameParams p;
      p.morph_factor = 0.0;
      const cv::Mat own = picture(*e, f, p);
      p.morph_factor = 1.0;
      const cv::Mat model = picture(*e, f, p);
      const double moved = facephotos::moved_share(own, model, f.hull);
      ++pairs;
      if (moved < 0.01) weak << "  " << m.name << " on " << f.photo.name << ": " << moved * 100 << " %\n";
    }
  }
  EXPECT_GE(pairs, 40);
  EXPECT_EQ(weak.str(), "") << "morph 0 and 1 give nearly the same face:\n" << weak.str();
}

// Nothing of a model photograph beyond its face reaches the picture: with every model cut out onto
// a flat green along the hull of its face's points, no pixel of the picture turns green beyond a
// faint tint (the soft edge fading out over the face's own edge). Spikes of a torn cheek or strips
// of background inside the face would be green.
TEST_F(FaceModels, NothingOfThePhotographBeyondTheFaceReachesThePicture) {
  int pairs = 0;
  std::ostringstream torn;
  for (std::size_t k = 0; k < t_->models().size(); ++k) {
    if (t_->cut_out()[k].empty()) continue;
    const std::string& name = t_->models()[k].name;
    auto e = engine_for(name + "_cut", t_->cut_out()[k]);
    for (const Frame& f : frames()) {
      const int green = facephotos::green_pixels(picture(*e, f, FrameParams{}), f.photo.image);
      ++pairs;
      if (green > 0.005 * f.area) torn << "  " << name << " on " << f.photo.name << ": " << green << " green pixels\n";
    }
  }
  EXPECT_GE(pairs, 80);
  EXPECT_EQ(torn.str(), "") << "the photograph's backdrop shows in the picture:\n" << torn.str();
}

// "none" moves the model's lightness to the frame's and nothing else: at most 1 % of the replaced
// pixels clip in any channel, the skin's chroma does not grow past the model's own, and its hue is
// the model's (on the grey camera frame too).
TEST_F(FaceModels, ColourNoneKeepsTheModelsSkinWithoutClipping) {
  int pairs = 0;
  std::ostringstream wrong;
  for (const Photo& m : t_->models()) {
    const FacePoints mp = largest_face(nets(), m.image, 0.5f);
    ASSERT_EQ(mp.points.size(), 468u) << m.name;
    const cv::Vec2d own = facephotos::mean_ab(m.image, facephotos::skin_of(m.image.size(), mp.points));
    const double own_chroma = facephotos::chroma_of(own), own_hue = facephotos::hue_of(own);
    auto e = engine_for(m.name, m.image);
    for (const Frame& f : frames()) {
      if (person(f.photo.name) == person(m.name)) continue;
      const cv::Mat out = picture(*e, f, FrameParams{});
      const cv::Mat replaced = (change(out, f.photo.image) > 6) & f.hull;
      const int n = cv::countNonZero(replaced);
      ASSERT_GT(n, 0.2 * f.area) << m.name << " on " << f.photo.name;
      const double clipped = facephotos::clipped_share(out, f.photo.image, replaced);
      // The skin well inside the face (the soft edge blends the frame's colour in).
      const cv::Mat inner = facephotos::well_inside(f.hull, facephotos::face_size(f.points), 0.08f);
      const cv::Vec2d got = facephotos::mean_ab(out, replaced & inner & facephotos::skin_of(out.size(), f.points));
      const double chroma = facephotos::chroma_of(got), hue = facephotos::hue_of(got);
      const double turn = facephotos::hue_turn(hue, own_hue);
      ++pairs;
      std::ostringstream line;
      if (clipped > 0.01) line << " " << 100.0 * clipped << " % clipped;";
      if (chroma > own_chroma * 1.1 + 2) line << " chroma " << chroma << " (the model's " << own_chroma << ");";
      if (own_chroma > 6 && turn > 15) line << " hue " << hue << " (the model's " << own_hue << ");";
      if (!line.str().empty()) wrong << "  " << m.name << " on " << f.photo.name << ":" << line.str() << "\n";
    }
  }
  EXPECT_GE(pairs, 50);
  EXPECT_EQ(wrong.str(), "") << wrong.str();
}

// The skin (below the brows, without eyes and lips) of a frame's face that the picture replaced,
// well inside the face (the soft edge blends the frame in).
cv::Mat replaced_skin(const cv::Mat& out, const Frame& f) {
  const cv::Mat replaced = (change(out, f.photo.image) > 6) & f.hull;
  const cv::Mat inner = facephotos::well_inside(f.hull, facephotos::face_size(f.points), 0.08f);
  return replaced & inner & facephotos::skin_of(out.size(), f.points);
}

// "none" follows the frame's light without stretching the photograph's contrast beyond a face's: on
// every frame of another person at most 2 % of the face turns nearly white (a channel at 250 or
// more) where the frame is not, and the spread of the skin's lightness stays within the larger of
// the photograph's own (scaled down with the light where the frame is dimmer than the photograph)
// and the frame face's own, with a little room for resampling. A dim photograph with strong
// contrast is the hard case: brought up by one gain, its lit parts pile up just below white and its
// shadows stay black.
TEST_F(FaceModels, ColourNoneFollowsTheLightWithinThePhotosOwnContrast) {
  int pairs = 0;
  std::ostringstream wrong, figures;
  for (const Photo& m : t_->models()) {
    const FacePoints mp = largest_face(nets(), m.image, 0.5f);
    ASSERT_EQ(mp.points.size(), 468u) << m.name;
    const cv::Vec2d own = facephotos::lightness(m.image, facephotos::skin_of(m.image.size(), mp.points));
    auto e = engine_for(m.name, m.image);
    double most_bright = 0, most_spread = 0;
    for (const Frame& f : frames()) {
      if (person(f.photo.name) == person(m.name)) continue;
      const cv::Mat out = picture(*e, f, FrameParams{});
      const double bright = facephotos::newly_bright_share(out, f.photo.image, f.hull);
      const cv::Mat skin = replaced_skin(out, f);
      ASSERT_GT(cv::countNonZero(skin), 100) << m.name << " on " << f.photo.name;
      const cv::Vec2d got = facephotos::lightness(out, skin), frame = facephotos::lightness(f.photo.image, skin);
      const double allowed =
          std::max(own[1] * std::min(1.0, frame[0] / std::max(1.0, own[0])), frame[1]) * 1.15 + 2.0;
      ++pairs;
      most_bright = std::max(most_bright, bright);
      most_spread = std::max(most_spread, got[1] / std::max(1.0, own[1]));
      std::ostringstream line;
      if (bright > 0.02) line << " " << 100.0 * bright << " % newly nearly white;";
      if (got[1] > allowed)
        line << " lightness spread " << got[1] << " (the photo's " << own[1] << ", the frame's " << frame[1]
             << ", allowed " << allowed << ");";
      if (!line.str().empty()) wrong << "  " << m.name << " on " << f.photo.name << ":" << line.str() << "\n";
    }
    figures << "  " << m.name << ": photo L* " << own[0] << " +- " << own[1] << ", newly white at most "
            << 100.0 * most_bright << " %, spread at most " << most_spread << " times the photo's\n";
  }
  std::cout << "colour none:\n" << figures.str();
  EXPECT_GE(pairs, 60);
  EXPECT_EQ(wrong.str(), "") << wrong.str();
}

// At the default morph the face takes the model's shape on every frame of a clip with motion and
// zoom: no frame's picture falls back to the morph-0 picture while its neighbours differ from theirs
// (the jaw narrowing for one frame and snapping back). The model is a turned head under a hat brim,
// whose shape change folds triangles on some frames; the frames (a frontal portrait, a turned head
// and a small profile) sway and zoom.
TEST_F(FaceModels, TheShapeNeverJumpsToTheUnmorphedOne) {
  facephotos::PhotoMaker& maker = t_->maker();
  const Photo model = maker.turned_under_brim();
  auto morphed = engine_for(model.name, model.image), plain = engine_for(model.name + "_0", model.image);
  FrameParams p, p0;
  p0.morph_factor = 0.0;
  ASSERT_GT(p.morph_factor, 0.5);
  const std::pair<std::string, cv::Mat> sources[] = {
      {"grace_hopper", maker.portrait("grace_hopper")},
      {"hopper_yaw-25", maker.turned(maker.portrait("grace_hopper"), -25, 0)},
      {"camera", maker.portrait("camera")}};
  std::ostringstream jumps;
  for (const auto& [name, source] : sources) {
    const std::vector<cv::Mat> clip = maker.swaying_clip(source, 100);
    morphed->reset_tracking();
    plain->reset_tracking();
    // Per frame, the pixels that differ by more than 20 between the two pictures (-1: no face).
    std::vector<int> moved;
    for (std::size_t i = 0; i < clip.size(); ++i) {
      const auto a = morphed->process_image(clip[i], p), b = plain->process_image(clip[i], p0);
      ASSERT_TRUE(a && b);
      moved.push_back(a->faces == 1 && b->faces == 1 ? cv::countNonZero(change(a->image, b->image) > 20) : -1);
    }
    int fewest = 1 << 30, with_face = 0;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      if (moved[i] < 0) continue;
      ++with_face;
      fewest = std::min(fewest, moved[i]);
      const int before = i > 0 ? moved[i - 1] : -1, after = i + 1 < moved.size() ? moved[i + 1] : -1;
      const int least = std::min(before < 0 ? after : before, after < 0 ? before : after);
      if (least > 0 && moved[i] < 0.2 * least)
        jumps << "  " << name << " frame " << i << ": " << moved[i] << " pixels moved by morph, " << before << " and "
              << after << " on its neighbours\n";
    }
    std::cout << name << ": morph moves " << fewest << " pixels at least over " << with_face << " frames with the face\n";
    EXPECT_GE(with_face, 90) << name;
    EXPECT_GT(fewest, 0) << name << ": a frame with the frame's own shape whole";
  }
  EXPECT_EQ(jumps.str(), "") << "frames that fall back to the unmorphed shape:\n" << jumps.str();
}

// On a still frame, the default morph gives the model's shape as well: for every model on every
// frame of another person (the small profile included), its picture is not the morph-0 one.
TEST_F(FaceModels, TheDefaultMorphShapesEveryStillPair) {
  int pairs = 0;
  std::ostringstream unmoved;
  for (const Photo& m : t_->models()) {
    auto e = engine_for(m.name, m.image);
    for (const Frame& f : frames()) {
      if (person(f.photo.name) == person(m.name)) continue;
      FrameParams p, p0;
      p0.morph_factor = 0.0;
      const double moved = facephotos::moved_share(picture(*e, f, p), picture(*e, f, p0), f.hull);
      ++pairs;
      if (moved < 0.005) unmoved << "  " << m.name << " on " << f.photo.name << ": " << moved * 100 << " %\n";
    }
  }
  EXPECT_GE(pairs, 60);
  EXPECT_EQ(unmoved.str(), "") << "the default morph leaves the frame's own shape:\n" << unmoved.str();
}

// Hair pasted over a model's forehead (a fringe, strands, curls, a hat brim) is left out of the
// picture whole or kept whole, never in part: of the pixels where it lands when the model's mask
// is off, either nearly none or nearly all show it. A shine at the hairline is no hair: the
// forehead with it comes in as the one without it does.
TEST_F(FaceModels, HairIsLeftOutWholeOrKeptWhole) {
  int cases = 0;
  std::ostringstream partly;
  for (const Photo& m : t_->models()) {
    if (m.kind != "hair" && m.kind != "shine") continue;
    auto with = engine_for(m.name, m.image), without = engine_for(m.name + "_bare", m.base);
    for (const Frame& f : frames()) {
      const cv::Mat plain = f.photo.image;
      if (m.kind == "shine") {
        // As much of the face shows as without the shine.
        const int a = cv::countNonZero((change(picture(*with, f, FrameParams{}), plain) > 6) & f.hull);
        const int b = cv::countNonZero((change(picture(*without, f, FrameParams{}), plain) > 6) & f.hull);
        ++cases;
        if (a < 0.97 * b)
          partly << "  " << m.name << " on " << f.photo.name << ": " << a << " pixels replaced, without the shine " << b
                 << "\n";
        continue;
      }
      FrameParams keep;
      keep.use_dfm_mask = false;
      const double share = facephotos::hair_shown(plain, f.points, picture(*with, f, keep), picture(*without, f, keep),
                                                   picture(*with, f, FrameParams{}));
      if (share < 0) continue;
      ++cases;
      if (share > 0.15 && share < 0.85)
        partly << "  " << m.name << " on " << f.photo.name << ": " << share * 100 << " % of it shows\n";
    }
  }
  EXPECT_GE(cases, 20);
  EXPECT_EQ(partly.str(), "") << "hair in part:\n" << partly.str();
}

// The forehead's top edge comes in over a band wide enough that no line shows at 1x on a face of 200
// pixels: down the middle of the forehead, the share of the model's face in the picture (against
// the picture with every mask off) goes from a tenth to nine tenths over at least 8 % of the face's
// size, for every model without hair of its own on that frame.
TEST_F(FaceModels, TheForeheadsTopComesInOverABand) {
  const Frame* frame = nullptr;
  for (const Frame& f : frames())
    if (f.photo.name == "astronaut_x2") frame = &f;
  ASSERT_NE(frame, nullptr);
  const float size = facephotos::face_size(frame->points);
  ASSERT_GT(size, 190.f);
  int models = 0;
  std::ostringstream narrow;
  for (const Photo& m : t_->models()) {
    if (person(m.name) != "hopper" || m.kind == "hair") continue;
    auto e = engine_for(m.name, m.image);
    FrameParams bare;
    bare.use_dfm_mask = bare.use_src_mask = false;
    bare.blur_amount = bare.erode_amount = 0;
    const double band = facephotos::forehead_band(frame->photo.image, frame->points, picture(*e, *frame, bare),
                                                  picture(*e, *frame, FrameParams{}));
    ++models;
    if (band < 0) {
      narrow << "  " << m.name << ": too few columns measured\n";
      continue;
    }
    if (band < 0.08f * size) narrow << "  " << m.name << ": " << band << " pixels\n";
  }
  EXPECT_GE(models, 5);
  EXPECT_EQ(narrow.str(), "") << "the forehead's top comes in over too narrow a band (face " << size << " pixels):\n"
                              << narrow.str();
}

// The average face and its mirror pairs fit what the landmark network finds: on each portrait, the
// average face in its fitted pose lies close to the points, and the points found on the portrait
// flipped left to right, flipped back, lie where their mirror points lie on the portrait itself.
TEST_F(FaceModels, TheAverageFaceAndItsMirrorPairsFitThePortraits) {
  for (const char* name : {"grace_hopper", "astronaut", "camera"}) {
    const cv::Mat img = cv::imread(std::string(VELM_TEST_DATA_DIR) + "/" + name + ".jpg");
    cv::Mat flipped;
    cv::flip(img, flipped, 1);
    const std::vector<cv::Point2f> pts = largest_face(nets(), img, 0.5f).points;
    std::vector<cv::Point2f> back = largest_face(nets(), flipped, 0.5f).points;
    ASSERT_EQ(pts.size(), 468u) << name;
    ASSERT_EQ(back.size(), 468u) << name;
    for (auto& q : back) q.x = img.cols - 1 - q.x;
    const cv::Rect2f fb = cv::boundingRect(pts);
    const double size = std::max(fb.width, fb.height);
    const FacePose pose = fit_pose(pts);
    double fit = 0;
    int near = 0;
    for (int i = 0; i < kMeshPoints; ++i) {
      fit += std::pow(cv::norm(pose.project(kAverageFace[static_cast<std::size_t>(i)]) - pts[i]), 2);
      near += cv::norm(back[i] - pts[kMirrorPoint[static_cast<std::size_t>(i)]]) < 0.03 * size;
    }
    // (The camera portrait is a face in profile: the average face fits it less well, and the
    // network places the hidden side's points differently on it and on its mirror image.)
    const bool profile = std::string(name) == "camera";
    EXPECT_LT(std::sqrt(fit / kMeshPoints), (profile ? 0.06 : 0.03) * size) << name;
    EXPECT_GT(near, (profile ? 0.75 : 0.9) * kMeshPoints) << name;
  }
  // The ring around the outline mirrors as the outline does.
  for (int k = 0; k < kRingPoints; ++k) {
    const int m = mirror_point(kMeshPoints + k) - kMeshPoints;
    EXPECT_EQ(kFaceOval[static_cast<std::size_t>(m)], kMirrorPoint[static_cast<std::size_t>(kFaceOval[k])]) << k;
  }
}

// A head turned on the photograph is seen as turned, and its far side, which the photograph shows
// edge-on, takes its colour from the near side; a frontal photograph takes every point's own.
TEST_F(FaceModels, TheFarSideOfATurnedPhotographIsTakenFromTheNearSide) {
  facephotos::PhotoMaker& maker = t_->maker();
  const cv::Mat hopper = maker.portrait("grace_hopper");
  const Photo photos[] = {{"grace_hopper", "portrait", hopper, {}, {}},
                          {"hopper_yaw25", "turned", maker.turned(hopper, 25, 0), {}, {}},
                          {"astronaut_yaw-30", "turned", maker.turned(maker.portrait("astronaut"), -30, 0), {}, {}}};
  for (const Photo& m : photos) {
    const std::vector<cv::Point2f> pts = largest_face(nets(), m.image, 0.5f).points;
    ASSERT_EQ(pts.size(), 468u) << m.name;
    // The turn about the vertical axis, from the rotation's third row (the camera's axis).
    const FacePose pose = fit_pose(pts);
    const double yaw = std::asin(std::clamp(static_cast<double>(pose.rotation(2, 0)), -1.0, 1.0)) * 180 / CV_PI;
    const SeenSides seen = seen_sides(pts);
    // The share of its own colour on each half of the picture.
    double own[2] = {0, 0}, count[2] = {0, 0};
    const float middle = pts[1].x;
    for (int i = 0; i < kMeshPoints; ++i) {
      const int half = pts[i].x > middle;
      own[half] += seen.own[static_cast<std::size_t>(i)], count[half] += 1;
    }
    const double left = own[0] / count[0], right = own[1] / count[1];
    if (m.name == "grace_hopper") {
      EXPECT_LT(std::abs(yaw), 10) << m.name;
      EXPECT_GT(std::min(left, right), 0.97) << m.name;
    } else {
      EXPECT_GT(std::abs(yaw), 12) << m.name << " turned " << yaw;
      // The near side keeps its own; the far side (the smaller half) takes a good part from it.
      EXPECT_GT(std::max(left, right), 0.93) << m.name;
      EXPECT_LT(std::min(left, right), 0.85) << m.name;
    }
  }
}

// Of the skin (below the brows, without eyes and lips) on the half of a frame's face that matches
// the far side of a turned photograph (the side it sees worse: its outline point nearer the nose's
// tip, 234 or 454), the share of pixels of `out` darker (grey) by more than 25 than both `bare`
// and the frame near it.
double dark_on_far_side(const Frame& f, const std::vector<cv::Point2f>& model_pts, const cv::Mat& out,
                        const cv::Mat& bare) {
  const int far = cv::norm(model_pts[234] - model_pts[1]) < cv::norm(model_pts[454] - model_pts[1]) ? 234 : 454;
  const cv::Point2f a = f.points[10], b = f.points[152];
  auto side = [&](const cv::Point2f& q) { return (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x) > 0; };
  const bool want = side(f.points[static_cast<std::size_t>(far)]);
  cv::Mat g_out, g_bare, g_frame;
  cv::cvtColor(out, g_out, cv::COLOR_BGR2GRAY);
  cv::cvtColor(bare, g_bare, cv::COLOR_BGR2GRAY);
  cv::cvtColor(f.photo.image, g_frame, cv::COLOR_BGR2GRAY);
  // The two models' points differ a little, and the face's parts with them: each compared with
  // the darkest near it.
  const int r = std::max(1, cvRound(0.03f * facephotos::face_size(f.points)));
  const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  cv::erode(g_bare, g_bare, disc);
  cv::erode(g_frame, g_frame, disc);
  const cv::Mat skin = facephotos::skin_of(out.size(), f.points);
  int n = 0, dark = 0;
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x) {
      if (!skin.at<uchar>(y, x) || side(cv::Point2f(static_cast<float>(x), static_cast<float>(y))) != want) continue;
      ++n;
      const int v = g_out.at<uchar>(y, x);
      dark += v + 25 < g_bare.at<uchar>(y, x) && v + 25 < g_frame.at<uchar>(y, x);
    }
  return n > 0 ? static_cast<double>(dark) / n : 0.0;
}

// A turned photograph's far side is filled from the side it sees well, and only from skin: with a
// dark line drawn down the seen cheek, a strand of hair over the seen temple or a hat brim pulled
// down over that side, the far side of the picture shows nothing darker than both the picture of
// the photograph without it and the frame, beyond a trace, on every frame.
TEST_F(FaceModels, TheFarSideOfATurnedPhotographTakesOnlySkin) {
  const std::vector<Photo> marked = t_->maker().marked_turns();
  ASSERT_EQ(marked.size(), 3u);
  int pairs = 0;
  std::ostringstream copied;
  for (const Photo& m : marked) {
    const std::vector<cv::Point2f> pts = largest_face(nets(), m.base, 0.5f).points;
    ASSERT_EQ(pts.size(), 468u) << m.name;
    auto with = engine_for(m.name, m.image), without = engine_for(m.name + "_bare", m.base);
    for (const Frame& f : frames()) {
      // (The camera frame is a face in profile: it shows no far side.)
      if (f.photo.name == "camera") continue;
      for (const char* colour : {"none", "rct"}) {
        FrameParams p;
        p.color_transfer = colour;
        const double dark = dark_on_far_side(f, pts, picture(*with, f, p), picture(*without, f, p));
        ++pairs;
        std::printf("%s on %s, %s: %.3f %% of the far side darker\n", m.name.c_str(), f.photo.name.c_str(), colour,
                    100.0 * dark);
        if (dark > 0.002)
          copied << "  " << m.name << " on " << f.photo.name << " (" << colour << "): " << 100.0 * dark << " %\n";
      }
    }
  }
  EXPECT_GE(pairs, 30);
  EXPECT_EQ(copied.str(), "") << "the mark shows on the far side:\n" << copied.str();
}

// "none" gives a dim photograph with strong contrast the contrast of a face in the frame's light:
// its small spread is the dimness, not the face. On the astronaut's frames (her own face lit evenly
// among them: the fairest comparison there is), over the skin well inside the face, the lightness
// spread lies within the frame face's own times 0.75 to 1.3, the darkest twentieth (the 5th
// percentile of L*) within 8 L* of the frame's, and at most 2 % of the face turns nearly white where
// the frame is not. (The demo portrait's frames are left out: the dark rims of her glasses lie
// across the skin measured, and set its spread and its darkest twentieth; the camera's grey profile
// has a few hundred pixels of skin.)
TEST_F(FaceModels, ColourNoneGivesADimContrastyPhotoAFacesContrast) {
  int pairs = 0;
  std::ostringstream wrong, figures;
  for (const Photo& m : t_->maker().dim_contrast_models()) {
    auto e = engine_for(m.name, m.image);
    for (const Frame& f : frames()) {
      if (person(f.photo.name) != "astronaut") continue;
      const cv::Mat out = picture(*e, f, FrameParams{});
      const double bright = facephotos::newly_bright_share(out, f.photo.image, f.hull);
      const cv::Mat skin = replaced_skin(out, f);
      ASSERT_GT(cv::countNonZero(skin), 500) << m.name << " on " << f.photo.name;
      const double got = facephotos::lightness(out, skin)[1], own = facephotos::lightness(f.photo.image, skin)[1];
      // (8-bit L* to L* 0..100.)
      const double low = facephotos::lightness_below(out, skin, 0.05) * 100.0 / 255.0;
      const double own_low = facephotos::lightness_below(f.photo.image, skin, 0.05) * 100.0 / 255.0;
      ++pairs;
      figures << "  " << m.name << " on " << f.photo.name << ": spread " << got << " (frame " << own << "), 5th percentile L* "
              << low << " (frame " << own_low << "), newly nearly white " << 100.0 * bright << " %\n";
      std::ostringstream line;
      if (got < 0.75 * own || got > 1.3 * own) line << " spread " << got / own << " times the frame's;";
      if (std::abs(low - own_low) > 8.0) line << " 5th percentile " << low << " against " << own_low << ";";
      if (bright > 0.02) line << " " << 100.0 * bright << " % newly nearly white;";
      if (!line.str().empty()) wrong << "  " << m.name << " on " << f.photo.name << ":" << line.str() << "\n";
    }
  }
  std::cout << "dim contrasty photos, none:\n" << figures.str();
  EXPECT_GE(pairs, 6);
  EXPECT_EQ(wrong.str(), "") << wrong.str();
}

// Where "none" rolls the face's highlights off below the frame's brightest skin, it does so smoothly
// in value and in space: the colour step alone, on the model photographs' faces (the demo
// portrait's glasses with their reflections, a shine at a hairline, the astronaut, and the dim
// photograph with strong contrast) laid over the faces of the frames (their own people's too). In
// the face's highlights (the lighter of two neighbours lighter than three quarters of the frame's
// skin), two neighbouring pixels whose lightness (8-bit L*) in the photograph differs by 2 or less
// differ in the face by no more than that plus 10 levels. A roll-off switched on and off by the
// photograph's own lightness gives pale islands with a hard edge: neighbours of about one level,
// far apart. (Where the photograph's own lightness changes more, the face's may change more: a
// flat photograph's contrast is stretched on purpose.)
TEST_F(FaceModels, ColourNoneRollsHighlightsOffWithoutAStep) {
  int pairs = 0;
  std::ostringstream stepped, figures;
  // (The step moves the lightness by one curve and keeps a* and b*: jumps are judged in lightness.)
  auto lightness = [](const cv::Mat& bgr) {
    cv::Mat lab, l;
    cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
    cv::extractChannel(lab, l, 0);
    return l;
  };
  for (const Photo& m : t_->models()) {
    if (m.name != "grace_hopper" && m.name != "hopper_shine" && m.name != "astronaut" && m.name != "hopper_dim_contrast")
      continue;
    const std::vector<cv::Point2f> mp = largest_face(nets(), m.image, 0.5f).points;
    ASSERT_EQ(mp.size(), 468u) << m.name;
    for (const Frame& f : frames()) {
      // The photograph's face box laid over the frame's (each grown by a fifth).
      auto box = [](const std::vector<cv::Point2f>& pts, cv::Size size) {
        const cv::Rect2f b = cv::boundingRect(pts);
        const cv::Rect r(cvRound(b.x - 0.1f * b.width), cvRound(b.y - 0.1f * b.height), cvRound(1.2f * b.width),
                         cvRound(1.2f * b.height));
        return r & cv::Rect(0, 0, size.width, size.height);
      };
      const cv::Rect fr = box(f.points, f.photo.image.size()), mr = box(mp, m.image.size());
      cv::Mat face;
      cv::resize(m.image(mr), face, fr.size(), 0, 0, cv::INTER_AREA);
      const cv::Mat photo = face.clone(), target = f.photo.image(fr);
      const cv::Mat skin = facephotos::skin_of(f.photo.image.size(), f.points)(fr).clone();
      ColourScratch scratch;
      match_colour(face, target, skin, false, scratch);
      // Inside the face: the frame's hull, within the box.
      const cv::Mat inside = f.hull(fr);
      const cv::Mat a = lightness(face), b = lightness(photo);
      const double high = facephotos::lightness_below(target, skin, 0.75);
      int worst = 0;
      cv::Point at;
      for (int y = 0; y + 1 < a.rows; ++y)
        for (int x = 0; x + 1 < a.cols; ++x) {
          if (!inside.at<uchar>(y, x)) continue;
          for (const cv::Point d : {cv::Point(1, 0), cv::Point(0, 1)}) {
            if (!inside.at<uchar>(y + d.y, x + d.x)) continue;
            if (std::max(a.at<uchar>(y, x), a.at<uchar>(y + d.y, x + d.x)) < high) continue;
            const int own = std::abs(b.at<uchar>(y, x) - b.at<uchar>(y + d.y, x + d.x));
            if (own > 2) continue;
            const int excess = std::abs(a.at<uchar>(y, x) - a.at<uchar>(y + d.y, x + d.x)) - own;
            if (excess > worst) worst = excess, at = cv::Point(x, y) + fr.tl();
          }
        }
      ++pairs;
      figures << "  " << m.name << " on " << f.photo.name << ": largest jump beyond the photo's " << worst << " at " << at << "\n";
      if (worst > 10)
        stepped << "  " << m.name << " on " << f.photo.name << ": a jump " << worst << " levels beyond the photo's at " << at << "\n";
    }
  }
  std::cout << "highlight roll-off:\n" << figures.str();
  EXPECT_GE(pairs, 20);
  EXPECT_EQ(stepped.str(), "") << "steps the photograph does not have:\n" << stepped.str();
}

// What the replacement blends, measured: the share of the model's face in each pixel of the picture
// (the replacement's mask), and where the model's points were placed.
struct Blended {
  cv::Mat out, mask;
  std::vector<cv::Point2f> placed;
};
Blended blended(const std::shared_ptr<const FaceModel>& model, const Frame& f, const FrameParams& p) {
  FaceReplacer r;
  Blended b{f.photo.image.clone(), cv::Mat::zeros(f.photo.image.size(), CV_8U), {}};
  r.replace(model, f.points, p, b.out);
  if (!r.last_region().empty()) r.last_mask().copyTo(b.mask(r.last_region()));
  if (r.last_placed().size() >= static_cast<std::size_t>(kMeshPoints))
    b.placed.assign(r.last_placed().begin(), r.last_placed().begin() + kMeshPoints);
  return b;
}

// A turned photograph whose eyes and lips are far from its skin's colour (blue or green irises
// round dark pupils, red or dark lips, on fair and on dark skin, turned 15 to 30 degrees) gives a
// whole face on every frame of another person, at morph 0, 0.75 and 1: of the inner face (the hull
// of where the model's face is over a quarter, shrunk by 12 %, the frame's own open mouth left out;
// on the picture, the hull of the pixels changed by more than 10) at most
// 1 % is left as the frame's own (the model's face under 5 % there), on the picture as well as in
// the blend; and of the model's eyes and lips (their outlines as placed, within the inner face and
// beyond the outline's soft edge) no pixel takes more than 2 % of the frame. (The camera's 64-pixel profile is left out: a frame seen
// from the side shows the far half edge-on, which fades out by design.)
TEST_F(FaceModels, TheModelsEyesAndLipsAreNeverTheFrames) {
  int pairs = 0;
  std::ostringstream holes, figures;
  for (const Photo& m : t_->feature_models()) {
    const std::vector<cv::Point2f> mp = largest_face(nets(), m.image, 0.5f).points;
    ASSERT_EQ(mp.size(), 468u) << m.name;
    const auto model = make_face_model(m.name, m.image, mp);
    ASSERT_TRUE(model->mirrored) << m.name << " is not seen as turned";
    for (const Frame& f : frames()) {
      if (person(f.photo.name) == person(m.name) || f.photo.name == "camera") continue;
      for (const double morph : {0.0, 0.75, 1.0}) {
        FrameParams p;
        p.morph_factor = morph;
        const Blended b = blended(model, f, p);
        ASSERT_EQ(b.placed.size(), 468u) << m.name << " on " << f.photo.name;
        const cv::Mat inner = facephotos::inner_face(b.mask > 64, f.points);
        const int n = cv::countNonZero(inner);
        ASSERT_GT(n, 1000) << m.name << " on " << f.photo.name;
        const double blend_own = static_cast<double>(cv::countNonZero((b.mask <= 12) & inner)) / n;
        const double picture_own = facephotos::frame_own_share(b.out, f.photo.image, f.points);
        // The model's eyes and lips as placed; the mouth's opening (the frame's, or the model's
        // closed to it) is neither.
        cv::Mat parts = cv::Mat::zeros(b.mask.size(), CV_8U), mouth = parts.clone();
        for (const auto* group : {&kRightEye, &kLeftEye, &kOuterLips})
          cv::fillPoly(parts, std::vector<std::vector<cv::Point>>{polygon_of(b.placed, *group)}, cv::Scalar(255));
        // (Their outlines' own pixels belong to the skin beside them as much: left out.)
        cv::erode(parts, parts, cv::Mat());
        for (const auto* pts : {&b.placed, &f.points})
          cv::fillPoly(mouth, std::vector<std::vector<cv::Point>>{polygon_of(*pts, kInnerLips)}, cv::Scalar(255));
        const int grow = std::max(2, cvRound(0.03f * facephotos::face_size(f.points)));
        cv::dilate(mouth, mouth, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
        // Beyond the reach of the outline's own soft edge (its erosion and blur, given for a face of
        // 256 pixels): an eye's corner close to a turned frame's outline fades with it, as any face
        // does.
        cv::Mat whole = cv::Mat::zeros(b.mask.size(), CV_8U), away;
        {
          std::vector<cv::Point> on, hull;
          cv::findNonZero(b.mask > 64, on);
          cv::convexHull(on, hull);
          cv::fillConvexPoly(whole, hull, cv::Scalar(255));
        }
        cv::distanceTransform(whole, away, cv::DIST_L2, cv::DIST_MASK_3);
        const double reach = (std::abs(p.erode_amount) + p.blur_amount / 2.0 + 2.0) / 256.0 * facephotos::face_size(b.placed);
        parts &= inner & ~mouth & (away > reach);
        const int frames_parts = cv::countNonZero((b.mask < 250) & parts);
        double least = 255;
        cv::Point least_at;
        cv::minMaxLoc(b.mask, &least, nullptr, &least_at, nullptr, parts);
        ++pairs;
        figures << "  " << m.name << " on " << f.photo.name << ", morph " << morph << ": " << 100.0 * blend_own
                << " % of the inner face the frame's (picture: " << 100.0 * picture_own << " %), " << frames_parts
                << " of " << cv::countNonZero(parts) << " eye and lip pixels (least share " << least << " at " << least_at << ")\n";
        std::ostringstream line;
        if (blend_own > 0.01 || picture_own > 0.01)
          line << " " << 100.0 * blend_own << " % of the inner face left as the frame's (picture: " << 100.0 * picture_own
               << " %);";
        if (frames_parts > 0) line << " " << frames_parts << " pixels of its eyes and lips from the frame;";
        if (!line.str().empty()) holes << "  " << m.name << " on " << f.photo.name << ", morph " << morph << ":" << line.str() << "\n";
      }
    }
  }
  std::cout << "eyes and lips far from the skin's colour:\n" << figures.str();
  EXPECT_GE(pairs, 30);
  EXPECT_EQ(holes.str(), "") << "the frame's own face shows through the model's:\n" << holes.str();
}

}  // namespace
}  // namespace velm::faceeng
