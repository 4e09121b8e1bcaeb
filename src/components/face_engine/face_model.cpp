#include "components/face_engine/face_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#include "components/face_engine/face_finder.h"
#include "components/face_engine/face_mesh.h"
#include "components/face_engine/image_probe.h"

namespace velm::faceeng {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

std::vector<std::uint8_t> read_bounded(const std::string& path, const std::string& name) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) fail("model file not found: " + name);
  if (!fs::is_regular_file(st)) fail("not a regular file: " + name);
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) fail("cannot read " + name + ": " + ec.message());
  if (size == 0) fail("empty file: " + name);
  if (size > kMaxModelFileBytes)
    fail(name + " is too large (" + std::to_string(size >> 20) + " MiB; at most " +
         std::to_string(kMaxModelFileBytes >> 20) + " MiB)");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + name);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) fail("cannot read " + name);
  return bytes;
}

// How far (8-bit L*a*b* units) outside the range of the face's skin a colour may lie and still
// count as skin: lightness varies more over a face (shade, light) than colour does.
constexpr int kSkinLightMargin = 30, kSkinColourMargin = 8;

double score_logit(float s) {
  const double p = std::clamp(static_cast<double>(s), 1e-9, 1.0 - 1e-9);
  return std::log(p / (1.0 - p));
}

std::string pixels_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

cv::Mat foreign_matter_mask(const cv::Mat& texture, const std::vector<cv::Point2f>& pts) {
  cv::Mat keep(texture.size(), CV_8U, cv::Scalar(255));
  if (pts.size() < static_cast<std::size_t>(kMeshPoints) || texture.empty()) return keep;
  const cv::Rect2f fb = cv::boundingRect(pts);
  const float face = std::max(fb.width, fb.height);
  // The skin's colour, from the cheeks, nose and chin.
  cv::Mat sample(texture.size(), CV_8U), lab;
  draw_skin_region(sample, pts, {0, 0}, face);
  if (cv::countNonZero(sample) < 64) return keep;
  cv::cvtColor(texture, lab, cv::COLOR_BGR2Lab);
  // Per channel, the range the skin's values fall in: from the 4th to the 96th percentile (shadows
  // in the nostrils and highlights on the nose tip stay out of it), widened by a margin.
  int lo[3], hi[3];
  {
    std::array<std::array<int, 256>, 3> hist{};
    int total = 0;
    for (int y = 0; y < lab.rows; ++y) {
      const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
      const uchar* m = sample.ptr<uchar>(y);
      for (int x = 0; x < lab.cols; ++x)
        if (m[x]) {
          for (int c = 0; c < 3; ++c) ++hist[c][l[x][c]];
          ++total;
        }
    }
    for (int c = 0; c < 3; ++c) {
      int acc = 0, v = 0;
      while (v < 255 && acc + hist[c][v] < total * 4 / 100) acc += hist[c][v++];
      lo[c] = v;
      acc = 0, v = 255;
      while (v > 0 && acc + hist[c][v] < total * 4 / 100) acc += hist[c][v--];
      hi[c] = v;
      const int margin = c == 0 ? kSkinLightMargin : kSkinColourMargin;
      lo[c] -= margin, hi[c] += margin;
    }
  }
  // Above the brows, inside the outer ring (the mask's soft edge reaches past the outline), what is
  // far from that colour.
  const std::vector<cv::Point2f> ringed = with_outer_ring(pts);
  std::vector<cv::Point> ring;
  for (std::size_t i = pts.size(); i < ringed.size(); ++i) ring.emplace_back(cvRound(ringed[i].x), cvRound(ringed[i].y));
  cv::Mat zone = cv::Mat::zeros(texture.size(), CV_8U);
  cv::fillPoly(zone, std::vector<std::vector<cv::Point>>{ring}, cv::Scalar(255));
  cv::Point2f up;
  const cv::Point2f brow = brow_line(pts, &up);
  const cv::Point2f along(-up.y, up.x);
  const float far = 2.f * face;
  const cv::Point2f below[4] = {brow - along * far, brow + along * far, brow + along * far - up * far,
                                brow - along * far - up * far};
  std::vector<cv::Point> poly;
  for (const auto& q : below) poly.emplace_back(cvRound(q.x), cvRound(q.y));
  cv::fillConvexPoly(zone, poly, cv::Scalar(0));
  cv::Mat foreign = cv::Mat::zeros(texture.size(), CV_8U);
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3b* l = lab.ptr<cv::Vec3b>(y);
    const uchar* z = zone.ptr<uchar>(y);
    uchar* f = foreign.ptr<uchar>(y);
    for (int x = 0; x < lab.cols; ++x) {
      if (!z[x]) continue;
      bool off = false;
      for (int c = 0; c < 3 && !off; ++c) off = l[x][c] < lo[c] || l[x][c] > hi[c];
      if (off) f[x] = 255;
    }
  }
  // Small specks inside the skin are pores and highlights; what counts comes in from the outline.
  const int r = std::max(1, cvRound(0.01f * face));
  const cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  cv::morphologyEx(foreign, foreign, cv::MORPH_OPEN, k);
  cv::Mat labels;
  const int n = cv::connectedComponents(foreign, labels, 8, CV_32S);
  if (n <= 1) return keep;
  cv::Mat rim = cv::Mat::zeros(texture.size(), CV_8U);
  cv::polylines(rim, std::vector<std::vector<cv::Point>>{ring}, true, cv::Scalar(255), std::max(3, 2 * r + 1));
  // The texture's own border counts as the ring where the photograph ends inside it.
  cv::rectangle(rim, cv::Rect(0, 0, rim.cols, rim.rows), cv::Scalar(255), 2);
  std::vector<bool> touches(static_cast<std::size_t>(n), false);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    const uchar* e = rim.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x)
      if (l[x] > 0 && e[x]) touches[static_cast<std::size_t>(l[x])] = true;
  }
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uchar* o = keep.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x)
      if (l[x] > 0 && touches[static_cast<std::size_t>(l[x])]) o[x] = 0;
  }
  // A margin around what was left out, so that its fringe does not show either.
  cv::erode(keep, keep, k, cv::Point(-1, -1), 2);
  return keep;
}

std::shared_ptr<const FaceModel> make_face_model(const std::string& file_name, const cv::Mat& picture,
                                                 const std::vector<cv::Point2f>& points) {
  auto m = std::make_shared<FaceModel>();
  m->file_name = file_name;
  m->picture = picture.size();
  const cv::Rect2f fb = cv::boundingRect(points);
  m->face = cv::Size(cvRound(fb.width), cvRound(fb.height));
  // The texture: the face's box widened by a third on each side (room for the outer ring), clipped to the picture, reduced
  // so that the face is at most kMaxTextureSide across.
  const float margin = 0.33f * std::max(fb.width, fb.height);
  cv::Rect area(cvFloor(fb.x - margin), cvFloor(fb.y - margin), cvCeil(fb.width + 2 * margin),
                cvCeil(fb.height + 2 * margin));
  area &= cv::Rect(0, 0, picture.cols, picture.rows);
  const double s = std::min(1.0, kMaxTextureSide / std::max<double>(fb.width, fb.height));
  cv::Mat crop = picture(area);
  if (s < 1.0) cv::resize(crop, m->texture, cv::Size(), s, s, cv::INTER_AREA);
  else m->texture = crop.clone();
  m->points.reserve(points.size());
  for (const auto& p : points)
    m->points.emplace_back(static_cast<float>((p.x - area.x) * s), static_cast<float>((p.y - area.y) * s));
  m->warp_points = with_outer_ring(m->points);
  m->skin = foreign_matter_mask(m->texture, m->points);
  m->foreign_matter = cv::countNonZero(m->skin) < static_cast<int>(m->skin.total());
  const cv::Rect2f tb = cv::boundingRect(m->points);
  std::vector<cv::Point2f> lips;
  for (int i : kInnerLips) lips.push_back(m->points[i]);
  m->mouth_open = tb.area() > 0 ? static_cast<float>(std::abs(cv::contourArea(lips)) / tb.area()) : 0.f;
  m->triangles = delaunay_triangles(m->warp_points);
  m->info = file_name + " | picture " + pixels_text(picture.cols, picture.rows) + " | face " +
            pixels_text(m->face.width, m->face.height) + " | " + std::to_string(m->points.size()) + " points, " +
            std::to_string(m->triangles.size()) + " triangles";
  return m;
}

cv::Mat decode_model_picture(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  // Everything about the file that its header and data tell is checked before the picture is
  // decoded, so that the decoder never allocates for a picture that is refused.
  const ImageProbe probe = probe_image(bytes);
  const picture::Header& h = probe.header;
  if (h.format == picture::Format::unknown) fail("not an image: " + name);
  if (!h.sized())
    fail("not an image: " + name + " (its " + picture::format_name(h.format) + " header gives no picture size)");
  // Formats decoded through a wider picture of their own are held to the same memory.
  const std::int64_t most = picture::max_pixels_for(h, kMaxModelPixels);
  if (h.pixels() > most)
    fail(name + " is too large (" + pixels_text(h.width, h.height) + " pixels; at most " +
         std::to_string(most / 1'000'000) + " megapixels" +
         (most < kMaxModelPixels ? " for a " + picture::kind_name(h) + " picture" : "") + ")");
  if (!probe.complete) fail("truncated image: " + name);
  if (h.format == picture::Format::jpeg) {
    const JpegDataCheck check = check_jpeg_data(bytes);
    if (!check.problem.empty())
      fail((check.truncated ? "truncated image: " : "damaged image: ") + name + " (" + check.problem + ")");
  }
  cv::Mat picture;
  try {
    picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    picture.release();
  }
  if (picture.empty()) fail("not an image: " + name);
  if (static_cast<std::int64_t>(picture.cols) * picture.rows > most)
    fail(name + " is too large (" + pixels_text(picture.cols, picture.rows) + " pixels)");
  return picture;
}

std::shared_ptr<const FaceModel> load_face_model(const std::string& path, FaceNets& nets) {
  const std::string name = fs::path(path).filename().string();
  const cv::Mat picture = decode_model_picture(read_bounded(path, name), name);
  const UprightFace found = find_upright_face(nets, picture);
  if (found.face.points.size() != static_cast<std::size_t>(kMeshPoints)) fail("no face found in " + name);
  const cv::Rect2f fb = cv::boundingRect(found.face.points);
  const int side = cvRound(std::max(fb.width, fb.height));
  if (side < kMinModelFace)
    fail("the face in " + name + " is only " + pixels_text(cvRound(fb.width), cvRound(fb.height)) +
         " pixels; a model needs a face at least " + std::to_string(kMinModelFace) +
         " pixels across (150 or more looks best)");
  return make_face_model(name, found.picture, found.face.points);
}

UprightFace find_upright_face(FaceNets& nets, const cv::Mat& picture) {
  // The photograph as it is and turned by quarters: the face the landmarker is surest of, among
  // those that stand upright, wins; the photograph as it is unless a turn is clearly surer.
  UprightFace best;
  best.picture = picture;
  static const int turns[] = {-1, cv::ROTATE_180, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_90_COUNTERCLOCKWISE};
  for (int turn : turns) {
    cv::Mat view;
    if (turn >= 0) cv::rotate(picture, view, turn);
    else view = picture;
    FacePoints face = largest_face(nets, view, 0.5f);
    if (face.points.size() != static_cast<std::size_t>(kMeshPoints)) continue;
    if (upright_score(face.points) <= kUprightCos) continue;
    // Scores near 1 are told apart by their odds: a turn must be clearly surer than the best so far.
    if (best.upright && score_logit(face.score) <= score_logit(best.face.score) + 1.0) continue;
    best = {view, std::move(face), true, turn};
  }
  return best;
}

float upright_score(const std::vector<cv::Point2f>& pts) {
  if (pts.size() < static_cast<std::size_t>(kMeshPoints)) return -1.f;
  // From the chin to the top of the forehead, against the picture's up.
  const cv::Point2f d = pts[10] - pts[152];
  const float n = std::hypot(d.x, d.y);
  return n > 0 ? -d.y / n : -1.f;
}

}  // namespace velm::faceeng
