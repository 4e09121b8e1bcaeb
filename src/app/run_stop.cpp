// Run stop: ends the active run in a fixed order (worker, capture, screen grabber, virtual camera,
// RTMP push, RTSP server, buttons and labels, recording, preview, status bar). The face engine
// with its model stays for the next run.
#include <QStatusBar>
#include <exception>

#include "app/halvane.h"
#include "app/process_worker.h"
#include "common/console.h"
#include "outside/lang.h"
#include "sources/screen_grabber.h"
#include "streaming/rtsp_lane.h"
#include "streaming/status_field.h"

namespace velm {

namespace {
const QString kStoppedStyle = QStringLiteral("color:#606080;font-size:11px;");
constexpr unsigned long kWorkerWaitMs = 3000;
}  // namespace

void Halvane::_on_stop() {
  // A start still opening its source is given up (its run never began).
  _abandon_source_opening();
  if (!_running) return;
  _running = false;

  // The worker deletes itself once its thread has finished (connected at the start), so one
  // that outlasts the wait is let go without ever destroying a running thread.
  if (_worker) {
    ProcessWorker* w = _worker;
    w->stop_worker();
    w->wait(kWorkerWaitMs);
    _worker = nullptr;
  }

  if (_cap) {
    _cap->release();
    _cap.reset();
  }

  if (_scr_grabber) {
    try {
      _scr_grabber->close();
    } catch (...) {
    }
    _scr_grabber.reset();
  }

  _vcam_close_on_stop();

  _media_streaming = false;
  _stop_media_stream("_media_ffmpeg_proc", "_media_rtmp_queue", "_media_rtmp_thread", "_media_stream_size");

  _rtsp_streaming = false;
  _rtsp_stopping = false;
  _abandon_rtsp_start();
  if (!rtsp_lane().idle()) {
    // A start or stop of the server is under way off this thread: the stop takes its turn after
    // it there, and the window does not wait for either.
    _queue_rtsp_stop(false);
  } else {
    try {
      _stop_native_rtsp();
    } catch (const std::exception& e) {
      console_line(QStringLiteral("[RTSP stop]") + QString::fromUtf8(e.what()));
    } catch (...) {
      console_line(QStringLiteral("[RTSP stop]unknown error"));
    }
  }

  if (_rtmp_stop_btn) {
    if (_rtmp_start_btn) _rtmp_start_btn->setEnabled(true);
    _rtmp_stop_btn->setEnabled(false);
    if (_rtmp_status_lbl) _rtmp_status_lbl->setText(t("stream_stopped"));
  }
  _follow_local_push(true);
  if (_rtsp_stop_btn) {
    if (_rtsp_start_btn) _rtsp_start_btn->setEnabled(true);
    _rtsp_stop_btn->setEnabled(false);
    show_status_field(_rtsp_status_edit, QStringLiteral("Stopped"));
  }

  if (start_btn) start_btn->setEnabled(true);
  if (stop_btn) stop_btn->setEnabled(false);
  if (status_lbl) {
    status_lbl->setText(t("status_stopped_dot"));
    status_lbl->setStyleSheet(kStoppedStyle);
  }

  if (fps_hdr) fps_hdr->setText(QString());
  if (_fps_out) _fps_out->setText(t("label_fps_out_empty"));
  if (_lat_out) _lat_out->setText(t("label_latency_empty"));
  if (_face_out) _face_out->setText(tf("label_face_count_n", 0));
  if (res_lbl) res_lbl->setText(QString());

  _finish_recording_on_stop();

  if (_preview) _preview->setText(t("preview_waiting_frame"));
  // A recording this stop ended is still being finished: the message says so until its summary.
  if (_rec_finishing.empty()) statusBar()->showMessage(t("status_stopped"));
  else statusBar()->showMessage(tf("status_stopped_rec_finishing", _rec_finishing.rbegin()->second->path()));
}

}  // namespace velm
