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
  std::vector<std::array<int, 3>> triangles;  // over warp_points (face_triangles())
  // Per warp point: how much of its colour comes from its own place in the texture (1) rather than
  // from its mirror image's (0), and how far the face shows there (0 where the photograph sees
  // neither side). A part of a turned face that the photograph shows badly is filled from the
  // other side.
  std::vector<float> own, shown;
  bool mirrored = false;               // some point takes colour from its mirror image
  // Per triangle: the area of texture its colour comes from, at the scale of the average face
  // (of radius 1); a target that shows the triangle far larger gets it blurred and faded.
  std::vector<float> texture_area;
  cv::Mat skin;                        // texture-sized 8-bit: how far the model's face shows; 0
                                       // over hair, a hat or background reaching into the face
                                       // above the brows, coming in below them over a band
  cv::Mat forehead;                    // texture-sized 8-bit: `skin` without the hair hanging into the
                                       // face (only the forehead's top left out)
  cv::Mat hanging;                     // texture-sized 8-bit: the hair or hat hanging into the face
                                       // from above (what `skin` leaves out beyond `forehead`)
  cv::Mat plain_skin;                  // texture-sized 8-bit: 255 where the texture shows the face's
                                       // own skin or its eyes, brows, lips, teeth and nostrils (of any
                                       // colour), 0 over what is unlike
                                       // the skin (hair, a hat, a drawn line, a dark shadow) and where
                                       // `skin` is 0; the only colour a part of the face the photograph
                                       // sees badly takes from its mirror image
  cv::Mat filled;                      // for a mirrored model: the texture with what is not plain skin
                                       // (or the face's own parts) filled from the skin around it, the
                                       // colour a badly seen part takes from its mirror image
  bool foreign_matter = false;         // hair, a hat or background was found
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

// Share of the face's size over which the face comes in below the forehead's top or the hair.
inline constexpr float kForeheadBand = 0.16f;

// How far the model's face shows over its texture: 0 above the top of the outline and over what is
// not skin above the brows and reaches in from outside the face (hair, a fringe, a hat,
// background), taken as a whole: everything above a smooth curve through the lowest of it;
// coming in below that curve over kForeheadBand. `hair`: such a region was found.
struct ModelAlpha {
  cv::Mat alpha;
  bool hair = false;
};
ModelAlpha model_face_alpha(const cv::Mat& texture, const std::vector<cv::Point2f>& points);

// The face's own parts on a picture of `size` with the face's points: its eyes with their lids,
// brows, lips (with the teeth between them) and nostrils, each a little grown, 255 (8-bit, its edge
// soft). Without `with_lids`: only the eyes' openings, the lips and the nostrils.
cv::Mat face_parts(cv::Size size, const std::vector<cv::Point2f>& points, bool with_lids = true);

// Share of the face's size over which what is left out of a model (a mark, hanging hair) fades:
// about as softly as the face's outline at the default blur.
inline constexpr float kMarkSoftness = 0.02f;

// What of a model's texture is unlike its skin, softened (8-bit, 255 where clearly so): far from
// the skin's colour or darker than its shadows (over the lids and brows: by colour alone), where
// such texels lie close together; never over the eyes' openings, the lips or the nostrils, whatever
// their colour. `hair`: of that, what reaches in from beyond the face's outline above the eyes (hair
// or a hat hanging over the face, over a brow or a lid too, wherever it ends).
struct UnlikeSkin {
  cv::Mat any, hair;
};
UnlikeSkin unlike_skin(const cv::Mat& texture, const std::vector<cv::Point2f>& points);

// `texture` (8-bit BGR) with what `plain` (8-bit, 255 over plain skin and the face's own parts)
// leaves out filled from the plain skin around it, smoothly (coarser the further that lies), the
// face's dark openings (`openings`, 8-bit: its eyes, lips and nostrils) giving no colour to it:
// where a part of the face the photograph sees badly takes its colour from its mirror image, a mark
// or hair there gives skin.
cv::Mat filled_from_skin(const cv::Mat& texture, const cv::Mat& plain, const cv::Mat& openings);

// How well a photograph shows each part of its face (FaceModel::own, shown and texture_area).
struct SeenSides {
  std::vector<float> own, shown, area;
};
SeenSides seen_sides(const std::vector<cv::Point2f>& points);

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

// The photograph in a model file's bytes (`name` for the messages), decoded once as 8-bit BGR by
// the shared picture decoder (defined in image_probe.cpp). A format whose header gives no size or
// that the decoder does not read, a picture above kMaxModelPixels and one whose decoding would
// cost far more than the picture are refused before anything is decoded; a PNG cut short and a
// JPEG whose picture data is missing or corrupt (or a progressive one cut between its scans) are
// refused too (std::runtime_error with the reason).
cv::Mat decode_model_picture(const std::vector<std::uint8_t>& bytes, const std::string& name);

// Builds a model from a decoded picture and its face points (used by the loader and the tests).
std::shared_ptr<const FaceModel> make_face_model(const std::string& file_name, const cv::Mat& picture,
                                                 const std::vector<cv::Point2f>& points);

}  // namespace velm::faceeng
