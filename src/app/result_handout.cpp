// The result hand-out: every processed frame goes, in one fixed order, to the recorder, the view
// composition, rotation and scaling, the virtual camera, sharpening and colour offsets, the face
// snapshot list, the background replacement, the streams, both previews and the statistics.
#include <QLabel>
#include <utility>

#include "app/halvane.h"
#include "app/handout_ops.h"
#include "app/process_worker.h"
#include "common/clock.h"
#include "common/text_format.h"
#include "face_panels/face_records.h"
#include "outputs/output_records.h"
#include "outside/lang.h"

namespace velm {

void Halvane::_on_result(const cv::Mat& result, int n, double ms) {
  // 1. The recorder sees every result, also one without an image (fill-missing).
  _feed_recorder(result);
  // 2. Nothing else happens for a result without an image.
  if (result.empty()) return;

  // 3. View composition.
  const ViewMode view = _get_view ? _get_view() : ViewMode("merged");
  cv::Mat display = compose_view(result, _orig_frame, view, _show_orig);
  const bool shows_result = display.data == result.data;

  // 4.-5. Output rotation and scaling.
  const int rotation = _get_out_rot ? _get_out_rot() : 0;
  display = rotate_by_index(display, rotation);
  display = scale_output(display, _get_out_scale ? _get_out_scale() : OutputScale{});

  // 6. Virtual camera: it gets the picture before sharpening, colour and background.
  _vcam_send(display, _get_vcam_settings ? _get_vcam_settings() : VcamSettings{});

  // 7.-8. Sharpening and colour offsets of the swapper panel.
  if (_get_swp) {
    const SwapperSettings swp = _get_swp();
    display = sharpen(display, swp.sharpen);
    display = color_offsets(display, swp.red_corr, swp.green_corr, swp.blue_corr);
  }

  // 9. Face snapshot list.
  if (_set_face_snap) _set_face_snap(display);

  // 10. Background replacement. The worker's person mask for this result (made while "ai" is on)
  // fits the display frame when that frame shows the result alone: turned like it and scaled to
  // its size, which the worker does itself once it knows the fit. Split views and the raw frame
  // are segmented by the compositor itself.
  const MaskFit fit = shows_result ? MaskFit{result.size(), rotation, display.size()} : MaskFit{};
  PersonMask ready = _worker && shows_result ? _worker->take_mask(result) : PersonMask{};
  display = _apply_bg_replace(std::move(display), std::move(ready), fit);

  // 11. Streams.
  if (_media_streaming || _rtsp_streaming) _push_media_frame(_compose_stream_frame(result, display));

  // 12.-13. Previews.
  if (_preview) _preview->set_bgr(display);
  if (_float_win && _float_win->isVisible()) _float_win->set_bgr(display);

  // 14. Statistics.
  const double fps = update_frame_times(_frame_ts, mono_now());
  if (fps_hdr) fps_hdr->setText(fps_header_text(fps, ms));
  if (_fps_out) _fps_out->setText(tf("label_fps_out", format_fixed(fps, 1)));
  if (_lat_out) _lat_out->setText(ms > 0 ? tf("label_latency_ms", format_fixed(ms, 0))
                                         : t("label_latency_empty"));
  if (_face_out) _face_out->setText(tf("label_face_count_n", n));
  if (res_lbl) res_lbl->setText(resolution_text(result));
}

}  // namespace velm
