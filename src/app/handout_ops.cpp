#include "app/handout_ops.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "common/text_format.h"

namespace velm {

cv::Mat compose_view(const cv::Mat& result, const cv::Mat& raw, const QString& view, bool show_orig) {
  const bool split = view == "h_split" || view == "v_split";
  if (split && !raw.empty()) {
    try {
      cv::Mat r = raw;
      cv::Mat out;
      if (view == "h_split") {
        const int h = result.rows;
        if (r.rows != h) {
          const int w = static_cast<int>(static_cast<double>(r.cols) * h / std::max(r.rows, 1));
          cv::resize(r, r, cv::Size(w, h));
        }
        cv::hconcat(r, result, out);
      } else {
        const int w = result.cols;
        if (r.cols != w) {
          const int h = static_cast<int>(static_cast<double>(r.rows) * w / std::max(r.cols, 1));
          cv::resize(r, r, cv::Size(w, h));
        }
        cv::vconcat(r, result, out);
      }
      return out;
    } catch (const cv::Exception&) {
      return result;
    }
  }
  if (!split && show_orig && !raw.empty()) return raw;
  return result;
}

cv::Mat rotate_by_index(const cv::Mat& frame, int rotation) {
  int code;
  switch (rotation) {
    case 1: code = cv::ROTATE_90_CLOCKWISE; break;
    case 2: code = cv::ROTATE_180; break;
    case 3: code = cv::ROTATE_90_COUNTERCLOCKWISE; break;
    default: return frame;
  }
  cv::Mat out;
  cv::rotate(frame, out, code);
  return out;
}

cv::Mat scale_output(const cv::Mat& frame, const OutputScale& scale) {
  cv::Size size;
  if (scale.scale_mode == "fit" && scale.fit_width > 0 && scale.fit_height > 0)
    size = cv::Size(scale.fit_width, scale.fit_height);
  else if (scale.scale_mode == "720")
    size = cv::Size(1280, 720);
  else if (scale.scale_mode == "1080")
    size = cv::Size(1920, 1080);
  else
    return frame;
  cv::Mat out;
  cv::resize(frame, out, size);
  return out;
}

cv::Mat sharpen(const cv::Mat& frame, int s) {
  if (s <= 0) return frame;
  cv::Mat blur, out;
  cv::GaussianBlur(frame, blur, cv::Size(0, 0), 3.0);
  cv::addWeighted(frame, 1.0 + 0.3 * s, blur, -0.3 * s, 0.0, out);
  return out;
}

cv::Mat color_offsets(const cv::Mat& frame, int r, int g, int b) {
  if (r == 0 && g == 0 && b == 0) return frame;
  // Per-channel saturating add; identical to splitting, adding in 16 bits, clipping and merging.
  cv::Mat out;
  cv::add(frame, cv::Scalar(b, g, r), out, cv::noArray(), frame.depth());
  return out;
}

double update_frame_times(std::vector<double>& times, double now) {
  times.push_back(now);
  times.erase(std::remove_if(times.begin(), times.end(), [now](double t) { return !(now - t < 2.0); }),
              times.end());
  return static_cast<double>(times.size()) / 2.0;
}

QString fps_header_text(double fps, double ms) {
  if (ms > 0) return format_fixed(fps, 1) + QStringLiteral(" fps  |  ") + format_fixed(ms, 0) + QStringLiteral(" ms");
  return format_fixed(fps, 1) + QStringLiteral(" fps  |  直通");
}

QString resolution_text(const cv::Mat& result) {
  return QString::number(result.cols) + QChar(0x00D7) + QString::number(result.rows);
}

}  // namespace velm
