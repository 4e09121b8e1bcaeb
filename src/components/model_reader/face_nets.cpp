#include "components/model_reader/face_nets.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace velm::face {

namespace {

using tflite::Model;
using tflite::ModelError;
using tflite::Operator;

float sigmoid(float x) { return 1.f / (1.f + std::exp(-std::clamp(x, -100.f, 100.f))); }

// A network's outputs are numbers from a file: a coordinate is used only when it is finite and
// lies within one input size of the network's input on each side (no real face point or box
// does otherwise), so that nothing NaN, infinite or far away reaches the engine's arithmetic.
bool near_input(float v, float size) { return std::isfinite(v) && v >= -size && v <= 2.f * size; }

// The anchor grid from the model itself: the score output is built by reshaping one or more
// [1, H, W, A] heads (A anchors per cell) and joining them; anchors run row by row, cell by
// cell, anchor by anchor, centred on their cells. The heads must hold `count` anchors together,
// checked before any anchor is made.
std::vector<cv::Point2f> anchors_from_model(const Model& m, int score_tensor, size_t count) {
  auto producer = [&](int tensor) -> const Operator* {
    for (const Operator& o : m.operators)
      if (!o.outputs.empty() && o.outputs[0] == tensor) return &o;
    return nullptr;
  };
  std::vector<int> heads;
  const Operator* top = producer(score_tensor);
  if (top && top->builtin == tflite::op::kConcatenation) {
    heads = top->inputs;
  } else {
    heads = {score_tensor};
  }
  std::vector<const std::vector<int>*> grids;
  size_t total = 0;
  for (int h : heads) {
    const Operator* r = producer(h);
    if (!r || r->builtin != tflite::op::kReshape || r->inputs.empty() || r->inputs[0] < 0)
      throw ModelError("the face detector's score output is not made of reshaped heads");
    const std::vector<int>& s = m.tensors[r->inputs[0]].shape;
    if (s.size() != 4 || s[0] != 1) throw ModelError("the face detector's score head is not a grid");
    size_t cells = 1;  // dimensions are at least 1 in a model that was read; stop once past count
    for (int k = 1; k < 4 && cells <= count; ++k) cells *= static_cast<size_t>(s[k]);
    total += cells;
    if (total > count) break;
    grids.push_back(&s);
  }
  if (total != count)
    throw ModelError("the face detector's score heads hold " + std::string(total > count ? "more than " : "") +
                     std::to_string(total) + " anchors, not " + std::to_string(count));
  std::vector<cv::Point2f> anchors;
  anchors.reserve(count);
  for (const std::vector<int>* g : grids) {
    const std::vector<int>& s = *g;
    for (int y = 0; y < s[1]; ++y)
      for (int x = 0; x < s[2]; ++x)
        for (int a = 0; a < s[3]; ++a) anchors.emplace_back((x + 0.5f) / s[2], (y + 0.5f) / s[1]);
  }
  return anchors;
}

}  // namespace

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float inter = (a & b).area();
  const float uni = a.area() + b.area() - inter;
  return uni > 0.f ? inter / uni : 0.f;
}

FaceDetector::FaceDetector(tflite::Network net, std::vector<cv::Point2f> anchors, int size)
    : net_(std::move(net)), anchors_(std::move(anchors)), size_(size) {}

std::unique_ptr<FaceDetector> FaceDetector::create(const std::string& model_path, bool full_range, int threads) {
  const Model m = Model::read_file(model_path);
  // The model's own shapes and anchor grid are checked before the network is built.
  const int want = full_range ? 192 : 128;
  const size_t anchor_count = full_range ? 2304 : 896;
  const std::vector<int> in = m.inputs.size() == 1 ? m.tensors[m.inputs[0]].shape : std::vector<int>();
  const bool image = in.size() == 4;
  if (!image || in[1] != want || in[2] != want || in[3] != 3)
    throw ModelError(model_path + ": not a " + (full_range ? std::string("full") : std::string("short")) +
                     "-range face detector (input " + std::to_string(image ? in[2] : 0) + "x" +
                     std::to_string(image ? in[1] : 0) + ", expected " + std::to_string(want) + "x" +
                     std::to_string(want) + ")");
  auto head = [&](size_t i, int values) {
    const std::vector<int>& s = m.tensors[m.outputs[i]].shape;
    return s.size() == 3 && s[0] == 1 && s[1] == static_cast<int>(anchor_count) && s[2] == values;
  };
  if (m.outputs.size() != 2 || !head(0, 16) || !head(1, 1))
    throw ModelError(model_path + ": not a face detector (outputs must be boxes [1," + std::to_string(anchor_count) +
                     ",16] and scores [1," + std::to_string(anchor_count) + ",1])");
  std::vector<cv::Point2f> anchors;
  try {
    anchors = anchors_from_model(m, m.outputs[1], anchor_count);
  } catch (const ModelError& e) {
    throw ModelError(model_path + ": " + e.what());
  }
  tflite::Network net(m, threads);
  return std::unique_ptr<FaceDetector>(new FaceDetector(std::move(net), std::move(anchors), want));
}

std::vector<Detection> FaceDetector::detect(const cv::Mat& bgr, float threshold) {
  if (bgr.empty()) return {};
  if (bgr.type() != CV_8UC3) throw std::invalid_argument("the face detector needs an 8-bit BGR image");
  // Letterbox: the whole picture, aspect kept, centred on black.
  const float scale = static_cast<float>(size_) / std::max(bgr.cols, bgr.rows);
  const int nw = std::max(1, static_cast<int>(std::lround(bgr.cols * scale)));
  const int nh = std::max(1, static_cast<int>(std::lround(bgr.rows * scale)));
  const int left = (size_ - nw) / 2, top = (size_ - nh) / 2;
  letterbox_.create(size_, size_, CV_8UC3);
  letterbox_.setTo(cv::Scalar::all(0));
  cv::resize(bgr, letterbox_(cv::Rect(left, top, nw, nh)), cv::Size(nw, nh), 0, 0,
             bgr.cols > nw ? cv::INTER_AREA : cv::INTER_LINEAR);
  // RGB in -1..1, straight into the network's input.
  cv::cvtColor(letterbox_, rgb_, cv::COLOR_BGR2RGB);
  cv::Mat input(size_, size_, CV_32FC3, net_.input_data());
  rgb_.convertTo(input, CV_32F, 1.0 / 127.5, -1.0);
  net_.run();
  const float* boxes = net_.output_data(0);
  const float* scores = net_.output_data(1);
  const float sx = static_cast<float>(nw) / bgr.cols, sy = static_cast<float>(nh) / bgr.rows;
  const float s = static_cast<float>(size_);
  // Model pixel -> image point.
  auto to_image = [&](float px, float py) { return cv::Point2f((px - left) / sx, (py - top) / sy); };

  std::vector<Detection> raw;
  for (size_t i = 0; i < anchors_.size(); ++i) {
    if (!std::isfinite(scores[i])) continue;
    const float score = sigmoid(scores[i]);
    if (score < threshold) continue;
    const float* b = boxes + 16 * i;
    // Offsets are in model pixels from the anchor centre; anchors have unit size.
    const float cx = b[0] + anchors_[i].x * s, cy = b[1] + anchors_[i].y * s;
    const float w = b[2], h = b[3];
    bool usable = near_input(cx, s) && near_input(cy, s) && std::isfinite(w) && std::isfinite(h) && w > 0.f &&
                  h > 0.f && w <= 3.f * s && h <= 3.f * s;
    for (int k = 0; k < 12 && usable; ++k) usable = near_input(b[4 + k] + (k % 2 ? anchors_[i].y : anchors_[i].x) * s, s);
    if (!usable) continue;
    Detection d;
    d.score = score;
    const cv::Point2f tl = to_image(cx - w / 2, cy - h / 2), br = to_image(cx + w / 2, cy + h / 2);
    d.box = cv::Rect2f(tl, br);
    for (int k = 0; k < 6; ++k)
      d.keypoints[k] = to_image(b[4 + 2 * k] + anchors_[i].x * s, b[5 + 2 * k] + anchors_[i].y * s);
    raw.push_back(d);
  }
  std::sort(raw.begin(), raw.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });

  // Weighted non-maximum suppression: each kept face is the score-weighted mean of the boxes
  // that overlap the best remaining one; the best kMaxDetections faces are kept.
  constexpr float kOverlap = 0.3f;
  std::vector<Detection> out;
  std::vector<bool> used(raw.size(), false);
  for (size_t i = 0; i < raw.size() && out.size() < kMaxDetections; ++i) {
    if (used[i]) continue;
    float total = 0.f;
    cv::Point2f tl(0, 0), br(0, 0);
    std::array<cv::Point2f, 6> kp{};
    for (size_t j = i; j < raw.size(); ++j) {
      if (used[j] || iou(raw[i].box, raw[j].box) <= kOverlap) continue;
      used[j] = true;
      const float wgt = raw[j].score;
      total += wgt;
      tl += wgt * raw[j].box.tl();
      br += wgt * raw[j].box.br();
      for (int k = 0; k < 6; ++k) kp[k] += wgt * raw[j].keypoints[k];
    }
    Detection d;
    d.score = raw[i].score;
    d.box = cv::Rect2f(tl / total, br / total);
    for (int k = 0; k < 6; ++k) d.keypoints[k] = kp[k] / total;
    out.push_back(d);
  }
  return out;
}

FaceLandmarker::FaceLandmarker(tflite::Network net) : net_(std::move(net)) {}

std::unique_ptr<FaceLandmarker> FaceLandmarker::create(const std::string& model_path, int threads) {
  tflite::Network net = tflite::Network::from_file(model_path, threads);
  const auto& outs = net.output_shapes();
  auto count = [](const std::vector<int>& s) {
    int n = 1;
    for (int d : s) n *= d;
    return n;
  };
  if (net.input_height() != 192 || net.input_width() != 192 || net.input_shape()[3] != 3 || outs.size() != 2 ||
      count(outs[0]) != 468 * 3 || count(outs[1]) != 1)
    throw ModelError(model_path + ": not a face landmark model (192x192 input, 468 points and a face flag)");
  return std::unique_ptr<FaceLandmarker>(new FaceLandmarker(std::move(net)));
}

cv::Point2f FaceLandmarker::crop_to_image(cv::Point2f p, cv::Point2f center, float size, float angle, int crop) {
  const float s = size / crop, c = std::cos(angle), n = std::sin(angle);
  const float u = p.x - crop / 2.f, v = p.y - crop / 2.f;
  return {center.x + s * (c * u - n * v), center.y + s * (n * u + c * v)};
}

Landmarks FaceLandmarker::run(const cv::Mat& bgr, cv::Point2f center, float size, float angle) {
  if (bgr.empty() || !(size > 0.f) || !std::isfinite(size) || !std::isfinite(center.x) || !std::isfinite(center.y) ||
      !std::isfinite(angle))
    return {};
  if (bgr.type() != CV_8UC3) throw std::invalid_argument("the face landmarker needs an 8-bit BGR image");
  constexpr int kCrop = 192;
  // Crop pixel index -> image pixel index (pixel centres), for warpAffine's inverse map.
  const float s = size / kCrop, c = std::cos(angle), n = std::sin(angle);
  const cv::Point2f o = crop_to_image({0.5f, 0.5f}, center, size, angle, kCrop) - cv::Point2f(0.5f, 0.5f);
  const cv::Matx23f m(s * c, -s * n, o.x, s * n, s * c, o.y);
  cv::warpAffine(bgr, crop_, m, cv::Size(kCrop, kCrop), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::cvtColor(crop_, rgb_, cv::COLOR_BGR2RGB);
  cv::Mat input(kCrop, kCrop, CV_32FC3, net_.input_data());
  rgb_.convertTo(input, CV_32F, 1.0 / 255.0);
  net_.run();
  // No points and no score unless every point the network gives is usable.
  const float flag = *net_.output_data(1);
  const float* p = net_.output_data(0);
  if (!std::isfinite(flag)) return {};
  Landmarks lm;
  lm.points.reserve(468);
  lm.depth.reserve(468);
  for (int i = 0; i < 468; ++i) {
    if (!near_input(p[3 * i], kCrop) || !near_input(p[3 * i + 1], kCrop) || !(std::abs(p[3 * i + 2]) <= 2.f * kCrop))
      return {};
    const cv::Point2f q = crop_to_image({p[3 * i], p[3 * i + 1]}, center, size, angle, kCrop);
    // Nor a point far outside the picture (a crop asked for there shows nothing).
    if (!near_input(q.x, static_cast<float>(bgr.cols)) || !near_input(q.y, static_cast<float>(bgr.rows))) return {};
    lm.points.push_back(q);
    lm.depth.push_back(p[3 * i + 2] * s);
  }
  lm.score = sigmoid(flag);
  return lm;
}

}  // namespace velm::face
