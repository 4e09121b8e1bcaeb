// Run start: opens the source the source panel names, makes sure a face engine exists, starts a
// processing worker wired to the result hand-out and marks the run active.
#include <QStatusBar>
#include <algorithm>
#include <exception>
#include <memory>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "app/run_sources.h"
#include "common/dialogs.h"
#include "face_panels/face_records.h"
#include "outside/lang.h"
#include "sources/screen_grabber.h"
#include "sources/source_logic.h"
#include "sources/source_records.h"

namespace velm {

namespace {

const QString kRunningStyle = QStringLiteral("color:#55cc55;font-size:11px;");

// A getter the window builder has not stored yet reads as the record's defaults.
template <class R>
R read_or_default(const std::function<R()>& getter) {
  return getter ? getter() : R{};
}

}  // namespace

void Halvane::_on_start() {
  if (_running) return;

  const SourceChoice src = read_or_default(_get_src);
  const QString kind = src.kind;
  _src_type = kind;
  _loop = src.loop;
  _paused = false;

  std::unique_ptr<cv::VideoCapture> cap;
  const bool uses_capture = kind == QLatin1String("camera") || kind == QLatin1String("file");

  if (kind == QLatin1String("camera")) {
    const CameraSettings cs = read_or_default(_get_cam_settings);
    cap = open_camera_capture(src.camera_index(), cs.backend);
    if (cap) {
      if (cs.width > 0) {
        cap->set(cv::CAP_PROP_FRAME_WIDTH, cs.width);
        cap->set(cv::CAP_PROP_FRAME_HEIGHT, cs.height);
      }
      if (cs.fps > 0) cap->set(cv::CAP_PROP_FPS, cs.fps);
    }
    _loop = true;
    _file_total = 0;
  } else if (kind == QLatin1String("file")) {
    const QString path = src.path();
    if (path.isEmpty()) {
      dialogs().warning(this, t("dialog_hint"), t("status_select_video"));
      return;
    }
    cap = open_video_file(path);
    const int total = (cap && cap->isOpened()) ? int(cap->get(cv::CAP_PROP_FRAME_COUNT)) : 0;
    _file_total = total;
    if (_frame_sl) _frame_sl->setRange(0, std::max(total - 1, 0));
    if (_frame_lbl) _frame_lbl->setText(tf("label_frame_n", 0, total));
    const FileSettings fs = read_or_default(_get_file_settings);
    if (cap && fs.target_width > 0) cap->set(cv::CAP_PROP_FRAME_WIDTH, fs.target_width);
  } else if (kind == QLatin1String("image")) {
    const QString path = src.path();
    if (path.isEmpty()) {
      dialogs().warning(this, t("dialog_hint"), t("status_select_image"));
      return;
    }
    _img_list = build_image_list(path);
    if (_img_list.isEmpty()) {
      dialogs().warning(this, t("dialog_hint"), t("status_no_image"));
      return;
    }
    _img_idx = 0;
    _img_frame = cv::Mat();
    _file_total = 0;
    _update_img_labels();
  } else if (kind == QLatin1String("screen")) {
    const ScreenSettings ss = read_or_default(_get_scr_settings);
    try {
      _scr_grabber = open_screen_grabber();
      _scr_interval = 1.0 / std::max(ss.fps, 1);
      _last_scr_time = 0.0;
      _file_total = 0;
    } catch (const std::exception& e) {
      dialogs().critical(this, t("dialog_error"), tf("status_screen_init_failed", QString::fromUtf8(e.what())));
      return;
    }
  }

  if (uses_capture && (!cap || !cap->isOpened())) {
    if (cap) cap->release();
    dialogs().critical(this, t("dialog_error"), t("status_video_open_failed"));
    return;
  }

  // A run without an engine passes every frame through; failing to create one is not reported.
  if (!_pipeline) {
    try {
      const ModelChoice mc = read_or_default(_get_mdl);
      _pipeline = make_face_pipeline(mc.device);
    } catch (...) {
      _pipeline.reset();
    }
  }

  _cap = std::move(cap);

  // Only the current run's worker feeds the hand-out: a result that a stopped worker still
  // delivers, after its stop or during a later run, is dropped. A worker lives until its thread
  // has finished, also when the stop gave up waiting for it.
  auto* worker = new ProcessWorker(_pipeline);
  const quint64 serial = ++_run_serial;
  connect(worker, &ProcessWorker::frame_ready, this, [this, serial](cv::Mat result, int n, double ms) {
    if (!_running || !_worker || serial != _run_serial) return;
    _on_result(result, n, ms);
  });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  _worker = worker;
  worker->start();

  _running = true;

  if (start_btn) start_btn->setEnabled(false);
  if (stop_btn) stop_btn->setEnabled(true);
  if (status_lbl) {
    status_lbl->setText(t("status_running"));
    status_lbl->setStyleSheet(kRunningStyle);
  }
  statusBar()->showMessage(t("status_pipeline_started"));
}

}  // namespace velm
