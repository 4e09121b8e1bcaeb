// The frame clock: a 33 ms timer owned by the window, started once by the constructor. Each tick
// of an active run takes at most one frame from the source, mirrors and turns it, builds the
// engine's parameter record and hands both to the processing worker.
#include <QSignalBlocker>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "app/run_sources.h"
#include "face_panels/face_records.h"
#include "face_panels/frame_params_build.h"
#include "outside/lang.h"
#include "sources/source_records.h"

namespace velm {

namespace {

// A getter the window builder has not stored yet reads as the record's defaults.
template <class R>
R read_or_default(const std::function<R()>& getter) {
  return getter ? getter() : R{};
}

}  // namespace

void Halvane::_start_timer() {
  _timer = new QTimer(this);
  _timer->setInterval(33);
  connect(_timer, &QTimer::timeout, this, [this] { _tick(); });
  _timer->start();
}

void Halvane::_tick() {
  if (!_running || !_worker) return;

  cv::Mat frame;
  if (_src_type == QLatin1String("screen")) {
    frame = _grab_screen_frame();
    if (frame.empty()) return;
  } else if (_src_type == QLatin1String("image")) {
    if (_img_list.isEmpty()) return;
    if (_img_frame.empty()) {
      _update_img_labels();
      if (_img_frame.empty()) return;
    }
    frame = _img_frame.clone();
  } else {
    if (!_cap) return;
    const bool is_file = _src_type == QLatin1String("file");
    if (_paused && is_file) return;
    cv::Mat raw;
    // A file's damaged frame is read past; only its real end ends (or loops) the run.
    const bool got = is_file ? read_video_frame(*_cap, raw) : (_cap->read(raw) && !raw.empty());
    if (!got) {
      if (_loop) _cap->set(cv::CAP_PROP_POS_FRAMES, 0);
      else _on_stop();
      return;
    }
    if (is_file && _file_total > 0) {
      const int cur = int(_cap->get(cv::CAP_PROP_POS_FRAMES));
      if (_frame_lbl) _frame_lbl->setText(tf("label_frame_n", cur, _file_total));
      if (_frame_sl) {
        const QSignalBlocker quiet(_frame_sl.data());
        _frame_sl->setValue(cur);
      }
    }
    const bool mirror = _is_flip ? _is_flip() : false;
    const int rotation = _src_type == QLatin1String("camera") ? read_or_default(_get_cam_settings).rotation : 0;
    frame = orient_frame(raw, mirror, rotation);
  }

  _orig_frame = frame;

  const DetectorSettings det = read_or_default(_get_det);
  const AlignerSettings aln = read_or_default(_get_aln);
  const SwapperSettings swp = read_or_default(_get_swp);
  const MergerSettings mrg = read_or_default(_get_mrg);
  const bool superres = read_or_default(_get_vcam_settings).superres.value_or(false);
  const bool passthru_box = _get_passthru ? _get_passthru() : false;
  const QString view = _get_view ? _get_view() : QStringLiteral("merged");
  FrameParams params = build_frame_params(det, aln, swp, mrg, superres, view);
  const bool passthru = passthrough_for(passthru_box, view);
  _worker->set_params(std::move(params), passthru);
  _worker->push_frame(frame);
}

}  // namespace velm
