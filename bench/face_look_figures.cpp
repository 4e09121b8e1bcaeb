// Pictures and figures of how the replaced face looks, with the real networks and the demo model:
// the demo model on the test portraits (default settings and "rct"), the mouth at 3x zoom
// (a smiling model on a closed mouth and a closed-mouth model on a smile), and the brightness
// sweep (the portrait made darker and brighter by ffmpeg, frame by frame: the mean L*a*b* of the
// changed pixels against the frame's own there).
//
//   face_look_figures <output folder> <tag>
//
// writes <tag>_<model>_on_<portrait>_<mode>.jpg and <tag>_mouth_<model>_on_<portrait>.png into
// the folder and prints the sweep as a table, the folded triangles of the placed mesh over the
// portraits and morph values, and the frames of a size change and a hard cut (clips made by
// ffmpeg) that went out without their face or with a face elsewhere.
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_pipeline.h"
#include "components/face_engine/face_replacer.h"

namespace {

using namespace velm::faceeng;

const std::string kData = VELM_TEST_DATA_DIR;
const std::string kModels = VELM_MODEL_DIR;

std::unique_ptr<FaceEnginePipeline> engine_with(const std::string& photo, const QTemporaryDir& dir) {
  auto e = std::make_unique<FaceEnginePipeline>("CPU", [] { return make_real_face_nets(kModels); });
  const std::string model = dir.filePath(QString::fromStdString(photo + ".dfm")).toStdString();
  std::ifstream in(kData + "/" + photo + ".jpg", std::ios::binary);
  std::ofstream(model, std::ios::binary) << in.rdbuf();
  e->load_dfm_model(QString::fromStdString(model));
  return e;
}

// Mean L*a*b* (L* 0..100, a* and b* centred on 0) of `img` over `mask`.
cv::Vec3d mean_lab(const cv::Mat& img, const cv::Mat& mask) {
  cv::Mat f, lab;
  img.convertTo(f, CV_32F, 1.0 / 255);
  cv::cvtColor(f, lab, cv::COLOR_BGR2Lab);
  const cv::Scalar m = cv::mean(lab, mask);
  return {m[0], m[1], m[2]};
}

bool run_ffmpeg(const QStringList& args) {
  QProcess ff;
  ff.start("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args);
  return ff.waitForFinished(120000) && ff.exitCode() == 0;
}

std::vector<cv::Mat> frames_of(const QString& file) {
  std::vector<cv::Mat> out;
  cv::VideoCapture cap(file.toStdString());
  cv::Mat f;
  while (cap.read(f)) out.push_back(f.clone());
  return out;
}

float area(cv::Point2f a, cv::Point2f b, cv::Point2f c) {
  return 0.5f * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
}

cv::Mat changed(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
  return d > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output folder> <tag>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1], tag = argv[2];
  QTemporaryDir dir;
  // The networks for finding the faces themselves, apart from the engines': the same for every
  // picture below.
  const auto nets = make_real_face_nets(kModels);
  const char* portraits[] = {"astronaut", "camera", "grace_hopper"};
  for (const char* model : {"grace_hopper", "astronaut"}) {
    auto e = engine_with(model, dir);
    for (const char* target : portraits) {
      if (std::string(target) == model) continue;
      const cv::Mat img = cv::imread(kData + "/" + target + ".jpg", cv::IMREAD_COLOR);
      for (const char* mode : {"none", "rct"}) {
        velm::FrameParams p;
        p.color_transfer = mode;
        e->reset_tracking();
        const auto r = e->process_image(img, p);
        if (!r || r->faces != 1) {
          std::fprintf(stderr, "%s on %s: no face\n", model, target);
          continue;
        }
        cv::imwrite(out + "/" + tag + "_" + model + "_on_" + target + "_" + mode + ".jpg", r->image,
                    {cv::IMWRITE_JPEG_QUALITY, 92});
        if (std::string(mode) != "none") continue;
        // The mouth, 3x.
        const FacePoints pts = largest_face(*nets, img, 0.5f);
        if (pts.points.empty()) continue;
        const cv::Rect2f fb = cv::boundingRect(pts.points);
        cv::Point2f c(0, 0);
        for (int i : kLips) c += pts.points[i];
        c *= 1.f / kLips.size();
        const int w = cvRound(fb.width * 0.6f), h = cvRound(fb.width * 0.35f);
        const cv::Rect m = cv::Rect(cvRound(c.x) - w / 2, cvRound(c.y) - h / 2, w, h) & cv::Rect(0, 0, img.cols, img.rows);
        cv::Mat zoom;
        cv::resize(r->image(m), zoom, cv::Size(), 3, 3, cv::INTER_NEAREST);
        cv::imwrite(out + "/" + tag + "_mouth_" + model + "_on_" + target + ".png", zoom);
      }
    }
  }

  // The brightness sweep: astronaut.jpg times 0.55, 0.60, ... 1.35 (17 frames), by ffmpeg.
  const QString clip = dir.filePath("sweep.avi");
  if (!run_ffmpeg({"-loop", "1", "-framerate", "15", "-i", QString::fromStdString(kData + "/astronaut.jpg"), "-vf",
                   "geq=r='clip(r(X,Y)*(0.55+0.05*N),0,255)':g='clip(g(X,Y)*(0.55+0.05*N),0,255)':"
                   "b='clip(b(X,Y)*(0.55+0.05*N),0,255)'",
                   "-frames:v", "17", "-c:v", "mjpeg", "-q:v", "2", clip})) {
    std::fprintf(stderr, "ffmpeg could not make the brightness sweep %s\n", clip.toLocal8Bit().constData());
    return 1;
  }
  std::printf("brightness sweep, model grace_hopper on astronaut (%s)\n", tag.c_str());
  std::printf("%-6s %-7s %8s %8s %8s %8s\n", "mode", "factor", "dL*", "da*", "db*", "dE76");
  for (const char* mode : {"none", "rct"}) {
    auto e = engine_with("grace_hopper", dir);
    cv::VideoCapture cap(clip.toStdString());
    cv::Mat frame;
    double worst_l = 0, worst_e = 0;
    for (int n = 0; cap.read(frame); ++n) {
      velm::FrameParams p;
      p.color_transfer = mode;
      const auto r = e->process_image(frame, p);
      if (!r || r->faces != 1) {
        std::printf("%-6s %-7.2f no face\n", mode, 0.55 + 0.05 * n);
        continue;
      }
      const cv::Mat m = changed(r->image, frame);
      const cv::Vec3d a = mean_lab(r->image, m), b = mean_lab(frame, m);
      const cv::Vec3d d = a - b;
      const double de = std::sqrt(d.dot(d));
      worst_l = std::max(worst_l, std::abs(d[0])), worst_e = std::max(worst_e, de);
      std::printf("%-6s %-7.2f %8.2f %8.2f %8.2f %8.2f\n", mode, 0.55 + 0.05 * n, d[0], d[1], d[2], de);
    }
    std::printf("%-6s worst |dL*| %.2f, worst dE76 %.2f\n", mode, worst_l, worst_e);
  }

  // Folded triangles: each portrait's points as model on each other's, morph 0.25 to 1.
  {
    std::vector<std::vector<cv::Point2f>> faces;
    for (const char* name : portraits) faces.push_back(largest_face(*nets, cv::imread(kData + "/" + name + ".jpg"), 0.5f).points);
    int cases = 0, folded_cases = 0, folded_total = 0;
    for (std::size_t m = 0; m < faces.size(); ++m)
      for (std::size_t t = 0; t < faces.size(); ++t) {
        if (m == t || faces[m].empty() || faces[t].empty()) continue;
        const auto tris = delaunay_triangles(with_outer_ring(faces[m]));
        const auto target = with_outer_ring(faces[t]);
        for (double morph : {0.25, 0.5, 0.75, 1.0}) {
          const auto placed = with_outer_ring(FaceReplacer::placed_shape(faces[m], faces[t], morph, 1.0, 0, 0));
          int folded = 0;
          for (const auto& tr : tris) {
            const float at = area(target[tr[0]], target[tr[1]], target[tr[2]]);
            const float ap = area(placed[tr[0]], placed[tr[1]], placed[tr[2]]);
            if (std::abs(at) >= 1e-2f && ((at > 0) != (ap > 0))) ++folded;
          }
          ++cases, folded_total += folded, folded_cases += folded > 0;
        }
      }
    std::printf("folded triangles: %d of %d model/target/morph cases fold, %d triangles in all\n", folded_cases, cases,
                folded_total);
  }

  // A size change (1280x720, 640x360, 1280x720) and a hard cut (one portrait on the left, another
  // on the right): frames with a face that went out unswapped, or changed away from the face.
  {
    const QString astro = QString::fromStdString(kData + "/astronaut.jpg"), cam = QString::fromStdString(kData + "/camera.jpg");
    const QString big = "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x=700:y=100:shortest=1";
    std::vector<cv::Mat> sized, cut;
    int k = 0;
    for (const QString& f : {big, big + ",scale=640:360", big}) {
      const QString file = dir.filePath(QString("part%1.avi").arg(k++));
      run_ffmpeg({"-loop", "1", "-framerate", "15", "-i", astro, "-filter_complex", f, "-frames:v", "6", "-c:v", "mjpeg", "-q:v", "2", file});
      for (auto& fr : frames_of(file)) sized.push_back(fr);
    }
    const QString l = dir.filePath("left.avi"), r = dir.filePath("right.avi");
    run_ffmpeg({"-loop", "1", "-framerate", "15", "-i", astro, "-filter_complex",
                "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x=60:y=100:shortest=1", "-frames:v", "6", "-c:v", "mjpeg", "-q:v", "2", l});
    run_ffmpeg({"-loop", "1", "-framerate", "15", "-i", cam, "-filter_complex",
                "color=c=gray:s=1280x720:r=15[bg];[bg][0:v]overlay=x=720:y=150:shortest=1", "-frames:v", "6", "-c:v", "mjpeg", "-q:v", "2", r});
    cut = frames_of(l);
    for (auto& fr : frames_of(r)) cut.push_back(fr);
    for (const auto& [name, frames] : {std::pair{"size change", &sized}, std::pair{"hard cut", &cut}}) {
      auto e = engine_with("grace_hopper", dir);
      int unswapped = 0, elsewhere = 0;
      for (std::size_t n = 0; n < frames->size(); ++n) {
        const cv::Mat& frame = (*frames)[n];
        const FacePoints truth = largest_face(*nets, frame, 0.5f);
        const auto res = e->process_image(frame, velm::FrameParams{});
        if (n < 3 && (!res || res->faces == 0)) continue;
        if (!res || res->faces == 0) {
          ++unswapped;
          continue;
        }
        cv::Mat d = changed(res->image, frame);
        const cv::Moments mo = cv::moments(d, true);
        const cv::Point2f c(static_cast<float>(mo.m10 / std::max(1.0, mo.m00)), static_cast<float>(mo.m01 / std::max(1.0, mo.m00)));
        if (truth.points.empty() || !cv::Rect2f(cv::boundingRect(truth.points)).contains(c)) ++elsewhere;
      }
      std::printf("%s: %zu frames, %d with a face went out unswapped, %d had the face placed elsewhere\n", name,
                  frames->size(), unswapped, elsewhere);
    }
  }
  return 0;
}
