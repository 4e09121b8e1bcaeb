// The face engine with its real networks on real photographs and on short videos made by ffmpeg
// from them (a pan and a zoom of the portrait), and the component loaded by name.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/face_tracker.h"
#include "outside/face_engine.h"
#include "outside/registry.h"
#include "real_nets_fixture.h"

namespace velm::faceeng {
namespace {

const std::string kData = VELM_TEST_DATA_DIR;
const std::string kModels = VELM_MODEL_DIR;
// Where the portrait's face is (512 x 512 picture): centre of the face, its nose tip.
const cv::Point2f kPortraitFace(222, 125);

cv::Mat portrait() { return cv::imread(kData + "/astronaut.jpg", cv::IMREAD_COLOR); }

FaceNetsFactory real_factory() {
  return [] { return make_real_face_nets(kModels); };
}

using RealNets = RealNetsTest;

cv::Point2f center_of(const std::vector<cv::Point2f>& pts) {
  const cv::Rect2f b = cv::boundingRect(pts);
  return {b.x + b.width / 2, b.y + b.height / 2};
}

TEST_F(RealNets, FindsThePortraitsFaceWithItsPoints) {
  const cv::Mat img = portrait();
  ASSERT_FALSE(img.empty());
  const auto found = detect_scaled(nets(), img, 0.5f, 640);
  ASSERT_EQ(found.size(), 1u);
  const cv::Rect2f box = found[0].box;
  EXPECT_NEAR(box.x + box.width / 2, kPortraitFace.x, 15);
  EXPECT_NEAR(box.y + box.height / 2, kPortraitFace.y, 20);
  EXPECT_GT(box.width, 70);
  EXPECT_LT(box.width, 140);
  // Key points: the person's right eye on the picture's left.
  EXPECT_LT(found[0].keypoints[0].x, found[0].keypoints[1].x);
  const FacePoints pts = largest_face(nets(), img, 0.5f);
  ASSERT_EQ(pts.points.size(), 468u);
  EXPECT_GT(pts.score, 0.5f);
  EXPECT_LT(cv::norm(pts.points[1] - cv::Point2f(222, 130)), 12.0);
  EXPECT_LT(pts.points[kRightEyeOuter].x, pts.points[kLeftEyeOuter].x);
  EXPECT_NEAR(pts.points[kRightEyeOuter].y, 105, 12);
  EXPECT_NEAR(pts.points[kLeftEyeOuter].y, 105, 12);
}

TEST_F(RealNets, FindsTheThreeQuarterFace) {
  const cv::Mat img = cv::imread(kData + "/camera.jpg", cv::IMREAD_COLOR);
  const FacePoints pts = largest_face(nets(), img, 0.5f);
  ASSERT_EQ(pts.points.size(), 468u);
  const cv::Point2f c = center_of(pts.points);
  EXPECT_NEAR(c.x, 215, 25);
  EXPECT_NEAR(c.y, 145, 25);
}

TEST_F(RealNets, LoadsPortraitsAndRefusesWhatIsNoFace) {
  FaceEnginePipeline engine("CPU", real_factory());
  const std::string good = copy_as_model(kData + "/astronaut.jpg", "astronaut.dfm");
  ASSERT_TRUE(engine.load_dfm_model(QString::fromStdString(good)));
  const std::string info = engine.get_model_info().toStdString();
  EXPECT_NE(info.find("astronaut.dfm | picture 512x512 | face "), std::string::npos) << info;
  // A picture without a face: the sky corner of the portrait.
  cv::imwrite(path("wall.png"), portrait()(cv::Rect(300, 0, 200, 120)));
  std::rename(path("wall.png").c_str(), path("wall.dfm").c_str());
  {
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(path("cut.dfm"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(path("text.dfm")) << "not a picture\n";
  }
  for (const char* bad : {"wall.dfm", "cut.dfm", "text.dfm"}) {
    EXPECT_THROW(engine.load_dfm_model(QString::fromStdString(path(bad))), std::runtime_error) << bad;
    EXPECT_TRUE(engine.is_ready());
  }
  EXPECT_NE(engine.get_model_info().toStdString().find("text.dfm"), std::string::npos);
}

// Makes a video with the real ffmpeg: the portrait on a grey 1280x720 canvas, panning right or
// growing. Returns the file, empty when ffmpeg failed.
std::string make_video(const std::string& dir, const std::string& name, const std::string& filter, int frames) {
  const std::string out = dir + "/" + name;
  QProcess ff;
  ff.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-loop", "1", "-framerate", "15", "-i",
                      QString::fromStdString(kData + "/astronaut.jpg"), "-filter_complex",
                      QString::fromStdString(filter), "-frames:v", QString::number(frames), "-c:v", "mjpeg",
                      "-q:v", "3", QString::fromStdString(out)});
  if (!ff.waitForFinished(60000) || ff.exitCode() != 0) return {};
  return out;
}

TEST_F(RealNets, FollowsThePortraitThroughAPanAndAZoom) {
  const int frames = 24;
  struct Clip {
    const char* name;
    std::string filter;
    cv::Point2f step;  // how far the face moves per frame
    float growth;      // how much wider it gets per frame, relative to its first width
  };
  const std::vector<Clip> clips = {
      {"pan.avi", "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x='100+12*n':y=80:shortest=1", {12, 0}, 0},
      {"zoom.avi",
       "[0:v]scale=w='trunc(384*(1+0.03*n)/2)*2':h='trunc(384*(1+0.03*n)/2)*2':eval=frame[s];"
       "color=c=gray:s=1280x720:r=15[bg];[bg][s]overlay=x=400:y=40:shortest=1",
       {0, 0}, 0.03f},
  };
  for (const auto& clip : clips) {
    const std::string file = make_video(dir_.path().toStdString(), clip.name, clip.filter, frames);
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make " << clip.name;
    cv::VideoCapture cap(file);
    ASSERT_TRUE(cap.isOpened());
    FaceTracker tracker;
    FrameParams p;
    int n = 0, detections = 0;
    cv::Mat frame;
    std::vector<cv::Point2f> first;
    int first_n = 0;
    while (cap.read(frame)) {
      ASSERT_EQ(frame.size(), cv::Size(1280, 720));
      const auto& faces = tracker.update(nets(), frame, p);
      if (tracker.stats().detected) ++detections;
      // Until found, each frame looks at one of the detector's three views of the wide frame.
      if (faces.empty() && first.empty() && n < 2) {
        ++n;
        continue;
      }
      ASSERT_EQ(faces.size(), 1u) << clip.name << " frame " << n;
      // The followed points against the points found afresh on this frame alone.
      const FacePoints fresh = largest_face(nets(), frame, 0.5f);
      ASSERT_EQ(fresh.points.size(), 468u) << clip.name << " frame " << n;
      const cv::Rect2f fb = cv::boundingRect(fresh.points);
      const float tol = 0.06f * fb.width;  // a few pixels
      double worst = 0;
      for (std::size_t i = 0; i < fresh.points.size(); ++i)
        worst = std::max(worst, cv::norm(faces[0].points[i] - fresh.points[i]));
      EXPECT_LT(cv::norm(center_of(faces[0].points) - center_of(fresh.points)), tol) << clip.name << " frame " << n;
      EXPECT_LT(worst, 2.5 * tol) << clip.name << " frame " << n;
      if (first.empty()) first = fresh.points, first_n = n;
      if (n == frames - 1) {
        // The clip really moved or zoomed the face.
        const cv::Point2f moved = center_of(fresh.points) - center_of(first);
        const float grown = fb.width / cv::boundingRect(first).width - 1.f;
        const float expected_growth = (1 + clip.growth * n) / (1 + clip.growth * first_n) - 1;
        if (clip.growth == 0) {
          EXPECT_NEAR(moved.x, clip.step.x * (n - first_n), 8) << clip.name;
        }
        EXPECT_NEAR(grown, expected_growth, 0.06) << clip.name;
      }
      ++n;
    }
    EXPECT_EQ(n, frames);
    EXPECT_LE(detections, 4) << clip.name;
  }
}

TEST_F(RealNets, ReplacesThePortraitsFaceWithAnotherFace) {
  FaceEnginePipeline engine("CPU", real_factory());
  ASSERT_TRUE(engine.load_dfm_model(QString::fromStdString(copy_as_model(kData + "/camera.jpg", "cam.dfm"))));
  const cv::Mat img = portrait();
  FrameParams p;
  p.color_transfer = "rct";
  const auto out = engine.process_image(img, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->faces, 1);
  cv::Mat d;
  cv::absdiff(out->image, img, d);
  cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::mean(d(cv::Rect(200, 100, 40, 40)))[0], 8.0);
  // Outside the face's box widened by half nothing changes.
  cv::Mat far = cv::Mat::ones(img.size(), CV_8U) * 255;
  cv::rectangle(far, cv::Rect(140, 30, 170, 200), cv::Scalar(0), cv::FILLED);
  EXPECT_EQ(cv::countNonZero((d > 0) & far), 0);
}

TEST_F(RealNets, ChoosesAmongTwoPortraits) {
  // Two copies side by side, the right one smaller.
  cv::Mat two(512, 1024, CV_8UC3, cv::Scalar(128, 128, 128));
  portrait().copyTo(two(cv::Rect(0, 0, 512, 512)));
  cv::Mat small;
  cv::resize(portrait(), small, {384, 384});
  small.copyTo(two(cv::Rect(600, 64, 384, 384)));
  const cv::Point2f left = kPortraitFace, right = cv::Point2f(600, 64) + kPortraitFace * 0.75f;
  FaceEnginePipeline engine("CPU", real_factory());
  ASSERT_TRUE(engine.load_dfm_model(QString::fromStdString(copy_as_model(kData + "/camera.jpg", "cam.dfm"))));
  auto changed = [&](const cv::Mat& out, cv::Point2f c) {
    cv::Mat d;
    cv::absdiff(out(cv::Rect(cvRound(c.x) - 15, cvRound(c.y) - 15, 30, 30)), two(cv::Rect(cvRound(c.x) - 15, cvRound(c.y) - 15, 30, 30)), d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3 > 5;
  };
  FrameParams p;
  p.max_faces = 2;
  p.sort_by = "left_right";
  p.face_id = 1;
  auto out = engine.process_image(two, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->faces, 2);
  EXPECT_FALSE(changed(out->image, left));
  EXPECT_TRUE(changed(out->image, right));
  p.swap_all_faces = true;
  out = engine.process_image(two, p);
  EXPECT_TRUE(changed(out->image, left));
  EXPECT_TRUE(changed(out->image, right));
}

// The component as the window binds it: by name from the component folder, models found beside it.
TEST_F(RealNets, ComponentLoadsTheDemoModelAndReplaces) {
  struct SearchPath {
    QStringList saved = outside::Registry::instance().search_path();
    SearchPath() { outside::Registry::instance().set_search_path({VELM_COMPONENT_DIR}); }
    ~SearchPath() { outside::Registry::instance().set_search_path(saved); }
  } path_scope;
  // The networks run on the CPU only: one device, and no other name is taken.
  EXPECT_EQ(get_available_devices(), QStringList{"CPU"});
  EXPECT_THROW(make_face_pipeline("TPU"), std::runtime_error);
  EXPECT_THROW(make_face_pipeline("OpenCL"), std::runtime_error);
  FacePipelinePtr engine = make_face_pipeline("CPU");
  EXPECT_EQ(engine->_device_name(), "CPU");
  ASSERT_TRUE(engine->load_dfm_model(QString::fromStdString(copy_as_model(kData + "/astronaut.jpg", "demo.dfm"))));
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(70, 80, 90));
  cv::Mat cam = cv::imread(kData + "/camera.jpg", cv::IMREAD_COLOR);
  cam.copyTo(frame(cv::Rect(300, 100, 512, 512)));
  // A small face at the frame's left: found within the detector's three views of a wide frame.
  std::optional<FaceOutput> out;
  for (int i = 0; i < 3 && !(out && out->faces == 1); ++i) out = engine->process_image(frame, FrameParams{});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->faces, 1);
  EXPECT_GT(cv::norm(out->image, frame, cv::NORM_L1), 1e4);
}

// Two loaders and a frame worker on one engine with the real networks (also run by hand under
// ThreadSanitizer).
TEST_F(RealNets, LoadsAndFramesOverlap) {
  FaceEnginePipeline engine("CPU", real_factory());
  const std::string a = copy_as_model(kData + "/astronaut.jpg", "a.dfm");
  const std::string b = copy_as_model(kData + "/camera.jpg", "b.dfm");
  ASSERT_TRUE(engine.load_dfm_model(QString::fromStdString(a)));
  const cv::Mat img = portrait();
  std::atomic<int> loaders_left{2}, frames{0}, faces{0};
  auto loader = [&](const std::string& file) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine.load_dfm_model(QString::fromStdString(file)));
    --loaders_left;
  };
  std::thread t1(loader, a), t2(loader, b);
  std::thread worker([&] {
    while (loaders_left > 0 || frames < 3) {
      const auto out = engine.process_image(img, FrameParams{});
      ASSERT_TRUE(out);
      ++frames;
      faces += out->faces;
    }
  });
  t1.join();
  t2.join();
  worker.join();
  EXPECT_EQ(faces.load(), frames.load());
}

// The portrait moved by `shift` pixels right and down: the picture is enlarged four times, cut at
// an offset of whole enlarged pixels and shrunk back, so every frame is made the same way.
cv::Mat portrait_shifted_by_quarters(int quarters) {
  cv::Mat big;
  cv::resize(portrait(), big, cv::Size(), 4, 4, cv::INTER_CUBIC);
  const int off = 4 - quarters;
  cv::Mat out;
  cv::resize(big(cv::Rect(off, off, big.cols - 8, big.rows - 8)), out, cv::Size(big.cols / 4 - 2, big.rows / 4 - 2), 0,
             0, cv::INTER_AREA);
  return out;
}

double mean_distance(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b, cv::Point2f shift) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += cv::norm(a[i] - (b[i] + shift));
  return sum / static_cast<double>(a.size());
}

// A face moved by a quarter pixel gives the landmarker the same crop moved by a quarter pixel, so
// its points move with the face. Crops cut at whole pixels (the box rounded out) move in jumps,
// and the points stray from where the face went.
TEST_F(RealNets, LandmarkCropsFollowSubPixelMoves) {
  std::vector<cv::Mat> frames;
  for (int q = 0; q < 4; ++q) frames.push_back(portrait_shifted_by_quarters(q));
  const FacePoints first = largest_face(nets(), frames[0], 0.5f);
  ASSERT_EQ(first.points.size(), 468u);
  auto rounded_crop = [](const std::vector<cv::Point2f>& pts, float scale) {
    FaceCrop c = crop_from_points(pts, scale);
    const cv::Rect b = cv::boundingRect(pts);
    c.center = {b.x + b.width / 2.f, b.y + b.height / 2.f};
    c.size = std::max(b.width, b.height) * scale;
    return c;
  };
  // The same points moved with the face: one landmark pass on the crop made from them.
  double exact = 0, rounded = 0, pipeline = 0;
  std::vector<cv::Point2f> exact0, rounded0, pipeline0;
  for (int q = 0; q < 4; ++q) {
    const cv::Point2f shift(q / 4.f, q / 4.f);
    std::vector<cv::Point2f> moved = first.points;
    for (auto& p : moved) p += shift;
    const FacePoints e = nets().landmarks(frames[q], crop_from_points(moved, kLandmarkCropScale));
    const FacePoints r = nets().landmarks(frames[q], rounded_crop(moved, kLandmarkCropScale));
    const FacePoints whole = largest_face(nets(), frames[q], 0.5f);
    ASSERT_EQ(e.points.size(), 468u);
    ASSERT_EQ(r.points.size(), 468u);
    ASSERT_EQ(whole.points.size(), 468u);
    if (q == 0) {
      exact0 = e.points, rounded0 = r.points, pipeline0 = whole.points;
      continue;
    }
    exact += mean_distance(e.points, exact0, shift) / 3;
    rounded += mean_distance(r.points, rounded0, shift) / 3;
    pipeline += mean_distance(whole.points, pipeline0, shift) / 3;
  }
  RecordProperty("exact_crop_px", std::to_string(exact));
  RecordProperty("rounded_crop_px", std::to_string(rounded));
  RecordProperty("pipeline_px", std::to_string(pipeline));
  std::cout << "points off the moved face: exact crops " << exact << " px, whole-pixel crops " << rounded
            << " px, whole pipeline " << pipeline << " px\n";
  // Measured: exact 0.07 px, whole-pixel 0.23 px; the pipeline 0.14 px (0.19 px with whole-pixel
  // crops).
  EXPECT_LT(exact, 0.5 * rounded);
  EXPECT_LT(exact, 0.12);
  EXPECT_LT(pipeline, 0.17);
}

}  // namespace
}  // namespace velm::faceeng
