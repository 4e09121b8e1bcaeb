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
  cv::Mat skin;                        // texture-sized 8-bit: 0 where hair, a hat or background
                                       // lies inside the face outline, 255 elsewhere
  bool foreign_matter = false;         // skin has a 0 anywhere
  float mouth_open = 0.f;              // area inside the lips, as a share of the face box's area
  cv::Size face;                       // size of the face's box in the photograph
  std::string info;                    // the text get_model_info shows
};

inline constexpr std::uintmax_t kMaxModelFileBytes = 64u << 20;
inline constexpr std::int64_t kMaxModelPixels = 50'000'000;
// The texture keeps the face at most this many pixels across; larger photographs are reduced.
inline constexpr int kMaxTextureSide = 640;

// The smallest face (the longer side of its box, pixels) a model photograph may have: a smaller
// one would show blurred on the faces it replaces.
inline constexpr int kMinModelFace = 60;
// Below this mouth_open the model's mouth counts as closed: it has no inside to show.
inline constexpr float kClosedMouth = 0.01f;

// What is not skin above the brows and reaches in from outside the face (hair, a fringe, a hat,
// background), within the outer ring the warp carries: 0 there, 255 elsewhere.
cv::Mat foreign_matter_mask(const cv::Mat& texture, const std::vector<cv::Point2f>& points);

// The photograph turned so that its largest face stands upright, with that face; no points when
// no face was found or none stands upright in any quarter turn. `turn`: the cv::rotate code used,
// -1 for none.
struct UprightFace {
  cv::Mat picture;
  FacePoints face;
  bool upright = false;
  int turn = -1;
};
UprightFace find_upright_face(FaceNets& nets, const cv::Mat& picture);
// The cosine between the face's chin-to-forehead line and the picture's up; a face counts as
// upright above kUprightCos (within 45 degrees).
inline constexpr float kUprightCos = 0.7071f;
float upright_score(const std::vector<cv::Point2f>& points);

// Loads the model at `path` with `nets`; throws std::runtime_error whose text is the reason
// ("no face found in ...", "not an image: ...", ...).
std::shared_ptr<const FaceModel> load_face_model(const std::string& path, FaceNets& nets);

// The photograph in a model file's bytes (`name` for the messages), decoded as 8-bit BGR. A
// format whose header gives no size, a picture above kMaxModelPixels, a PNG cut short and a JPEG
// whose picture data is missing or corrupt are refused (std::runtime_error with the reason)
// before anything is decoded.
cv::Mat decode_model_picture(const std::vector<std::uint8_t>& bytes, const std::string& name);

// Builds a model from a decoded picture and its face points (used by the loader and the tests).
std::shared_ptr<const FaceModel> make_face_model(const std::string& file_name, const cv::Mat& picture,
                                                 const std::vector<cv::Point2f>& points);

}  // namespace velm::faceeng
