// MP4 recording of the engine's results: arming and finishing with the record button, the recorder
// step at the head of every hand-out, and the recording steps of a run stop. The frames go to an
// ffmpeg child through the recorder's writer thread; the GUI thread only hands references over.
#include <QDateTime>
#include <QDir>
#include <QMetaObject>
#include <QStatusBar>
#include <algorithm>
#include <cmath>

#include "app/halvane.h"
#include "app/startup.h"
#include "common/console.h"
#include "outputs/recorder.h"
#include "outputs/recording_files.h"
#include "outside/lang.h"
#include "streaming/ffmpeg_push.h"

namespace velm {

namespace {

QString failure_reason(RecordFailure why, int exit_code) {
  switch (why) {
    case RecordFailure::disk_full: return t("rec_fail_disk_full");
    case RecordFailure::folder_gone: return t("rec_fail_folder_gone");
    case RecordFailure::not_writable: return t("rec_fail_not_writable");
    case RecordFailure::encoder: return tf("rec_fail_encoder", exit_code);
    case RecordFailure::none: break;
  }
  return QString();
}

// Finishes the recorder (the child completes the file), counts what reached the file into
// `count` and gives the status message: the summary, or why the recording failed.
QString close_recorder(std::unique_ptr<Recorder>& rec, int& count, const QString& path) {
  const Recorder::Outcome o = rec->finish();
  rec.reset();
  count = o.frames;
  if (o.dropped > 0)
    console_line(QStringLiteral("[Rec] %1 frames not recorded: the encoder fell behind").arg(o.dropped));
  if (o.failure != RecordFailure::none)
    return tf("status_recording_failed", failure_reason(o.failure, o.exit_code), path, o.frames);
  return tf("status_recording_done", o.frames, path);
}

QString recorder_program() {
  try {
    return _ffmpeg_path();
  } catch (...) {
    return QStringLiteral("ffmpeg");  // looked up on PATH when the child starts
  }
}

}  // namespace

void Halvane::_on_record_toggle(bool on) {
  if (on) {
    _recording = true;
    _rec_count = 0;
    _rec_last_frame = cv::Mat();
    const QString dir = _get_save_dir ? _get_save_dir() : OUT_DIR;
    QDir().mkpath(dir);
    // A recording never replaces an earlier file: a second one in the same second gets a free name.
    _rec_path = free_file_path(dir, recording_file_name(QDateTime::currentDateTime()));
    _video_writer.reset();
    // A folder that cannot take the file is reported now, and the recording is not armed.
    const RecordFailure problem = folder_write_problem(dir);
    if (problem != RecordFailure::none) {
      _release_record_button(tf("status_recording_failed", failure_reason(problem, 0), *_rec_path, 0));
      return;
    }
    if (_rec_btn) _rec_btn->setText(t("rec_stop_btn"));
    statusBar()->showMessage(tf("status_recording", *_rec_path));
    return;
  }
  _recording = false;
  if (_video_writer) statusBar()->showMessage(close_recorder(_video_writer, _rec_count, _rec_path.value_or(QString())));
  if (_rec_btn) _rec_btn->setText(t("output_record_btn"));
  _rec_path.reset();
}

void Halvane::_feed_recorder(const cv::Mat& img) {
  if (!_recording) return;
  cv::Mat frame = img;
  if (frame.empty() && _get_fill_missing && _get_fill_missing() && !_rec_last_frame.empty())
    frame = _rec_last_frame;
  if (frame.empty()) return;
  try {
    const int h = frame.rows, w = frame.cols;
    if (!_video_writer && _rec_path) {
      RecorderConfig config;
      config.program = recorder_program();
      config.path = *_rec_path;
      config.fps = recording_fps(static_cast<int>(_frame_ts.size()));
      config.size = cv::Size(w, h);
      config.gop = std::max(1, int(std::lround(config.fps / 2)));  // fragments of half a second
      // The writer thread reports a failure through the event loop; the recording is ended there.
      auto on_failure = [this] {
        QMetaObject::invokeMethod(this, [this] {
          if (_video_writer && _video_writer->failed()) _end_failed_recording();
        }, Qt::QueuedConnection);
      };
      RecordFailure why = RecordFailure::none;
      _video_writer = Recorder::start(config, on_failure, &why);
      if (!_video_writer) {
        console_line(QString::fromUtf8("[Rec] VideoWriter 初始化失败"));
        _release_record_button(tf("status_recording_failed", failure_reason(why, -1), *_rec_path, 0));
        return;
      }
      _rec_size = config.size;
    }
    if (!_video_writer) return;
    if (_video_writer->failed()) {
      _end_failed_recording();
      return;
    }
    // Frames of another size than the first are scaled to it by the writer thread.
    if (_video_writer->push(frame)) {
      ++_rec_count;
      _rec_last_frame = frame;
      if (_rec_count % 30 == 0 && _rec_btn) _rec_btn->setText(tf("rec_recording_n", _rec_count));
    }
  } catch (const std::exception& e) {
    console_line("[Rec]" + QString::fromUtf8(e.what()));
  }
}

// Ends an armed recording that cannot go on: the button comes up (its toggled signal switches
// recording off) and `message` stays in the status bar.
void Halvane::_release_record_button(const QString& message) {
  if (_rec_btn && _rec_btn->isChecked()) _rec_btn->setChecked(false);  // runs _on_record_toggle(false)
  else _on_record_toggle(false);
  statusBar()->showMessage(message);
}

// Frames could not be written: the recording ends at once, the button comes up and the status
// bar names the reason, the file and the frames that reached it.
void Halvane::_end_failed_recording() {
  if (!_video_writer) return;
  const QString msg = close_recorder(_video_writer, _rec_count, _rec_path.value_or(QString()));
  console_line(QStringLiteral("[Rec]") + msg);
  _release_record_button(msg);
}

// The writer goes first (its summary is replaced by the stop's own message at the end of the
// stop), then the record button is released, whose toggled signal switches recording off.
void Halvane::_finish_recording_on_stop() {
  if (_video_writer) statusBar()->showMessage(close_recorder(_video_writer, _rec_count, _rec_path.value_or(QString())));
  if (_recording && _rec_btn) _rec_btn->setChecked(false);  // runs _on_record_toggle(false)
}

}  // namespace velm
