// Run start: opens the source the source panel names, makes sure a face engine exists, starts a
// processing worker wired to the result hand-out and marks the run active. A camera or video file
// is opened on a thread of its own; the start goes on when the opening reports back.
#include <QStatusBar>
#include <algorithm>
#include <exception>
#include <memory>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "app/run_sources.h"
#include "app/source_opener.h"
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
  // A start whose source is still opening is given up for this one.
  _abandon_source_opening();

  const SourceChoice src = read_or_default(_get_src);
  const QString kind = src.kind;
  _src_type = kind;
  _loop = src.loop;
  _paused = false;

  if (kind == QLatin1String("camera")) {
    const CameraSettings cs = read_or_default(_get_cam_settings);
    SourceOpenRequest req;
    req.kind = kind;
    req.camera_index = src.camera_index();
    req.api = cs.backend;
    req.width = cs.width;
    req.height = cs.height;
    req.fps = cs.fps;
    _loop = true;
    _file_total = 0;
    _open_source_then_start(std::move(req));
    return;
  }
  if (kind == QLatin1String("file")) {
    const QString path = src.path();
    if (path.isEmpty()) {
      dialogs().warning(this, t("dialog_hint"), t("status_select_video"));
      return;
    }
    SourceOpenRequest req;
    req.kind = kind;
    req.path = path;
    req.target_width = read_or_default(_get_file_settings).target_width;
    _open_source_then_start(std::move(req));
    return;
  }

  if (kind == QLatin1String("image")) {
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
  _begin_run(nullptr);
}

// Camera and video file: the capture is constructed, set up and read once on an opener thread.
// Meanwhile the window stays live, the run buttons show the start under way (start off, stop on)
// and the frame tick idles, since no run is active yet.
void Halvane::_open_source_then_start(SourceOpenRequest req) {
  auto* opener = new SourceOpener(std::move(req));
  connect(opener, &SourceOpener::opened, this, [this, opener] { _on_source_opened(opener); },
          Qt::QueuedConnection);
  connect(opener, &QThread::finished, opener, &QObject::deleteLater);
  _opener = opener;
  if (start_btn) start_btn->setEnabled(false);
  if (stop_btn) stop_btn->setEnabled(true);
  opener->start();
}

void Halvane::_on_source_opened(SourceOpener* opener) {
  // Only the newest opening counts; an abandoned one has released its capture already.
  if (opener != _opener || opener->abandoned() || _running) return;
  _opener = nullptr;
  OpenedSource got = opener->take();
  if (start_btn) start_btn->setEnabled(true);
  if (stop_btn) stop_btn->setEnabled(false);

  if (opener->request().kind == QLatin1String("file")) {
    _file_total = got.total;
    if (_frame_sl) _frame_sl->setRange(0, std::max(got.total - 1, 0));
    if (_frame_lbl) _frame_lbl->setText(tf("label_frame_n", 0, got.total));
  }
  if (!got.cap || !got.cap->isOpened()) {
    if (got.cap) got.cap->release();
    dialogs().critical(this, t("dialog_error"), t("status_video_open_failed"));
    return;
  }
  _begin_run(std::move(got.cap));
}

bool Halvane::_abandon_source_opening() {
  SourceOpener* opener = _opener;
  if (!opener) return false;
  _opener = nullptr;
  opener->abandon();
  if (start_btn) start_btn->setEnabled(true);
  if (stop_btn) stop_btn->setEnabled(false);
  return true;
}

bool Halvane::_source_opening() const { return !_opener.isNull(); }

void Halvane::_begin_run(std::unique_ptr<cv::VideoCapture> cap) {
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
