#include "outputs/background_compositor.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/halvane.h"
#include "outside/registry.h"
#include "outside/segmentation.h"

namespace velm {

cv::Mat greenscreen_composite(const cv::Mat& frame, const cv::Mat& bg) {
  cv::Mat hsv, mask;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(35, 40, 40), cv::Scalar(85, 255, 255), mask);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
  cv::morphologyEx(mask, mask, cv::MORPH_DILATE, kernel);
  cv::GaussianBlur(mask, mask, cv::Size(7, 7), 0);
  return blend_by_mask(frame, bg, mask);
}

cv::Mat blend_by_mask(const cv::Mat& frame, const cv::Mat& bg, const cv::Mat& mask) {
  cv::Mat alpha;
  mask.convertTo(alpha, CV_32F, 1.0 / 255.0);
  cv::Mat alpha3, inv3, f32, b32;
  cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
  inv3 = cv::Scalar::all(1.0) - alpha3;
  frame.convertTo(f32, CV_32F);
  bg.convertTo(b32, CV_32F);
  const cv::Mat out32 = b32.mul(alpha3) + f32.mul(inv3);
  // Back to 8 bits by dropping the fraction (the values stay within 0..255); OpenCV's own
  // conversions round to the nearest instead.
  cv::Mat out(out32.size(), CV_8UC3);
  for (int y = 0; y < out32.rows; ++y) {
    const float* src = out32.ptr<float>(y);
    uchar* dst = out.ptr<uchar>(y);
    for (int i = 0; i < out32.cols * 3; ++i) dst[i] = static_cast<uchar>(std::min(255.0f, std::max(0.0f, src[i])));
  }
  return out;
}

cv::Mat segmentation_composite(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& bg, double precision) {
  cv::Mat mask_f;
  cv::GaussianBlur(mask, mask_f, cv::Size(7, 7), 0);
  cv::Mat person = mask_f > precision;  // 255 where person
  cv::Mat out = bg.clone();
  frame.copyTo(out, person);
  return out;
}

cv::Mat Halvane::_apply_bg_replace(const cv::Mat& frame) {
  const BackgroundSettings s = _get_bg_settings ? _get_bg_settings() : BackgroundSettings{};
  const QString mode = s.mode;
  if (mode != "greenscreen" && mode != "ai") return frame;
  const int h = frame.rows, w = frame.cols;
  const QString bp = s.bg_path.value_or(QString());
  if (!bp.isEmpty() && bp != _bg_img_path_cache) {
    const cv::Mat pic = cv::imread(bp.toStdString());
    if (pic.empty()) {
      _bg_img_cache = cv::Mat();
    } else {
      cv::resize(pic, _bg_img_cache, cv::Size(w, h));
    }
    _bg_img_path_cache = bp;
  }
  cv::Mat bg;
  if (_bg_img_cache.empty()) {
    bg = cv::Mat::zeros(frame.size(), frame.type());
  } else if (_bg_img_cache.size() == frame.size()) {
    bg = _bg_img_cache.clone();
  } else {
    cv::resize(_bg_img_cache, bg, cv::Size(w, h));
  }
  const double precision = s.precision.value_or(0.25);
  const bool preview = s.preview.value_or(false);

  if (mode == "greenscreen") {
    cv::Mat out = greenscreen_composite(frame, bg);
    if (preview && _set_bg_preview) _set_bg_preview(out);
    return out;
  }
  try {
    if (!_mp_seg) {
      auto* module = outside::Registry::instance().bind<outside::SegmentationModule>(outside::kSegmentationName);
      _mp_seg = module->create(1);
      if (!_mp_seg) return frame;
    }
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    const cv::Mat mask = _mp_seg->process(rgb);
    if (mask.empty()) return frame;
    cv::Mat out = segmentation_composite(frame, mask, bg, precision);
    if (preview && _set_bg_preview) _set_bg_preview(out);
    return out;
  } catch (...) {
    return frame;
  }
}

}  // namespace velm
