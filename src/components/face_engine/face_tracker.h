#pragma once
// Following faces from frame to frame: detection finds them, the previous frame's points give the
// next landmark crop, detection runs again when a face is lost or every few frames, and the points
// are smoothed over time (steady on a still face, without lag on fast moves).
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
  bool detected = false;
  double detect_ms = 0, landmarks_ms = 0;
};

class FaceTracker {
 public:
  // Frames between two detections while all wanted faces are followed, and while some are missing.
  // A detecting frame looks at one view (detection_views) in turn.
  static constexpr int kRedetectEvery = 30;
  static constexpr int kSearchEvery = 5;

  // Faces in `frame`, ordered by `p.sort_by`, at most `p.max_faces`.
  const std::vector<TrackedFace>& update(FaceNets& nets, const cv::Mat& frame, const FrameParams& p);
  void reset();
  const TrackStats& stats() const { return stats_; }

 private:
  struct Track {
    std::vector<cv::Point2f> raw;
    PointSmoother smoother;
    TrackedFace face;
    bool fresh = false;
    bool doubtful = false;  // followed with a score below kSureLandmarkScore this frame
    long confirmed_until = 0;  // a detection confirmed it: trusted up to this frame
    FoundFace found;
  };
  // Detection in one view of the frame (the next in turn), or in all of them.
  void detect_into(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, bool all_views);
  void rescale(cv::Size size);
  bool follow(FaceNets& nets, const cv::Mat& frame, const FrameParams& p, Track& t);

  std::vector<Track> tracks_;
  std::vector<TrackedFace> out_;
  long frame_ = 0, last_detect_ = -1000000;
  std::size_t next_view_ = 0;
  cv::Size last_size_;
  std::vector<FoundFace> last_found_;  // detection looks at one view of the frame per detecting frame
  TrackStats stats_;
};

// The crop scale that `coverage` gives (the default 2.2 gives the landmarker's own 1.5).
float crop_scale_for(double coverage);

// Orders faces by the key of `sort_by` ("largest", "center", "left_right", "right_left",
// "top_bottom", "bottom_top"; anything else: largest).
void sort_faces(std::vector<cv::Rect2f>& boxes, std::vector<int>& order, const std::string& sort_by, cv::Size frame);

}  // namespace velm::faceeng
