#pragma once
// A face model: a portrait photograph of the face to wear, saved under a .dfm name. Loading
// reads the picture, finds its largest face and its points once, and keeps a face texture with
// its triangulation.
#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

struct FaceModel {
  std::string file_name;               // the file's name, without its folder
  cv::Size picture;                    // size of the whole photograph
  cv::Mat texture;                     // BGR crop around the face
  std::vector<cv::Point2f> points;     // the 468 face points, in texture coordinates
  std::vector<cv::Point2f> warp_points;  // the points with the outer ring (with_outer_ring)
  std::vector<std::array<int, 3>> triangles;  // over warp_points
  cv::Size face;                       // size of the face's box in the photograph
  std::string info;                    // the text get_model_info shows
};

inline constexpr std::uintmax_t kMaxModelFileBytes = 64u << 20;
inline constexpr std::int64_t kMaxModelPixels = 50'000'000;
// The texture keeps the face at most this many pixels across; larger photographs are reduced.
inline constexpr int kMaxTextureSide = 640;

// Loads the model at `path` with `nets`; throws std::runtime_error whose text is the reason
// ("no face found in ...", "not an image: ...", ...).
std::shared_ptr<const FaceModel> load_face_model(const std::string& path, FaceNets& nets);

// Builds a model from a decoded picture and its face points (used by the loader and the tests).
std::shared_ptr<const FaceModel> make_face_model(const std::string& file_name, const cv::Mat& picture,
                                                 const std::vector<cv::Point2f>& points);

}  // namespace velm::faceeng
