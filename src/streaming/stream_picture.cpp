// The picture the live streams carry: the displayed frame, the turned and scaled source frame,
// or source and result side by side.
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "outputs/output_records.h"
#include "streaming/stream_records.h"

namespace velm {

cv::Mat Halvane::_apply_out_transform(const cv::Mat& frame) {
  const cv::Mat turned = rotate_by_index(frame, _get_out_rot ? _get_out_rot() : 0);
  return scale_output(turned, _get_out_scale ? _get_out_scale() : OutputScale{});
}

cv::Mat Halvane::_compose_stream_frame(const cv::Mat& result, const cv::Mat& disp) {
  if (!_media_streaming && !_rtsp_streaming) return disp;
  const QString src = _media_streaming ? (_get_rtmp_settings ? _get_rtmp_settings().src : QStringLiteral("output"))
                                       : QStringLiteral("output");
  if (src == QLatin1String("output")) return disp;
  if (src == QLatin1String("original") && !_orig_frame.empty()) return _apply_out_transform(_orig_frame.clone());
  if (src == QLatin1String("sbs") && !_orig_frame.empty() && !result.empty()) {
    try {
      const int h = result.rows;
      cv::Mat left;  // the stored source frame is never written
      if (_orig_frame.rows != h) {
        const int w = static_cast<int>(static_cast<double>(_orig_frame.cols) * h / std::max(_orig_frame.rows, 1));
        cv::resize(_orig_frame, left, cv::Size(w, h));
      } else {
        left = _orig_frame;
      }
      cv::Mat pair;
      cv::hconcat(left, result, pair);
      return _apply_out_transform(pair);
    } catch (const std::exception&) {
      return disp;
    }
  }
  return disp;
}

}  // namespace velm
