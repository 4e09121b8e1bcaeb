/*
 * Implements the FacePipeline contract as two paths that share only the current model pointer.
 * load_dfm_model builds a FaceModel under load_mu_ with its own nets and publishes it under
 * model_mu_. process_image takes that pointer once, then under frame_mu_ tracks faces with a
 * second set of nets, tells the replacer whether the faces carry on from the frame before, and
 * draws the model over each chosen face. A failed load leaves the previous model in use and only
 * changes the info text.
 */
#include "components/face_engine/face_pipeline.h"

#include <algorithm>
#include <chrono>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace velm::faceeng {
namespace {

using Clock = SteadyClock;

// The face crop the swapped-face view shows: upright, `crop.size` across.
cv::Mat aligned_crop(const cv::Mat& img, const FaceCrop& crop, int interp) {
  // The side is crop.size rounded and held to 8..2048 pixels: 3000.4 gives 2048 and 5 gives 8;
  // pixels beyond the frame come out constant-filled.
  return upright_crop(img, crop, std::clamp(cvRound(crop.size), 8, 2048), interp, cv::BORDER_CONSTANT);
}

}  // namespace

FaceEnginePipeline::FaceEnginePipeline(QString device, FaceNetsFactory factory)
    : device_(std::move(device)), factory_(std::move(factory)) {}

bool FaceEnginePipeline::load_dfm_model(const QString& path) {
  std::lock_guard<std::mutex> load_lock(load_mu_);
  try {
    // The loader's nets are made on the first load; if the factory throws, the catch records the
    // reason and the next load tries again.
    if (!load_nets_) load_nets_ = factory_();
    std::shared_ptr<const FaceModel> m = load_face_model(path.toStdString(), *load_nets_);
    // model_mu_ is taken only once the model is built, so frames and info readers are not held up
    // while a model loads.
    std::lock_guard<std::mutex> lock(model_mu_);
    model_ = std::move(m);
    info_ = model_->info;
    return true;
  } catch (const std::exception& e) {
    // The model in use stays; the information tells why the new one failed.
    std::lock_guard<std::mutex> lock(model_mu_);
    info_ = std::string("load failed: ") + e.what();
    if (model_) info_ += " (still using " + model_->file_name + ")";
    throw std::runtime_error(e.what());
  }
}

QString FaceEnginePipeline::get_model_info() {
  std::lock_guard<std::mutex> lock(model_mu_);
  return QString::fromStdString(info_);
}

bool FaceEnginePipeline::is_ready() {
  std::lock_guard<std::mutex> lock(model_mu_);
  return model_ != nullptr;
}

std::shared_ptr<const FaceModel> FaceEnginePipeline::model() {
  std::lock_guard<std::mutex> lock(model_mu_);
  return model_;
}

FrameTimings FaceEnginePipeline::last_timings() {
  std::lock_guard<std::mutex> lock(frame_mu_);
  return timings_;
}

void FaceEnginePipeline::reset_tracking() {
  std::lock_guard<std::mutex> lock(frame_mu_);
  tracker_.reset();
  replacer_.forget();
}

cv::Mat FaceEnginePipeline::no_face_frame(const cv::Mat& frame, const std::string& action) {
  if (action == "black_frame") return cv::Mat::zeros(frame.size(), CV_8UC3);
  // Before any frame has been swapped, "last_frame" gives a copy of the input.
  if (action == "last_frame" && !last_output_.empty()) return last_output_.clone();
  return frame.clone();
}

std::optional<FaceOutput> FaceEnginePipeline::process_image(const cv::Mat& input, const FrameParams& p) {
  if (input.empty()) throw std::invalid_argument("empty frame");
  if (input.depth() != CV_8U) throw std::invalid_argument("frame is not 8-bit");
  cv::Mat frame = input;
  if (input.channels() == 1) cv::cvtColor(input, frame, cv::COLOR_GRAY2BGR);
  else if (input.channels() == 4) cv::cvtColor(input, frame, cv::COLOR_BGRA2BGR);
  else if (input.channels() != 3) throw std::invalid_argument("frame is not BGR");

  // One model from start to end of the frame, whatever a load does meanwhile.
  const std::shared_ptr<const FaceModel> m = model();
  std::lock_guard<std::mutex> lock(frame_mu_);
  // Without a model the frame passes through as BGR with no faces counted, and the tracker is not
  // run.
  if (!m) return FaceOutput{frame.clone(), 0};
  const auto t0 = Clock::now();
  if (!frame_nets_) frame_nets_ = factory_();
  timings_ = {};
  const std::vector<TrackedFace>& faces = tracker_.update(*frame_nets_, frame, p);
  const TrackStats& st = tracker_.stats();
  timings_.detected = st.detected;
  timings_.detect_ms = st.detect_ms;
  timings_.landmarks_ms = st.landmarks_ms;
  // A face the frame before showed follows its shape smoothly; not across a cut.
  if (st.cut) replacer_.forget();
  else replacer_.next_frame();

  const int n = static_cast<int>(faces.size());
  if (n == 0) {
    timings_.total_ms = ms_since(t0);
    return FaceOutput{no_face_frame(frame, p.no_face_action), 0};
  }
  const auto t1 = Clock::now();
  cv::Mat out = frame.clone();
  const TrackedFace* first = nullptr;
  for (int i = 0; i < n; ++i) {
    // All faces are replaced with swap_all_faces, otherwise only the one at index face_id; with no
    // such index none is, and the "swapped" crop falls back to faces[0].
    if (!p.swap_all_faces && i != p.face_id) continue;
    replacer_.replace(m, faces[i].points, p, out);
    if (!first) first = &faces[i];
  }
  timings_.replace_ms = ms_since(t1);
  last_output_ = out;
  cv::Mat result = out;
  if (p.debug_return && *p.debug_return == "swapped")
    result = aligned_crop(out, (first ? *first : faces[0]).crop, interp_flag(p.interp));
  timings_.total_ms = ms_since(t0);
  return FaceOutput{result, n};
}

}  // namespace velm::faceeng
