// Pictures and figures of how the replaced face looks, with the real networks, on the model
// photographs and frames of tests/face_photos (the portraits, heads turned 15 to 30 degrees, dim
// warm light and colour casts, a fringe, strands, curls, a hat brim, a shine, a turned head with a
// line, a strand or a brim over the side it sees well, and turned heads whose eyes and lips are far
// from their skin's colour):
//
//   face_look_figures <folder> <tag>
//     writes into <folder>/<tag>/ the face of every model on three frames of other people, "none"
//     and "rct" (1x crops), and prints per model what the look tests measure (the shape's reach,
//     the photograph's backdrop in the picture, clipping, chroma and hue with "none", hair shown,
//     the inner face left as the frame's own, the forehead's band), the brightness sweep (light
//     following the scene) and the frames of a size change and a hard cut that went out without
//     their face;
//   face_look_figures --sheets <folder> <before tag> <after tag> <out folder>
//     puts the two tags' crops side by side: sheet_<group>.jpg (1x), edges_3x.jpg, and
//     features_3x.jpg (the eyes and the mouth at 3x).
// Built against an earlier engine (bench/compare-old ... --take), it makes that engine's crops.
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/face_pipeline.h"
#include "face_photos/face_photos.h"
#include "face_photos/look_measures.h"

namespace {

using namespace velm::faceeng;
using velm::facephotos::person;
using velm::facephotos::Photo;
namespace look = velm::facephotos;

const std::string kData = VELM_TEST_DATA_DIR;
const std::string kModels = VELM_MODEL_DIR;

struct Frame {
  std::string name;
  cv::Mat image, hull;
  std::vector<cv::Point2f> points;
};

std::unique_ptr<FaceEnginePipeline> engine_for(const std::string& name, const cv::Mat& img, const QTemporaryDir& dir) {
  const std::string file = dir.filePath(QString::fromStdString(name + ".png")).toStdString();
  cv::imwrite(file, img);
  const std::string model = file.substr(0, file.size() - 4) + ".dfm";
  std::rename(file.c_str(), model.c_str());
  auto e = std::make_unique<FaceEnginePipeline>("CPU", [] { return make_real_face_nets(kModels); });
  e->load_dfm_model(QString::fromStdString(model));
  return e;
}

cv::Mat picture(FaceEnginePipeline& e, const Frame& f, const velm::FrameParams& p) {
  e.reset_tracking();
  const auto r = e.process_image(f.image, p);
  return r && r->faces == 1 ? r->image : f.image;
}

// The square around a face, 1.3 times its size, within the picture.
cv::Rect around(const Frame& f) {
  const cv::Rect2f b = cv::boundingRect(f.points);
  const float side = 1.3f * std::max(b.width, b.height);
  const cv::Rect r(cvRound(b.x + b.width / 2 - side / 2), cvRound(b.y + b.height / 2 - side / 2), cvRound(side),
                   cvRound(side));
  return r & cv::Rect(0, 0, f.image.cols, f.image.rows);
}

// The three frames of other people a model is shown on: faces of about 100 pixels or less.
std::vector<std::string> sheet_frames(const std::string& model) {
  if (person(model) == "astronaut") return {"grace_hopper_half", "hopper_yaw-25_half", "camera"};
  if (person(model) == "camera") return {"astronaut", "astronaut_yaw25", "grace_hopper_half"};
  return {"astronaut", "astronaut_yaw25", "camera"};
}

// The groups of models the sheets show, and the pairs the edges sheet shows at 3x.
const std::vector<std::pair<std::string, std::vector<std::string>>> kGroups = {
    {"portraits_turned",
     {"grace_hopper", "astronaut", "camera", "hopper_yaw25", "hopper_yaw-20_pitch15", "astronaut_yaw-30",
      "astronaut_yaw15_pitch-20_roll15"}},
    {"light", {"hopper_dim_warm", "astronaut_dim_warm", "hopper_dim_contrast", "astronaut_dim_contrast", "hopper_green", "astronaut_magenta"}},
    {"hair", {"hopper_fringe", "hopper_strands", "hopper_curls", "astronaut_brim", "hopper_shine"}},
    {"marked", {"astronaut_yaw-30_line", "astronaut_yaw-30_strand", "astronaut_yaw-30_brim"}},
    {"features",
     {"hopper_blue_eyes_red_lips_yaw25", "astronaut_green_eyes_dark_lips_yaw-20_pitch10",
      "hopper_dark_skin_green_eyes_yaw-30", "astronaut_dark_skin_blue_eyes_red_lips_yaw15"}},
};

// The eyes' and the mouth's box on a frame's face, each a little grown (the 3x sheet's crops).
std::vector<std::pair<std::string, cv::Rect>> feature_boxes(const Frame& f) {
  std::vector<std::pair<std::string, cv::Rect>> out;
  const float size = look::face_size(f.points);
  for (const auto& [name, group] : {std::pair{"eyes", std::vector<int>{33, 133, 263, 362, 159, 145, 386, 374, 70, 300}},
                                    std::pair{"mouth", kOuterLips}}) {
    std::vector<cv::Point2f> pts;
    for (int i : group) pts.push_back(f.points[static_cast<std::size_t>(i)]);
    const cv::Rect2f b = cv::boundingRect(pts);
    const float m = 0.06f * size;
    out.emplace_back(name, cv::Rect(cvRound(b.x - m), cvRound(b.y - m), cvRound(b.width + 2 * m), cvRound(b.height + 2 * m)) &
                               cv::Rect(0, 0, f.image.cols, f.image.rows));
  }
  return out;
}

int figures(const std::string& folder, const std::string& tag) {
  QTemporaryDir dir;
  const std::string out = folder + "/" + tag;
  std::filesystem::create_directories(out);
  look::PhotoMaker maker(kModels, kData, dir.path().toStdString());
  const auto nets = make_real_face_nets(kModels);
  std::vector<Photo> models = maker.models();
  for (Photo& p : maker.marked_turns()) models.push_back(std::move(p));
  for (Photo& p : maker.feature_models()) models.push_back(std::move(p));
  std::vector<Frame> frames;
  for (Photo& p : maker.targets()) frames.push_back({p.name, p.image, {}, {}});
  for (const char* name : {"grace_hopper", "hopper_yaw-25"})
    for (const Frame& f : std::vector<Frame>(frames))
      if (f.name == name) {
        cv::Mat half;
        cv::resize(f.image, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        frames.push_back({f.name + "_half", half, {}, {}});
      }
  for (Frame& f : frames) {
    f.points = largest_face(*nets, f.image, 0.5f).points;
    f.hull = look::face_hull(f.image.size(), f.points);
    if (f.points.empty()) std::fprintf(stderr, "no face on frame %s\n", f.name.c_str());
  }
  // The test table's frames: the made ones at their own size.
  auto tested = [](const Frame& f) { return f.name.find("_half") == std::string::npos; };

  std::printf("figures of %s: per model, over the frames of other people (min / mean / max)\n", tag.c_str());
  std::printf("%-46s %-20s %-14s %-20s %-26s %-12s %-12s %-20s\n", "model", "moved by morph %", "green px",
              "clipped % (none)", "chroma (model: out)", "hue turn", "hair shown %", "frame's own % (none)");
  for (const Photo& m : models) {
    auto e = engine_for(m.name, m.image, dir);
    auto cut = m.name == "camera" ? nullptr : engine_for(m.name + "_cut", maker.on_backdrop(m.image), dir);
    std::unique_ptr<FaceEnginePipeline> bare;
    if (m.kind == "hair") bare = engine_for(m.name + "_bare", m.base, dir);
    const std::vector<cv::Point2f> mp = largest_face(*nets, m.image, 0.5f).points;
    const cv::Vec2d own = look::mean_ab(m.image, look::skin_of(m.image.size(), mp));
    struct Range {
      double lo = 1e9, sum = 0, hi = -1e9;
      int n = 0;
      void add(double v) { lo = std::min(lo, v), hi = std::max(hi, v), sum += v, ++n; }
      std::string text(double k = 1.0, const char* fmt = "%.1f") const {
        if (n == 0) return "-";
        char a[32], b[32], c[32];
        std::snprintf(a, sizeof a, fmt, lo * k), std::snprintf(b, sizeof b, fmt, sum / n * k);
        std::snprintf(c, sizeof c, fmt, hi * k);
        return std::string(a) + " / " + b + " / " + c;
      }
    } moved, green, clipped, chroma, turn, hair, own_left;
    for (const Frame& f : frames) {
      if (!tested(f) || f.points.empty() || person(f.name) == person(m.name)) continue;
      velm::FrameParams p;
      const cv::Mat now = picture(*e, f, p);
      if (f.name != "camera") {
        velm::FrameParams m0 = p, m1 = p;
        m0.morph_factor = 0.0, m1.morph_factor = 1.0;
        moved.add(look::moved_share(picture(*e, f, m0), picture(*e, f, m1), f.hull));
      }
      if (cut) green.add(look::green_pixels(picture(*cut, f, p), f.image));
      const cv::Mat replaced = (look::change(now, f.image) > 6) & f.hull;
      clipped.add(look::clipped_share(now, f.image, replaced));
      // (The camera's 64-pixel profile shows the far half edge-on, which fades out by design.)
      if (f.name != "camera") own_left.add(look::frame_own_share(now, f.image, f.points));
      const cv::Mat inner = look::well_inside(f.hull, look::face_size(f.points), 0.08f);
      const cv::Vec2d got = look::mean_ab(now, replaced & inner & look::skin_of(now.size(), f.points));
      chroma.add(look::chroma_of(got));
      if (look::chroma_of(own) > 6) turn.add(look::hue_turn(look::hue_of(got), look::hue_of(own)));
      if (bare) {
        velm::FrameParams keep = p;
        keep.use_dfm_mask = false;
        const double s = look::hair_shown(f.image, f.points, picture(*e, f, keep), picture(*bare, f, keep), now);
        if (s >= 0) hair.add(s);
      }
    }
    char own_chroma[16];
    std::snprintf(own_chroma, sizeof own_chroma, "%.1f: ", look::chroma_of(own));
    std::printf("%-46s %-20s %-14s %-20s %-26s %-12s %-12s %-20s\n", m.name.c_str(), moved.text(100).c_str(),
                green.text(1, "%.0f").c_str(), clipped.text(100).c_str(), (own_chroma + chroma.text()).c_str(),
                turn.text(1, "%.0f").c_str(), hair.text(100, "%.0f").c_str(), own_left.text(100, "%.2f").c_str());
    // The crops of the sheets; for the photographs with features far from their skin's colour, also
    // the eyes and the mouth.
    for (const std::string& name : sheet_frames(m.name))
      for (const Frame& f : frames) {
        if (f.name != name || f.points.empty()) continue;
        for (const char* mode : {"none", "rct"}) {
          velm::FrameParams p;
          p.color_transfer = mode;
          const cv::Mat pic = picture(*e, f, p);
          cv::imwrite(out + "/" + m.name + "__" + f.name + "_" + mode + ".png", pic(around(f)));
          if (m.kind == "features")
            for (const auto& [part, box] : feature_boxes(f))
              cv::imwrite(out + "/" + m.name + "__" + f.name + "_" + mode + "_" + part + ".png", pic(box));
        }
      }
  }

  // The forehead's band on the face of 200 pixels, for the models without hair of their own.
  for (const Frame& f : frames) {
    if (f.name != "astronaut_x2") continue;
    std::printf("\nforehead's top, 10 %% to 90 %% of the model's face, on %s (face %.0f px): ", f.name.c_str(),
                look::face_size(f.points));
    for (const Photo& m : models) {
      if (person(m.name) != "hopper" || m.kind == "hair") continue;
      auto e = engine_for(m.name + "_band", m.image, dir);
      velm::FrameParams bare;
      bare.use_dfm_mask = bare.use_src_mask = false;
      bare.blur_amount = bare.erode_amount = 0;
      std::printf("%s %.0f px; ", m.name.c_str(),
                  look::forehead_band(f.image, f.points, picture(*e, f, bare), picture(*e, f, velm::FrameParams{})));
    }
    std::printf("\n");
  }

  // The brightness sweep: astronaut.jpg times 0.55, 0.60, ... 1.35 (17 frames), by ffmpeg, the demo
  // model: the changed pixels' mean L*a*b* against the frame's own there.
  const cv::Mat sweep_base = maker.portrait("astronaut");
  std::printf("\nbrightness sweep, model grace_hopper on astronaut (%s)\n", tag.c_str());
  std::printf("%-6s %-7s %8s %8s %8s %8s\n", "mode", "factor", "dL*", "da*", "db*", "dE76");
  for (const char* mode : {"none", "rct"}) {
    auto e = engine_for(std::string("sweep_") + mode, maker.portrait("grace_hopper"), dir);
    double worst_l = 0, worst_e = 0;
    for (int n = 0; n < 17; ++n) {
      const double gain = 0.55 + 0.05 * n;
      char filter[160];
      std::snprintf(filter, sizeof filter,
                    "geq=r='clip(r(X,Y)*%.2f,0,255)':g='clip(g(X,Y)*%.2f,0,255)':b='clip(b(X,Y)*%.2f,0,255)'", gain,
                    gain, gain);
      const cv::Mat frame = maker.filtered(sweep_base, filter);
      velm::FrameParams p;
      p.color_transfer = mode;
      const auto r = e->process_image(frame, p);
      if (!r || r->faces != 1) {
        std::printf("%-6s %-7.2f no face\n", mode, gain);
        continue;
      }
      const cv::Mat m = look::change(r->image, frame) > 0;
      cv::Mat a, b;
      r->image.convertTo(a, CV_32F, 1.0 / 255), frame.convertTo(b, CV_32F, 1.0 / 255);
      cv::cvtColor(a, a, cv::COLOR_BGR2Lab), cv::cvtColor(b, b, cv::COLOR_BGR2Lab);
      const cv::Scalar d = cv::mean(a, m) - cv::mean(b, m);
      const double de = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      worst_l = std::max(worst_l, std::abs(d[0])), worst_e = std::max(worst_e, de);
      std::printf("%-6s %-7.2f %8.2f %8.2f %8.2f %8.2f\n", mode, gain, d[0], d[1], d[2], de);
    }
    std::printf("%-6s worst |dL*| %.2f, worst dE76 %.2f\n", mode, worst_l, worst_e);
  }

  // A size change (1280x720, 640x360, 1280x720) and a hard cut (one portrait on the left, another on
  // the right), the demo model: frames with a face that went out unswapped, or changed elsewhere.
  {
    const cv::Mat astro = maker.portrait("astronaut"), cam = maker.portrait("camera");
    auto placed = [](const cv::Mat& img, cv::Point at) {
      cv::Mat canvas(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128));
      img.copyTo(canvas(cv::Rect(at, img.size())));
      return canvas;
    };
    std::vector<cv::Mat> sized, cut;
    const cv::Mat big = placed(astro, {700, 100});
    cv::Mat small;
    cv::resize(big, small, cv::Size(640, 360), 0, 0, cv::INTER_AREA);
    for (const cv::Mat& part : {big, small, big})
      for (int k = 0; k < 6; ++k) sized.push_back(part);
    for (int k = 0; k < 6; ++k) cut.push_back(placed(astro, {60, 100}));
    for (int k = 0; k < 6; ++k) cut.push_back(placed(cam, {720, 150}));
    for (const auto& [name, clip] : {std::pair{"size change", &sized}, std::pair{"hard cut", &cut}}) {
      auto e = engine_for(std::string("clip_") + name, maker.portrait("grace_hopper"), dir);
      int unswapped = 0, elsewhere = 0;
      for (std::size_t n = 0; n < clip->size(); ++n) {
        const cv::Mat& frame = (*clip)[n];
        const FacePoints truth = largest_face(*nets, frame, 0.5f);
        const auto res = e->process_image(frame, velm::FrameParams{});
        if (n < 3 && (!res || res->faces == 0)) continue;
        if (!res || res->faces == 0) {
          ++unswapped;
          continue;
        }
        const cv::Moments mo = cv::moments(look::change(res->image, frame) > 0, true);
        const double area = std::max(1.0, mo.m00);
        const cv::Point2f c(static_cast<float>(mo.m10 / area), static_cast<float>(mo.m01 / area));
        if (truth.points.empty() || !cv::Rect2f(cv::boundingRect(truth.points)).contains(c)) ++elsewhere;
      }
      std::printf("%s: %zu frames, %d with a face went out unswapped, %d had the face placed elsewhere\n", name,
                  clip->size(), unswapped, elsewhere);
    }
  }
  return 0;
}

// A row under a title: `cells` side by side on a dark ground, each under its caption.
cv::Mat row_of(const std::string& title, const std::vector<cv::Mat>& cells, const std::vector<std::string>& captions) {
  int width = 0, height = 0;
  for (const auto& c : cells) width += std::max(c.cols, 90) + 4, height = std::max(height, c.rows);
  cv::Mat row(height + 30, std::max(600, width), CV_8UC3, cv::Scalar(32, 32, 32));
  cv::putText(row, title, {2, 12}, cv::FONT_HERSHEY_PLAIN, 0.9, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
  int x = 0;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (!cells[k].empty()) cells[k].copyTo(row(cv::Rect(x, 30, cells[k].cols, cells[k].rows)));
    cv::putText(row, captions[k], {x + 2, 26}, cv::FONT_HERSHEY_PLAIN, 0.8, cv::Scalar(200, 200, 200), 1, cv::LINE_AA);
    x += std::max(cells[k].cols, 90) + 4;
  }
  return row;
}

cv::Mat stack(const std::vector<cv::Mat>& rows) {
  int width = 0, height = 0;
  for (const auto& r : rows) width = std::max(width, r.cols), height += r.rows + 6;
  cv::Mat sheet(height, width, CV_8UC3, cv::Scalar(32, 32, 32));
  int y = 0;
  for (const auto& r : rows) {
    r.copyTo(sheet(cv::Rect(0, y, r.cols, r.rows)));
    y += r.rows + 6;
  }
  return sheet;
}

int sheets(const std::string& folder, const std::string& before, const std::string& after, const std::string& out) {
  std::filesystem::create_directories(out);
  const std::vector<int> jpeg{cv::IMWRITE_JPEG_QUALITY, 62};
  auto crop = [&](const std::string& tag, const std::string& model, const std::string& frame, const char* mode) {
    return cv::imread(folder + "/" + tag + "/" + model + "__" + frame + "_" + mode + ".png", cv::IMREAD_COLOR);
  };
  // 1x: per model, its three frames, each "none" before and after, then "rct" before and after.
  for (const auto& [group, names] : kGroups) {
    std::vector<cv::Mat> rows;
    for (const std::string& m : names) {
      std::vector<cv::Mat> cells;
      std::vector<std::string> captions;
      std::string title = m + " on";
      for (const std::string& f : sheet_frames(m)) {
        title += " " + f + " (none, rct: " + before + ", " + after + ")";
        for (const char* mode : {"none", "rct"})
          for (const std::string& tag : {before, after}) {
            cells.push_back(crop(tag, m, f, mode));
            captions.push_back(tag + " " + mode);
          }
      }
      rows.push_back(row_of(title, cells, captions));
    }
    cv::imwrite(out + "/sheet_" + group + ".jpg", stack(rows), jpeg);
  }
  // 3x: the edge where the model's face meets the frame, on the side a turned face shows worst (the
  // far side of the turned model, or of the turned frame; true: the picture's left half).
  struct Edge {
    const char* model;
    const char* frame;
    bool left;
  };
  const Edge edges[] = {{"hopper_yaw25", "astronaut", false},         {"astronaut_yaw-30", "grace_hopper_half", true},
                        {"hopper_yaw-20_pitch15", "astronaut", true}, {"camera", "astronaut", false},
                        {"grace_hopper", "astronaut_yaw25", false},   {"hopper_dim_warm", "astronaut", false},
                        {"hopper_fringe", "astronaut", false},        {"astronaut_brim", "hopper_yaw-25_half", true},
                        {"hopper_dim_contrast", "astronaut", false},  {"astronaut_yaw-30_line", "grace_hopper_half", true},
                        {"astronaut_yaw-30_strand", "grace_hopper_half", true},
                        {"astronaut_yaw-30_brim", "grace_hopper_half", true}};
  std::vector<cv::Mat> rows;
  for (const Edge& e : edges) {
    std::vector<cv::Mat> cells;
    std::vector<std::string> captions;
    for (const std::string& tag : {before, after}) {
      const cv::Mat c = crop(tag, e.model, e.frame, "none");
      if (c.empty()) continue;
      cv::Mat zoom;
      const cv::Rect half(e.left ? 0 : c.cols / 2, c.rows / 6, c.cols / 2, c.rows * 2 / 3);
      cv::resize(c(half), zoom, cv::Size(), 3, 3, cv::INTER_NEAREST);
      cells.push_back(zoom);
      captions.push_back(tag);
    }
    if (!cells.empty()) rows.push_back(row_of(std::string(e.model) + " on " + e.frame + ", none", cells, captions));
  }
  cv::imwrite(out + "/edges_3x.jpg", stack(rows), jpeg);
  // 3x: the eyes and the mouth of the photographs with features far from their skin's colour, on
  // their first two frames, "none" and "rct", before and after.
  rows.clear();
  for (const auto& [group, names] : kGroups) {
    if (group != "features") continue;
    for (const std::string& m : names)
      for (std::size_t k = 0; k < 2; ++k) {
        const std::string f = sheet_frames(m)[k];
        std::vector<cv::Mat> cells;
        std::vector<std::string> captions;
        for (const char* part : {"eyes", "mouth"})
          for (const char* mode : {"none", "rct"})
            for (const std::string& tag : {before, after}) {
              const cv::Mat c = cv::imread(folder + "/" + tag + "/" + m + "__" + f + "_" + mode + "_" + part + ".png");
              if (c.empty()) continue;
              cv::Mat zoom;
              cv::resize(c, zoom, cv::Size(), 3, 3, cv::INTER_NEAREST);
              cells.push_back(zoom);
              captions.push_back(tag + " " + mode);
            }
        if (!cells.empty()) rows.push_back(row_of(m + " on " + f + ": eyes, mouth (none, rct: " + before + ", " + after + ")", cells, captions));
      }
  }
  cv::imwrite(out + "/features_3x.jpg", stack(rows), jpeg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--sheets") return sheets(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 3) return figures(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s <folder> <tag>\n       %s --sheets <folder> <before tag> <after tag> <out folder>\n",
               argv[0], argv[0]);
  return 2;
}
