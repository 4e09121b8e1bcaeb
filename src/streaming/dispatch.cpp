// The per-frame stream dispatch and the RTMP push's start, stop and failure report.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "app/halvane.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "common/text_format.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/rtsp_server.h"
#include "streaming/audio_source.h"
#include "streaming/ffmpeg_push.h"
#include "streaming/push_address.h"
#include "streaming/status_field.h"
#include "streaming/stream_records.h"

namespace velm {

namespace {

const QString kProcField = QStringLiteral("_media_ffmpeg_proc");
const QString kQueueField = QStringLiteral("_media_rtmp_queue");
const QString kThreadField = QStringLiteral("_media_rtmp_thread");
const QString kSizeField = QStringLiteral("_media_stream_size");
const QString kFlagField = QStringLiteral("_media_streaming");

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

// One contiguous block of 8-bit BGR pixels, rows top to bottom: what the child's raw input
// expects. Frames of another layout are converted rather than sent with a wrong size.
cv::Mat bgr_payload(const cv::Mat& frame) {
  if (frame.type() == CV_8UC3) return frame.clone();
  cv::Mat bgr;
  if (frame.type() == CV_8UC1) cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
  else if (frame.type() == CV_8UC4) cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
  else throw std::runtime_error("unsupported frame type for the stream");
  return bgr;
}

}  // namespace

// The RTMP step of the dispatch for the picture to push. False when the dispatch ends for this
// frame (the child could not be started).
bool Halvane::_push_rtmp_frame(const cv::Mat& picture) {
  const RtmpSettings s = _get_rtmp_settings ? _get_rtmp_settings() : RtmpSettings{};
  const SizePair size{picture.cols, picture.rows};
  // A new frame size needs a new child: its raw input size is fixed at its start.
  if (_media_stream_size != size && _media_ffmpeg_proc) _stop_media_stream(kProcField, kQueueField, kThreadField);
  _media_stream_size = size;
  // A child that ended by itself is the push's failure, reported once (here or by its writer);
  // no other child is started for it.
  if (const PipeChildPtr c = _media_ffmpeg_proc.load(); c && !c->running()) {
    if (!c->ended_by_owner()) {
      if (const std::optional<QString> msg = retire_exited_child(_media_push_m, _media_ffmpeg_proc, _media_streaming, c))
        _rtmp_fail(*msg);
      return true;
    }
    _media_ffmpeg_proc.clear_if(c);
  }
  if (!_media_ffmpeg_proc) {
    if (const std::optional<QString> refusal = push_refusal(s)) {
      console_line(QStringLiteral("[RTMP] ") + *refusal);
      _rtmp_fail(*refusal);
      return true;
    }
    // The sound sources are listed off this thread; the push waits armed until they are known.
    if (s.audio != QLatin1String("none") && !audio_listing_done()) {
      start_audio_listing();
      return true;
    }
    const QString shown = mask_push_address(s.url);
    try {
      std::unique_lock<std::mutex> lock(_media_push_m);
      if (!_media_streaming) return true;  // a failure report came first
      // Building the command needs the ffmpeg locator; without ffmpeg no push can start, so
      // that failure ends the push like a failed start.
      const QStringList cmd = _build_ffmpeg_cmd(s.url, size.first, size.second, s, QStringLiteral("flv"));
      _media_ffmpeg_proc.store(_spawn_ffmpeg(cmd));
      lock.unlock();
      console_line(QStringLiteral("[RTMP] ffmpeg → ") + shown + QStringLiteral("  (") + QString::number(size.first) +
                   'x' + QString::number(size.second) + ' ' + QString::number(s.fps) + QStringLiteral("fps)"));
      if (_rtmp_status_lbl) _rtmp_status_lbl->setText(tf("stream_active", shown));
    } catch (const std::exception& e) {
      _rtmp_fail(QStringLiteral("ffmpeg 启动失败: ") + error_text(e));
      return false;
    }
  }
  _ensure_stream_writer(kQueueField, kThreadField, kProcField, kFlagField,
                        [this](const QString& msg) { _rtmp_fail(msg); });
  // Never waits: with three frames waiting this one is dropped (and not even copied).
  if (_media_rtmp_queue.size() < _media_rtmp_queue.capacity()) _media_rtmp_queue.try_put_frame(bgr_payload(picture));
  return true;
}

void Halvane::_push_media_frame(const cv::Mat& frame) {
  if (frame.empty()) return;
  const int h = frame.rows;
  const int w = frame.cols;

  if (_media_streaming) {
    // The encoders take even sizes only: an odd last column or row is left out of the push.
    const int pw = w & ~1, ph = h & ~1;
    if (pw > 0 && ph > 0 && !_push_rtmp_frame(frame(cv::Rect(0, 0, pw, ph)))) return;
  }

  if (_rtsp_streaming) {
    const RtspSettings rs = _get_rtsp_settings ? _get_rtsp_settings() : RtspSettings{};
    if (_rtsp_stopping) return;
    if (!_rtsp_native_started) {
      // The server starts off this thread; until it runs, frames go nowhere.
      if (!_rtsp_start_task) _begin_rtsp_start(rs, SizePair{w, h});
      return;
    }
    try {
      outside::Registry::instance().bind<outside::RtspServerModule>(outside::kRtspServerName)->push_frame(frame);
    } catch (const std::exception& e) {
      _rtsp_fail(error_text(e));
    }
  }
}

void Halvane::_rtmp_fail(const QString& msg) {
  // The push goes off at once, on whichever thread reports, so no further frame starts a child;
  // the widgets follow on the GUI thread.
  _media_streaming = false;
  const QString text = QStringLiteral("❌ ") + cut_chars(msg, 120);
  _run_on_ui([this, text] {
    if (_rtmp_start_btn) _rtmp_start_btn->setEnabled(true);
    if (_rtmp_stop_btn) _rtmp_stop_btn->setEnabled(false);
    if (_rtmp_status_lbl) _rtmp_status_lbl->setText(text);
    // A push the local-server group started has ended without its stop (the server dropped it).
    _follow_local_push(true);
  });
}

void Halvane::_rtsp_fail(const QString& msg) {
  const QString text = QStringLiteral("Error: ") + cut_chars(msg, 120);
  const QString whole = QStringLiteral("Error: ") + msg;
  _run_on_ui([this, text, whole] {
    _rtsp_streaming = false;
    _rtsp_native_started = false;
    // Said as a failure, its reason readable from the start; the tooltip holds all of it.
    show_status_field(_rtsp_status_edit, text, true, whole);
    if (_rtsp_start_btn) _rtsp_start_btn->setEnabled(true);
    if (_rtsp_stop_btn) _rtsp_stop_btn->setEnabled(false);
  });
}

void Halvane::_on_rtmp_start() {
  if (_media_streaming) return;
  if (!_running) {
    dialogs().information(this, t("grp_rtmp"), t("stream_start_hint"));
    return;
  }
  const RtmpSettings s = _get_rtmp_settings ? _get_rtmp_settings() : RtmpSettings{};
  // Refused before anything is armed: nothing starts and nothing is written.
  if (const std::optional<QString> refusal = push_refusal(s)) {
    console_line(QStringLiteral("[RTMP] ") + *refusal);
    if (_rtmp_status_lbl) _rtmp_status_lbl->setText(QStringLiteral("❌ ") + *refusal);
    return;
  }
  // The sound sources are listed off the GUI thread while the push waits for its first frame.
  if (s.audio != QLatin1String("none")) start_audio_listing();
  // A new push starts from an empty queue: frames an ended push left behind may be of another
  // size than the next child expects.
  _media_rtmp_queue.drain();
  _media_streaming = true;
  if (_rtmp_start_btn) _rtmp_start_btn->setEnabled(false);
  if (_rtmp_stop_btn) _rtmp_stop_btn->setEnabled(true);
  if (_rtmp_status_lbl) _rtmp_status_lbl->setText(tf("stream_waiting", mask_push_address(s.url)));
  _follow_local_push();
}

void Halvane::_on_rtmp_stop() {
  _media_streaming = false;
  _stop_media_stream(kProcField, kQueueField, kThreadField, kSizeField);
  if (_rtmp_start_btn) _rtmp_start_btn->setEnabled(true);
  if (_rtmp_stop_btn) _rtmp_stop_btn->setEnabled(false);
  if (_rtmp_status_lbl) _rtmp_status_lbl->setText(t("stream_stopped"));
  _follow_local_push(true);
}

}  // namespace velm
