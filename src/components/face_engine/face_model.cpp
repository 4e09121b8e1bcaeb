#include "components/face_engine/face_model.h"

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

std::string pixels_text(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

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
  m->triangles = delaunay_triangles(m->warp_points);
  m->info = file_name + " | picture " + pixels_text(picture.cols, picture.rows) + " | face " +
            pixels_text(m->face.width, m->face.height) + " | " + std::to_string(m->points.size()) + " points, " +
            std::to_string(m->triangles.size()) + " triangles";
  return m;
}

std::shared_ptr<const FaceModel> load_face_model(const std::string& path, FaceNets& nets) {
  const std::string name = fs::path(path).filename().string();
  const std::vector<std::uint8_t> bytes = read_bounded(path, name);
  const ImageProbe probe = probe_image(bytes);
  if (static_cast<std::int64_t>(probe.width) * probe.height > kMaxModelPixels)
    fail(name + " is too large (" + pixels_text(probe.width, probe.height) + " pixels)");
  if (!probe.complete) fail("truncated image: " + name);
  cv::Mat picture;
  try {
    picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    picture.release();
  }
  if (picture.empty()) fail("not an image: " + name);
  if (static_cast<std::int64_t>(picture.cols) * picture.rows > kMaxModelPixels)
    fail(name + " is too large (" + pixels_text(picture.cols, picture.rows) + " pixels)");
  const FacePoints face = largest_face(nets, picture, 0.5f);
  if (face.points.size() != static_cast<std::size_t>(kMeshPoints)) fail("no face found in " + name);
  return make_face_model(name, picture, face.points);
}

}  // namespace velm::faceeng
