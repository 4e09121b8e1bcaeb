#pragma once
// Face photographs that are not frontal and evenly lit, made from the project's own portraits: a
// head turned by rendering the landmark network's 468 points with their depth rotated in space, the
// photo as its texture; dim, warm and tinted light by ffmpeg; a fringe, strands of hair, curls or a
// hat brim pasted from one portrait over another's forehead, and a shine at a hairline. The look
// tests and the figures program take their model photos and frames from here.
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace velm::face {
class FaceLandmarker;
}
namespace velm::faceeng {
class FaceNets;
}

namespace velm::facephotos {

struct Photo {
  std::string name;  // what it shows, e.g. "hopper_yaw25" or "astronaut_dim_warm"
  std::string kind;  // "portrait", "turned", "light", "hair", "shine", "marked" or "features"
  cv::Mat image;     // 8-bit BGR
  // For "hair", "shine" and "marked": 255 where the pasted hair (the shine, the mark) lies, fading at its edge;
  // `base` is the same photo without it.
  cv::Mat added;
  cv::Mat base;
};

// Whose face a photo of the tables shows: "astronaut", "hopper" or "camera".
std::string person(const std::string& name);

// A green that no face has.
inline const cv::Scalar kBackdrop(0, 255, 0);

// The ways hair is laid over a forehead.
enum class Hair { Fringe, Strands, Curls, Brim };

class PhotoMaker {
 public:
  // `work_dir`: an existing folder for ffmpeg's files. Throws std::runtime_error when the
  // networks cannot be made.
  PhotoMaker(const std::string& model_dir, const std::string& data_dir, const std::string& work_dir);
  ~PhotoMaker();

  // A test portrait by name ("astronaut", "camera", "grace_hopper").
  cv::Mat portrait(const std::string& name) const;
  // The largest face's 468 points with their depth (x, y in pixels, z in pixels, larger further
  // from the camera); empty when none is found.
  std::vector<cv::Point3f> face_3d(const cv::Mat& img);
  // The head turned by `yaw` (about the vertical axis; positive turns the face towards the
  // picture's left), `pitch` (about the horizontal; positive raises the chin) and `roll`, in
  // degrees. The background stays where it is. Throws std::runtime_error when no face is found.
  cv::Mat turned(const cv::Mat& img, float yaw, float pitch, float roll = 0.f);
  // The picture through an ffmpeg video filter chain. Throws std::runtime_error when ffmpeg fails.
  cv::Mat filtered(const cv::Mat& img, const std::string& filter);
  // `img` with hair pasted over its forehead: the astronaut's hair (fringe, strands, curls) or the
  // demo portrait's navy hat (brim). Throws std::runtime_error when a face is not found.
  Photo with_hair(const std::string& name, const cv::Mat& img, Hair hair);
  // `img` with everything beyond its face (the hull of its points) painted kBackdrop: what
  // of the photograph beyond the face reaches a picture shows as that green.
  cv::Mat on_backdrop(const cv::Mat& img);
  // `img` with a bright shine on the forehead at the hairline.
  Photo with_shine(const std::string& name, const cv::Mat& img);

  // Turned heads with something dark over the side the photograph sees well, made from the
  // astronaut turned by -30 degrees: a line drawn down that cheek ("astronaut_yaw-30_line"), a
  // strand of hair hanging over that temple ("astronaut_yaw-30_strand") and a hat brim pulled
  // down over that side ("astronaut_yaw-30_brim"); kind "marked", `added` the mark, `base` the
  // turned head without it.
  std::vector<Photo> marked_turns();

  // The model photos: the test portraits, heads turned by 15 to 30 degrees, dim warm light and
  // colour casts, fringes, strands, curls, a hat brim and a shine.
  std::vector<Photo> models();
  // The frames the models are put on: the portraits (the astronaut also at twice her size, a
  // face of about 200 pixels) and two turned heads.
  std::vector<Photo> targets();

  // Turned heads whose eyes and lips are far from their skin's colour: irises painted blue or
  // green round a dark pupil, lips painted red or dark, on the portraits' fair skin and on skin
  // made dark brown; kind "features", `base` the frontal photo they were turned from.
  std::vector<Photo> feature_models();
  // `img` with its irises painted `iris` (8-bit BGR, round a dark pupil), its lips `lips`, and (when
  // `dark_skin`) its skin made dark brown. Throws std::runtime_error when no face is found.
  cv::Mat with_features(const cv::Mat& img, const cv::Vec3b& iris, const cv::Vec3b& lips, bool dark_skin);

  // Dim warm light with strong contrast (deep shadows, the lit parts far brighter than the face's
  // mean): the demo portrait and the astronaut. models() ends with these.
  std::vector<Photo> dim_contrast_models();
  // The astronaut at three-quarter view (turned by 30 degrees) under the demo portrait's hat brim.
  Photo turned_under_brim();
  // `frames` frames of `img`, 1280x720: the picture swaying (turned by up to 8 degrees, moved
  // sideways) while it zooms from its own size to about 1.6 times and back, twice over.
  std::vector<cv::Mat> swaying_clip(const cv::Mat& img, int frames);

 private:
  std::string data_dir_, work_dir_;
  std::unique_ptr<faceeng::FaceNets> nets_;
  std::unique_ptr<face::FaceLandmarker> landmarker_;
  std::map<std::string, std::vector<cv::Point3f>> faces_;  // face_3d's answers by picture
  int files_ = 0;
};

}  // namespace velm::facephotos
