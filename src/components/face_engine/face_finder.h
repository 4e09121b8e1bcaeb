#pragma once
// Finding faces with the nets: detection on a scaled copy of a frame, landmark crops from a
// detection or from earlier points, and the two-pass search used on still pictures.
#include <opencv2/core.hpp>
#include <vector>

#include "components/face_engine/face_nets_seam.h"

namespace velm::faceeng {

// The landmarker is trained on crops about 1.5 times the face's size.
inline constexpr float kLandmarkCropScale = 1.5f;
// Below this landmark score a crop holds no new face. (Measured by BM_LandmarkScores: of 165 face
// crops, 151 score above 0.9; of 307 crops without a face, 3 do, the highest at 0.985.)
inline constexpr float kMinLandmarkScore = 0.9f;
// A face already followed stays a face down to this score (153 of the face crops score above it,
// 4 of the crops without a face): blur and sensor noise make a real face's score jump between
// about 0.5 and 1 from frame to frame.
inline constexpr float kKeepLandmarkScore = 0.5f;
// Below this score a followed face is checked by a detection every few frames (no crop without a
// face scored above it).
inline constexpr float kSureLandmarkScore = 0.99f;

// Detection on a copy whose longer side is at most `fixed_window` pixels (0: the image's own
// size); boxes and key points come back in the image's coordinates, best first.
std::vector<FoundFace> detect_scaled(FaceNets& nets, const cv::Mat& bgr, float threshold, int fixed_window);

// The detector sees a square input: a wide (or tall) frame is also looked at as two squares, its
// left and right (top and bottom) ends, where a face is seen nearly twice as large. The whole frame
// first; a frame close to square has that view only.
std::vector<cv::Rect> detection_views(cv::Size frame);
// Detection in one view of the frame (scaled as detect_scaled scales the whole frame); results in
// the frame's coordinates.
std::vector<FoundFace> detect_in_view(FaceNets& nets, const cv::Mat& bgr, cv::Rect view, float threshold,
                                      int fixed_window);
// All views at once, overlapping finds merged (the better kept), best first.
std::vector<FoundFace> detect_all_views(FaceNets& nets, const cv::Mat& bgr, float threshold, int fixed_window);

// The landmark crop of a detection: box centre, `scale` times its longer side, turned by the eyes.
FaceCrop crop_from_detection(const FoundFace& f, float scale);

// Landmarks from a detection, refined once from the first points. Score 0 when nothing was found.
FacePoints landmarks_from_detection(FaceNets& nets, const cv::Mat& bgr, const FoundFace& f);

// The largest face of a still picture with its points; score 0 and no points when none is found.
// Only the kMaxStillCandidates largest detections are tried, so a detector that reports a
// crowd of faces costs a bounded number of landmark runs.
inline constexpr std::size_t kMaxStillCandidates = 8;
FacePoints largest_face(FaceNets& nets, const cv::Mat& bgr, float threshold);

float iou(const cv::Rect2f& a, const cv::Rect2f& b);

}  // namespace velm::faceeng
