// MP4 recording of the engine's results: arming and finishing with the record button, the recorder
// step at the head of every hand-out, and the recording steps of a run stop and of the window's
// close. The frames go to an ffmpeg child through the recorder's writer thread; the GUI thread
// only hands references over. An ended recording's file is finished in the background: the
// window goes on at once and the summary follows when the file is complete.
#include <QDateTime>
#include <QDir>
#include <QMetaObject>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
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
    case RecordFailure::encoder_stalled: return t("rec_fail_encoder_stalled");
    case RecordFailure::none: break;
  }
  return QString();
}

// The status message of a recording that is over: the summary, or why it failed, with the frames
// in the file and, when the encoder fell behind, the pictures left out (the console says so too).
QString summary_of(const Recorder::Outcome& o, const QString& path) {
  if (o.dropped > 0)
    console_line(QStringLiteral("[Rec] %1 frames not recorded: the encoder fell behind").arg(o.dropped));
  if (o.failure != RecordFailure::none) {
    const QString reason = failure_reason(o.failure, o.exit_code);
    if (o.dropped > 0) return tf("status_recording_failed_left_out", reason, path, o.frames, o.dropped);
    return tf("status_recording_failed", reason, path, o.frames);
  }
  if (o.dropped > 0) return tf("status_recording_done_left_out", o.frames, o.dropped, path);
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
    ++_rec_serial;
    // Files still being finished are taken too, although their encoder may not have created them yet.
    QStringList taken;
    for (const auto& f : _rec_finishing) taken << QDir::cleanPath(f.second->path());
    _rec_path = free_file_path(dir, recording_file_name(QDateTime::currentDateTime()), taken);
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
  if (_video_writer) _finish_recording_in_background();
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
      config.max_queued_ms = _rec_queue_ms;
      // The writer thread reports the recording over (failed, or its file finished) through the
      // event loop; the recording is ended or reported there.
      auto on_over = [this, serial = _rec_serial] {
        QMetaObject::invokeMethod(this, [this, serial] { _on_recording_over(serial); }, Qt::QueuedConnection);
      };
      if (!_rec_queue_budget) _rec_queue_budget = std::make_shared<QueueBudget>(config.max_queued_bytes);
      config.budget = _rec_queue_budget;
      RecordFailure why = RecordFailure::none;
      _video_writer = Recorder::start(config, on_over, &why);
      if (!_video_writer) {
        console_line(QString::fromUtf8("[Rec] VideoWriter 初始化失败"));
        _release_record_button(tf("status_recording_failed", failure_reason(why, -1), *_rec_path, 0));
        return;
      }
      _rec_size = config.size;
    }
    // A writer that failed ends the recording as soon as it reports the file over.
    if (!_video_writer || _video_writer->failed()) return;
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

// The writer failed and has ended its child: the recording ends now, the button comes up and the
// status bar names the reason, the file and the frames that reached it.
void Halvane::_end_failed_recording() {
  if (!_video_writer) return;
  std::unique_ptr<Recorder> rec = std::move(_video_writer);
  const Recorder::Outcome o = rec->finish();  // over already: nothing left to wait for
  rec.reset();
  _rec_count = o.frames;
  const QString msg = summary_of(o, _rec_path.value_or(QString()));
  console_line(QStringLiteral("[Rec]") + msg);
  _release_record_button(msg);
}

// The open writer is told to end and set aside: it encodes what is queued as fast as the encoder
// takes it and completes the file while the window goes on; _on_recording_over reports it.
void Halvane::_finish_recording_in_background() {
  if (!_video_writer) return;
  std::unique_ptr<Recorder> rec = std::move(_video_writer);
  const QString path = rec->path();
  rec->end();
  _rec_finishing[_rec_serial] = std::move(rec);
  statusBar()->showMessage(tf("status_recording_finishing", path));
}

void Halvane::_on_recording_over(quint64 serial) {
  if (_video_writer && serial == _rec_serial) {
    _end_failed_recording();  // the open recording failed on its own
    return;
  }
  const auto it = _rec_finishing.find(serial);
  if (it == _rec_finishing.end()) return;
  std::unique_ptr<Recorder> rec = std::move(it->second);
  _rec_finishing.erase(it);
  const Recorder::Outcome o = rec->finish();  // over: the writer is ending
  const QString msg = summary_of(o, rec->path());
  rec.reset();
  // The count stays the latest recording's: a recording armed since has its own.
  if (serial == _rec_serial) _rec_count = o.frames;
  if (o.failure != RecordFailure::none) console_line(QStringLiteral("[Rec]") + msg);
  statusBar()->showMessage(msg);
  if (_close_after_recordings && _rec_finishing.empty()) {
    _close_after_recordings = false;
    close();
  }
}

// The writer goes first (its file is finished in the background), then the record button is
// released, whose toggled signal switches recording off. The stop's own message, shown last,
// says that the file is still being finished.
void Halvane::_finish_recording_on_stop() {
  if (_video_writer) _finish_recording_in_background();
  if (_recording && _rec_btn) _rec_btn->setChecked(false);  // runs _on_record_toggle(false)
}

// Closing the window ends an open recording like a stop. While files are still being finished the
// window leaves the screen and the program waits for them (at most kRecordingCloseWaitMs) with the event
// loop running; the last one to complete closes the window. True while that wait is on.
bool Halvane::_hold_close_for_recordings() {
  if (_video_writer) _finish_recording_in_background();
  if (_recording && _rec_btn) _rec_btn->setChecked(false);
  if (_rec_finishing.empty()) return false;
  if (!_close_after_recordings) {
    _close_after_recordings = true;
    QStringList paths;
    for (const auto& f : _rec_finishing) paths << f.second->path();
    console_line(QStringLiteral("[Rec] finishing %1 before the window closes").arg(paths.join(", ")));
    QTimer::singleShot(kRecordingCloseWaitMs, this, [this] {
      if (!_close_after_recordings) return;
      _wait_finishing_recordings(0);
      _close_after_recordings = false;
      close();
    });
  }
  hide();
  return true;
}

// Waits up to `ms` for the files still being finished, reports each (status bar and console) and
// gives up those that are not complete by then: their encoder is ended and the file keeps its
// complete fragments.
void Halvane::_wait_finishing_recordings(int ms) {
  if (_video_writer) _finish_recording_in_background();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
  for (auto& f : _rec_finishing) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!f.second->wait_done(std::max<int>(0, static_cast<int>(left.count())))) f.second->abandon();
  }
  while (!_rec_finishing.empty()) {
    const auto it = _rec_finishing.begin();
    const quint64 serial = it->first;
    std::unique_ptr<Recorder> rec = std::move(it->second);
    _rec_finishing.erase(it);
    const Recorder::Outcome o = rec->finish();
    const QString msg = summary_of(o, rec->path());
    rec.reset();
    if (serial == _rec_serial) _rec_count = o.frames;
    console_line(QStringLiteral("[Rec]") + msg);
    statusBar()->showMessage(msg);
  }
}

}  // namespace velm
