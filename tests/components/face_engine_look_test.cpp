// How the replaced face looks, with the real networks on real photographs and on clips made from
// them by the real ffmpeg: the scene's light on the face, the model's hair and hat left out, model
// photographs that would give a poor face refused or turned upright, and following that never
// places a face where the frame has none. (Made model photographs: face_engine_models_test.cpp.)
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_model.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/face_tracker.h"
#include "real_nets_fixture.h"

namespace velm::faceeng {
namespace {

const std::string kData = VELM_TEST_DATA_DIR;
const std::string kModels = VELM_MODEL_DIR;

cv::Mat photo(const std::string& name) { return cv::imread(kData + "/" + name + ".jpg", cv::IMREAD_COLOR); }

class FaceLook : public RealNetsTest {
 protected:
  // An engine with the photograph `name` (a test photo, or a file in the temporary folder) as model.
  std::unique_ptr<FaceEnginePipeline> engine_with(const std::string& file) {
    auto e = std::make_unique<FaceEnginePipeline>("CPU", [] { return make_real_face_nets(kModels); });
    const std::string model = copy_as_model(file, std::to_string(models_++) + ".dfm");
    e->load_dfm_model(QString::fromStdString(model));
    return e;
  }
  // Frames of a clip the real ffmpeg makes from `inputs` (each a looped still) with `filter`.
  std::vector<cv::Mat> clip(const std::vector<std::string>& inputs, const std::string& filter, int frames) {
    const std::string out = path("clip" + std::to_string(clips_++) + ".avi");
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    for (const auto& in : inputs)
      args << "-loop" << "1" << "-framerate" << "15" << "-i" << QString::fromStdString(in);
    args << "-filter_complex" << QString::fromStdString(filter) << "-frames:v" << QString::number(frames) << "-c:v"
         << "mjpeg" << "-q:v" << "2" << QString::fromStdString(out);
    QProcess ff;
    ff.start("ffmpeg", args);
    EXPECT_TRUE(ff.waitForFinished(120000));
    EXPECT_EQ(ff.exitCode(), 0) << ff.readAllStandardError().toStdString();
    std::vector<cv::Mat> result;
    cv::VideoCapture cap(out);
    cv::Mat f;
    while (cap.read(f)) result.push_back(f.clone());
    return result;
  }

  int models_ = 0, clips_ = 0;
};

// Mean L*a*b* (L* 0..100, a* and b* around 0) of `img` over `mask`.
cv::Vec3d mean_lab(const cv::Mat& img, const cv::Mat& mask) {
  cv::Mat f, lab;
  img.convertTo(f, CV_32F, 1.0 / 255);
  cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
  const cv::Scalar m = cv::mean(lab, mask);
  return {m[0], m[1], m[2]};
}

cv::Mat changed(const cv::Mat& a, const cv::Mat& b, int above = 0) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
  return d > above;
}

// The skin of a face found in `img` (below the brows, without eyes and lips).
cv::Mat skin_of(const cv::Mat& img, const std::vector<cv::Point2f>& pts) {
  cv::Mat m(img.size(), CV_8U);
  const cv::Rect2f b = cv::boundingRect(pts);
  draw_skin_region(m, pts, {0, 0}, std::max(b.width, b.height));
  return m;
}

// The portrait made darker and brighter by ffmpeg (times 0.55 to 1.35 in 17 steps): the replaced
// face's mean lightness stays with the face it covers on every frame, with and without colour
// transfer; "rct" also keeps the colour of the skin (no green or magenta cast).
TEST_F(FaceLook, TheFaceTakesTheScenesLightThroughABrightnessSweep) {
  const std::string gain = "(0.55+0.05*N)";
  const std::vector<cv::Mat> frames =
      clip({kData + "/astronaut.jpg"},
           "[0:v]geq=r='clip(r(X,Y)*" + gain + ",0,255)':g='clip(g(X,Y)*" + gain + ",0,255)':b='clip(b(X,Y)*" + gain +
               ",0,255)'",
           17);
  ASSERT_EQ(frames.size(), 17u);
  // The sweep really darkens and brightens the face.
  const cv::Rect cheek(200, 120, 30, 30);
  EXPECT_LT(cv::mean(frames.front()(cheek))[2] * 1.9, cv::mean(frames.back()(cheek))[2]);
  for (const char* mode : {"none", "rct"}) {
    auto engine = engine_with(kData + "/grace_hopper.jpg");
    FrameParams p;
    p.color_transfer = mode;
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const auto out = engine->process_image(frames[n], p);
      ASSERT_TRUE(out);
      ASSERT_EQ(out->faces, 1) << mode << " frame " << n;
      const cv::Mat m = changed(out->image, frames[n]);
      ASSERT_GT(cv::countNonZero(m), 3000) << mode << " frame " << n;
      const cv::Vec3d d = mean_lab(out->image, m) - mean_lab(frames[n], m);
      EXPECT_LT(std::abs(d[0]), 4.0) << mode << " frame " << n << " dL* " << d[0];
      if (std::string(mode) == "rct") {
        // The cheeks, nose and chin where the frame is not clipped to white (the brightest frames
        // have no colour left on the forehead and nose): no cast against the skin they cover.
        const FacePoints pts = largest_face(nets(), frames[n], 0.5f);
        ASSERT_EQ(pts.points.size(), 468u);
        cv::Mat unclipped;
        cv::inRange(frames[n], cv::Scalar::all(0), cv::Scalar::all(249), unclipped);
        const cv::Mat skin = skin_of(frames[n], pts.points) & m;
        unclipped &= skin;
        const cv::Vec3d s = mean_lab(out->image, unclipped) - mean_lab(frames[n], unclipped);
        EXPECT_LT(std::abs(s[1]), 4.0) << "frame " << n << " da* " << s[1];
        EXPECT_LT(std::abs(s[2]), 4.0) << "frame " << n << " db* " << s[2];
        // Nor on any larger patch of it: the skin split in 4 x 4 blocks.
        const cv::Rect sb = cv::boundingRect(skin);
        for (int by = 0; by < 4; ++by)
          for (int bx = 0; bx < 4; ++bx) {
            const cv::Rect r(sb.x + bx * sb.width / 4, sb.y + by * sb.height / 4, sb.width / 4, sb.height / 4);
            const cv::Mat part = unclipped(r);
            if (2 * static_cast<std::size_t>(cv::countNonZero(part)) < part.total()) continue;
            const cv::Vec3d q = mean_lab(out->image(r), part) - mean_lab(frames[n](r), part);
            EXPECT_LT(std::abs(q[1]), 8.0) << "frame " << n << " block " << bx << "," << by << " da* " << q[1];
            EXPECT_LT(std::abs(q[2]), 8.0) << "frame " << n << " block " << bx << "," << by << " db* " << q[2];
          }
      }
    }
  }
}

// The model's hair and hat stay out of the face: a fringe painted onto the model photo's forehead
// (inside the face outline, from the outline down) is found at load time and never pasted, and the
// hat of the demo portrait neither.
TEST_F(FaceLook, TheModelsHairAndHatStayOut) {
  cv::Mat model = photo("astronaut");
  const FacePoints mp = largest_face(nets(), model, 0.5f);
  ASSERT_EQ(mp.points.size(), 468u);
  // A dark brown fringe over the upper forehead: the outline's top down to halfway to the brows.
  const cv::Point2f top = mp.points[10], brow = brow_line(mp.points);
  const cv::Rect2f fb = cv::boundingRect(mp.points);
  const cv::Scalar fringe_colour(20, 40, 70);
  cv::Mat fringe = cv::Mat::zeros(model.size(), CV_8U);
  cv::fillPoly(fringe, std::vector<std::vector<cv::Point>>{polygon_of(mp.points, kFaceOval)}, cv::Scalar(255));
  fringe(cv::Rect(0, cvRound((top.y + brow.y) / 2), model.cols, model.rows - cvRound((top.y + brow.y) / 2))) = 0;
  cv::dilate(fringe, fringe, cv::Mat(), cv::Point(-1, -1), 3);
  fringe(cv::Rect(0, 0, model.cols, cvRound(fb.y) - 10)) = 0;
  model.setTo(fringe_colour, fringe);
  ASSERT_GT(cv::countNonZero(fringe), 300);
  ASSERT_TRUE(cv::imwrite(path("fringe.png"), model));
  // On a portrait whose forehead is bare: the fringe's colour does not appear there.
  auto engine = engine_with(path("fringe.png"));
  for (const char* target : {"grace_hopper", "camera"}) {
    const cv::Mat img = photo(target);
    engine->reset_tracking();
    const auto out = engine->process_image(img, FrameParams{});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->faces, 1) << target;
    const cv::Mat m = changed(out->image, img, 2);
    ASSERT_GT(cv::countNonZero(m), 1500) << target;
    // Pixels the fringe's colour (within 30 per channel) that were not so before.
    cv::Mat now, before;
    cv::inRange(out->image, fringe_colour - cv::Scalar::all(30), fringe_colour + cv::Scalar::all(30), now);
    cv::inRange(img, fringe_colour - cv::Scalar::all(30), fringe_colour + cv::Scalar::all(30), before);
    // Counted above the frame's brows, where a fringe lands (the model's own brows are dark too).
    const FacePoints tp = largest_face(nets(), img, 0.5f);
    ASSERT_EQ(tp.points.size(), 468u);
    const int brows_y = cvRound(brow_line(tp.points).y - 0.03f * cv::boundingRect(tp.points).height);
    now(cv::Rect(0, brows_y, img.cols, img.rows - brows_y)) = 0;
    const int pasted = cv::countNonZero(now & ~before & m);
    // (Pasted whole, the fringe gives over 2000 such pixels here.)
    EXPECT_LT(pasted, 100) << target << ": " << pasted << " pixels of the fringe pasted";
  }
  // The demo portrait's navy hat reaches into its face outline: the model's mask leaves it out.
  const FacePoints hp = largest_face(nets(), photo("grace_hopper"), 0.5f);
  ASSERT_EQ(hp.points.size(), 468u);
  const cv::Mat hopper = photo("grace_hopper");
  cv::Mat hat_in_face = cv::Mat::zeros(hopper.size(), CV_8U);
  cv::fillPoly(hat_in_face, std::vector<std::vector<cv::Point>>{polygon_of(hp.points, kFaceOval)}, cv::Scalar(255));
  cv::Mat dark;
  cv::cvtColor(hopper, dark, cv::COLOR_BGR2GRAY);
  hat_in_face &= dark < 50;
  hat_in_face(cv::Rect(0, cvRound(brow_line(hp.points).y), hopper.cols, hopper.rows - cvRound(brow_line(hp.points).y))) = 0;
  const cv::Mat astronaut = photo("astronaut");
  auto demo = engine_with(kData + "/grace_hopper.jpg");
  const auto out = demo->process_image(astronaut, FrameParams{});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->faces, 1);
  cv::Mat g_out, g_in;
  cv::cvtColor(out->image, g_out, cv::COLOR_BGR2GRAY);
  cv::cvtColor(astronaut, g_in, cv::COLOR_BGR2GRAY);
  // Above the frame's brows (the model's glasses, brows and eyes below them are dark too).
  const FacePoints ap = largest_face(nets(), astronaut, 0.5f);
  ASSERT_EQ(ap.points.size(), 468u);
  const int above_brows = cvRound(brow_line(ap.points).y - 0.03f * cv::boundingRect(ap.points).height);
  cv::Mat darker = (g_out < 50) & (g_in >= 50);
  darker(cv::Rect(0, above_brows, darker.cols, darker.rows - above_brows)) = 0;
  const int darkened = cv::countNonZero(darker);
  EXPECT_GT(cv::countNonZero(hat_in_face), 40);
  EXPECT_LT(darkened, 40);
}

// The demo portrait: a frontal face over 180 pixels, accepted as a model.
TEST_F(FaceLook, TheDemoPortraitIsALargeFrontalFace) {
  auto engine = engine_with(kData + "/grace_hopper.jpg");
  ASSERT_TRUE(engine->is_ready());
  const auto m = engine->model();
  EXPECT_GE(std::min(m->face.width, m->face.height), 180) << engine->get_model_info().toStdString();
  EXPECT_GT(upright_score(m->points), 0.95f);
}

// Model photographs that would give a poor face: an upside-down portrait is turned upright, a
// JPEG whose data ends early is refused even when an end marker follows, and a face below the
// size floor is refused with the size found and the size wanted.
TEST_F(FaceLook, PoorModelPhotographsAreTurnedOrRefused) {
  FaceEnginePipeline engine("CPU", [] { return make_real_face_nets(kModels); });
  const cv::Mat hopper = photo("grace_hopper");
  cv::Mat flipped;
  cv::rotate(hopper, flipped, cv::ROTATE_180);
  ASSERT_TRUE(cv::imwrite(path("upside_down.jpg"), flipped));
  std::rename(path("upside_down.jpg").c_str(), path("upside_down.dfm").c_str());
  ASSERT_TRUE(engine.load_dfm_model(QString::fromStdString(path("upside_down.dfm"))));
  {
    const auto m = engine.model();
    EXPECT_GT(upright_score(m->points), 0.95f);
    // The texture shows the face upright: it matches the upright portrait's face region.
    auto upright = engine_with(kData + "/grace_hopper.jpg");
    const auto u = upright->model();
    // (The two crops differ a little in size, as the points found on each do.)
    cv::Mat turned, wrong, d;
    cv::resize(m->texture, turned, u->texture.size(), 0, 0, cv::INTER_AREA);
    cv::rotate(turned, wrong, cv::ROTATE_180);
    cv::absdiff(turned, u->texture, d);
    const double right_diff = cv::mean(d)[0];
    cv::absdiff(wrong, u->texture, d);
    EXPECT_LT(right_diff, 25.0);
    EXPECT_LT(right_diff * 2, cv::mean(d)[0]);
  }
  // A frame with a face, replaced by the turned model: the eyes stay above the mouth (the model's
  // dark eye region is pasted on the frame's eyes, not on its mouth).
  {
    const cv::Mat img = photo("astronaut");
    const auto out = engine.process_image(img, FrameParams{});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->faces, 1);
    const FacePoints back = largest_face(nets(), out->image, 0.5f);
    ASSERT_EQ(back.points.size(), 468u);
    EXPECT_GT(upright_score(back.points), 0.9f);
  }
  // Cut short, padded with an end marker.
  std::vector<std::uint8_t> bytes;
  cv::imencode(".jpg", hopper, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
  bytes.resize(bytes.size() * 6 / 10);
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  std::ofstream(path("cut.dfm"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    engine.load_dfm_model(QString::fromStdString(path("cut.dfm")));
    ADD_FAILURE() << "a JPEG cut short was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("damaged image: cut.dfm"), std::string::npos) << e.what();
  }
  // Small faces: the portrait scaled so that its face is about 45 pixels, then about 95.
  for (const auto& [scale, ok] : {std::pair{0.2, false}, std::pair{0.45, true}}) {
    cv::Mat small;
    cv::resize(hopper, small, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat canvas(600, 600, CV_8UC3, cv::Scalar(120, 120, 120));
    small.copyTo(canvas(cv::Rect(100, 100, small.cols, small.rows)));
    const std::string file = path("small" + std::to_string(ok) + ".png");
    ASSERT_TRUE(cv::imwrite(file, canvas));
    const std::string dfm = file.substr(0, file.size() - 4) + ".dfm";
    std::rename(file.c_str(), dfm.c_str());
    if (ok) {
      EXPECT_TRUE(engine.load_dfm_model(QString::fromStdString(dfm)));
      continue;
    }
    try {
      engine.load_dfm_model(QString::fromStdString(dfm));
      ADD_FAILURE() << "a face of about 45 pixels was accepted";
    } catch (const std::runtime_error& e) {
      const std::string why = e.what();
      EXPECT_NE(why.find("is only "), std::string::npos) << why;
      EXPECT_NE(why.find("at least 60 pixels"), std::string::npos) << why;
    }
  }
}

// The face a frame really has (found on that frame alone), or an empty box.
cv::Rect2f true_face(FaceNets& nets, const cv::Mat& frame) {
  const FacePoints f = largest_face(nets, frame, 0.5f);
  return f.points.empty() ? cv::Rect2f() : cv::Rect2f(cv::boundingRect(f.points));
}

// Where the output differs from the frame: the centre of the changed pixels.
cv::Point2f change_centre(const cv::Mat& out, const cv::Mat& frame) {
  const cv::Moments m = cv::moments(changed(out, frame, 8), true);
  return m.m00 > 0 ? cv::Point2f(static_cast<float>(m.m10 / m.m00), static_cast<float>(m.m01 / m.m00))
                   : cv::Point2f(-1, -1);
}

// Clips made by ffmpeg from the portraits: a size change (the source switched from 1280x720 to
// 640x360 and back) and a hard cut (one portrait on the left, then another on the right). Every
// frame with a face goes out with that face replaced, where the face is.
TEST_F(FaceLook, NoFrameGoesOutWithoutItsFaceOrWithAFaceElsewhere) {
  const std::string astro = kData + "/astronaut.jpg", cam = kData + "/camera.jpg";
  struct Part {
    std::vector<std::string> inputs;
    std::string filter;
  };
  const std::string big = "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x=700:y=100:shortest=1";
  const std::string small = big + ",scale=640:360";
  std::vector<cv::Mat> sized, cut;
  for (const std::string& f : {big, small, big}) {
    const auto part = clip({astro}, f, 6);
    ASSERT_EQ(part.size(), 6u);
    sized.insert(sized.end(), part.begin(), part.end());
  }
  const auto left = clip({astro}, "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x=60:y=100:shortest=1", 6);
  const auto right = clip({cam}, "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x=720:y=150:shortest=1", 6);
  ASSERT_EQ(left.size(), 6u);
  ASSERT_EQ(right.size(), 6u);
  cut = left;
  cut.insert(cut.end(), right.begin(), right.end());
  for (const auto& [name, frames] : {std::pair{"size change", &sized}, std::pair{"hard cut", &cut}}) {
    auto engine = engine_with(kData + "/grace_hopper.jpg");
    FrameParams p;
    for (std::size_t n = 0; n < frames->size(); ++n) {
      const cv::Mat& frame = (*frames)[n];
      const cv::Rect2f truth = true_face(nets(), frame);
      ASSERT_GT(truth.area(), 0.f) << name << " frame " << n;
      const auto out = engine->process_image(frame, p);
      ASSERT_TRUE(out);
      // The first frame of a wide picture may go by while the detector looks at its parts.
      if (n < 3 && out->faces == 0) continue;
      EXPECT_EQ(out->faces, 1) << name << " frame " << n;
      const cv::Point2f c = change_centre(out->image, frame);
      EXPECT_TRUE(truth.contains(c)) << name << " frame " << n << ": changed around " << c << ", face at " << truth;
      // Nothing changed far from the face.
      cv::Mat far = changed(out->image, frame, 8);
      const cv::Rect2f grown(truth.x - truth.width * 0.6f, truth.y - truth.height * 0.6f, truth.width * 2.2f,
                             truth.height * 2.2f);
      far(cv::Rect(grown) & cv::Rect(0, 0, frame.cols, frame.rows)) = 0;
      EXPECT_EQ(cv::countNonZero(far), 0) << name << " frame " << n;
    }
  }
}

}  // namespace
}  // namespace velm::faceeng
