#include "app/handout_ops.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "common/cv_threads.h"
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

cv::Mat sharpen_reference(const cv::Mat& frame, int s) {
  if (s <= 0) return frame;
  cv::Mat blur, out;
  cv::GaussianBlur(frame, blur, cv::Size(0, 0), 3.0);
  cv::addWeighted(frame, 1.0 + 0.3 * s, blur, -0.3 * s, 0.0, out);
  return out;
}

namespace {

// Radius of the sigma-3 Gaussian that GaussianBlur derives for 8-bit frames (kernel 19).
constexpr int kSharpenRadius = 9;
// Bytes of one band's output must be a multiple of this, so the weighted sum meets the same
// vector/scalar boundaries inside each band as it does over the whole frame at once.
constexpr int kBandByteAlign = 256;
// Fewer rows than this per band would spend more on the band's halo than it saves.
constexpr int kMinBandRows = 48;
// Threads for the bands: three halve the wall time of a 720p or 1080p frame for the same CPU time;
// more shorten it no further and only add threads waiting for work (bench_sharpen_threads).
constexpr int kSharpenThreads = 3;

// The 8-bit frames for which the banded path gives the same bytes as the whole-frame one.
bool bandable(const cv::Mat& frame) {
  return frame.depth() == CV_8U && frame.dims == 2 && frame.isContinuous() && frame.rows >= 4 * kMinBandRows &&
         frame.cols > kSharpenRadius;
}

// Rows per band: a multiple of the alignment unit, near rows / bands.
int band_rows(const cv::Mat& frame, int bands) {
  const int row_bytes = static_cast<int>(frame.cols * frame.elemSize());
  const int unit = kBandByteAlign / std::gcd(row_bytes, kBandByteAlign);
  int h = (frame.rows + bands - 1) / bands;
  h = std::max(h, kMinBandRows);
  return (h + unit - 1) / unit * unit;
}

}  // namespace

int sharpen_threads() { return std::max(1, std::min(cv::getNumThreads(), kSharpenThreads)); }

namespace {

int bands_for(const cv::Mat& frame, int threads) {
  if (!bandable(frame)) return 1;
  const int h = band_rows(frame, std::max(threads, 1));
  return (frame.rows + h - 1) / h;
}

}  // namespace

int sharpen_bands(const cv::Mat& frame) { return bands_for(frame, sharpen_threads()); }

cv::Mat sharpen(const cv::Mat& frame, int s) { return sharpen_on(frame, s, sharpen_threads()); }

cv::Mat sharpen_on(const cv::Mat& frame, int s, int threads) {
  if (s <= 0) return frame;
  const int bands = bands_for(frame, threads);
  if (bands <= 1) {
    std::optional<CvSerialScope> serial;
    if (threads <= 1) serial.emplace();
    return sharpen_reference(frame, s);
  }

  // Each band blurs its rows from a header over the source rows it needs (its rows plus the
  // kernel's halo). The header is not a sub-matrix of the frame, so GaussianBlur takes its exact
  // fixed-point path, and reflects at the header's ends only where they are the frame's ends;
  // halo rows are computed but not kept. The weighted sum of a band then runs while its blur is
  // still in cache, on the same worker, so no band waits for a whole-frame blur.
  const int h = band_rows(frame, bands);
  const double alpha = 1.0 + 0.3 * s, beta = -0.3 * s;
  cv::Mat out(frame.size(), frame.type());
  // The bands run on a pool of their own, so a worker thread busy inside one of OpenCV's loops
  // (OpenCV then runs every other thread's loops serially) does not serialise them.
  run_on_threads(bands, threads, [&](int b) {
    const int y0 = b * h, y1 = std::min(frame.rows, y0 + h);
    if (y0 >= y1) return;
    const int a = std::max(0, y0 - kSharpenRadius), z = std::min(frame.rows, y1 + kSharpenRadius);
    const cv::Mat src(z - a, frame.cols, frame.type(), const_cast<uchar*>(frame.ptr(a)), frame.step);
    cv::Mat blur;
    cv::GaussianBlur(src, blur, cv::Size(0, 0), 3.0);
    cv::Mat dst = out.rowRange(y0, y1);
    cv::addWeighted(frame.rowRange(y0, y1), alpha, blur.rowRange(y0 - a, y1 - a), beta, 0.0, dst);
  });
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
