#pragma once
// Following faces from frame to frame: detection finds them, the previous frame's points give the
// next landmark crop, detection runs again when a face is lost or every few frames, and the points
// are smoothed over time (steady on a still face, without lag on fast moves).
//
// A face is shown when, and only when, one is there:
// - a new face needs two landmark passes (the detection's crop, then the crop its own points give)
//   that both say "face" (kMinLandmarkScore);
// - a followed face stays while its score keeps above the lower kKeepLandmarkScore; a frame below
//   it, or a weak face due for a check, asks the detector (at a lower threshold than for new faces)
//   whether the face is still there: when it is not, the face goes at once (and comes back only
//   as a new face);
// - a hard cut (the face's crop no longer looking like the face of the frame before, or its size
//   jumping) is found on the frame itself: that frame's faces are looked for afresh;
// - the first frame after one without a face looks at every view of the frame.
#include <chrono>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "common/frame_params.h"
#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

using SteadyClock = std::chrono::steady_clock;
inline double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// Smooths a face's points: an adaptive low-pass filter whose cut-off rises with the face's speed,
// plus a per-point bypass for parts that move on their own (mouth, eyes).
class PointSmoother {
 public:
  void reset() { state_.clear(); }
  // `raw` are this frame's points; returns the smoothed points. `face_size` in pixels.
  const std::vector<cv::Point2f>& update(const std::vector<cv::Point2f>& raw, float face_size);

 private:
  std::vector<cv::Point2f> state_;
  cv::Point2f speed_{0, 0};  // filtered face speed, face sizes per second
};

struct TrackedFace {
  std::vector<cv::Point2f> points;  // smoothed, image coordinates
  cv::Rect2f box;                   // bounding box of the points
  FaceCrop crop;                    // the crop the points came from (coverage and offsets applied)
  float score = 0.f;
};

struct TrackStats {
  bool detected = false;  // the detector ran on this frame
  bool cut = false;       // a followed face's crop changed far more than motion allows
  double detect_ms = 0, landmarks_ms = 0;
};

// Landmarks of a face the detector found: from the detection's crop, then from the crop the first
// points give (no points when the first pass has none).
struct DetectionLandmarks {
  FacePoints first, refined;
};
DetectionLandmarks landmarks_twice(FaceNets& nets, const cv::Mat& bgr, const FoundFace& f);
// Whether a found face is sure enough to be shown as a new face: both passes say "face".
bool sure_new_face(const DetectionLandmarks& l);

// The square `crop` of `img` turned upright, `side` pixels across (warpAffine's interpolation and
// border mode).
cv::Mat upright_crop(const cv::Mat& img, const FaceCrop& crop, int side, int interp, int border);
// A small grey picture of a face's landmark crop, for telling whether the face of one frame is the
// face of the next.
cv::Mat face_look(const cv::Mat& frame, const FaceCrop& crop);
// How alike two looks are: their correlation, from -1 to 1 (1: the same picture, up to brightness
// and contrast).
double look_likeness(const cv::Mat& a, const cv::Mat& b);

class FaceTracker {
 public:
  // Frames between two detections while all wanted faces are followed, and while some are missing.
  // A detecting frame looks at one view (detection_views) in turn.
  static constexpr int kRedetectEvery = 30;
  static constexpr int kSearchEvery = 5;
  // A followed face whose landmarks fall below the keep bar while the detector still sees it keeps
  // its last points for at most this many frames in a row.
  static constexpr int kHoldFrames = 2;
  // Detector threshold for keeping a followed face, as a share of the threshold for a new one.
  static constexpr float kKeepDetectShare = 0.6f;
  // A cut: the face's look correlates below this with its look on the frame before, or its size
  // changes by more than this factor in one frame.
  static constexpr double kCutLikeness = 0.6;
  static constexpr float kCutGrowth = 1.15f;

  // Faces in `frame`, ordered by `p.sort_by`, at most `p.max_faces`.
  const std::vector<TrackedFace>& update(FaceNets& nets, const cv::Mat& frame, const FrameParams& p);
  void reset();
  const TrackStats& stats() const { return stats_; }

 private:
  // What following a face showed on this frame.
  enum class Seen {
    kSure,  // a face, no doubt
    kWeak,  // a face by the keep bar, not by the sure one
    kLow,   // below the keep bar: the points were not taken
    kCut,   // the crop no longer shows the face of the frame before: the points were not taken
  };
  struct Track {
    std::vector<cv::Point2f> raw;
    PointSmoother smoother;
    TrackedFace face;
    bool fresh = false;  // found by this frame's detection, not yet placed
    bool drop = false;
    Seen seen = Seen::kSure;
    int held = 0;           // frames in a row that kept the last points
    long check_after = 0;   // a weak face is checked by a detection after this frame
    cv::Mat look;           // face_look of the points taken last
    FoundFace found;
  };
  // Detection in one view of the frame (the next in turn), or in all of them; found faces at
  // `threshold` or better.
  std::vector<FoundFace> detect(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, bool all_views,
                                float threshold);
  // Fresh tracks for the found faces at `threshold` or better that no track holds yet.
  void add_new(const std::vector<FoundFace>& found, float threshold);
  // Places a fresh track when its face is sure; false when it is not.
  bool place_new(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t);
  Seen follow(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t);
  // A followed face the detector found again at `f`: its points from there (the keep bar), or
  // false when the landmarks do not take.
  bool reseed(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t, const FoundFace& f);
  // Takes `pts` as the face's points on this frame (`look`: their face_look, when already made).
  void take(Track& t, FacePoints pts, bool restart, const cv::Mat& frame, const FrameParams& p, cv::Mat look = {});
  void rescale(cv::Size size);

  std::vector<Track> tracks_;
  std::vector<TrackedFace> out_;
  long frame_ = 0, last_detect_ = -1000000;
  int faceless_ = 0;  // frames in a row that went out without a face
  std::size_t next_view_ = 0;
  cv::Size last_size_;
  TrackStats stats_;
};

// The crop scale that `coverage` gives (the default 2.2 gives the landmarker's own 1.5).
float crop_scale_for(double coverage);

// Orders faces by the key of `sort_by` ("largest", "center", "left_right", "right_left",
// "top_bottom", "bottom_top"; anything else: largest).
void sort_faces(std::vector<cv::Rect2f>& boxes, std::vector<int>& order, const std::string& sort_by, cv::Size frame);

}  // namespace velm::faceeng
