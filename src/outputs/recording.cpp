// MP4 recording of the engine's results: arming and finishing with the record button, the recorder
// step at the head of every hand-out, and the recording steps of a run stop.
#include <QDateTime>
#include <QDir>
#include <QStatusBar>
#include <opencv2/imgproc.hpp>

#include "app/halvane.h"
#include "app/startup.h"
#include "common/console.h"
#include "outputs/recording_files.h"
#include "outside/lang.h"

namespace velm {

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
    if (_rec_btn) _rec_btn->setText(t("rec_stop_btn"));
    statusBar()->showMessage(tf("status_recording", *_rec_path));
    return;
  }
  _recording = false;
  if (_video_writer) {
    _video_writer->release();
    _video_writer.reset();
    statusBar()->showMessage(tf("status_recording_done", _rec_count, _rec_path.value_or(QString())));
  }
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
      const double fps = recording_fps(static_cast<int>(_frame_ts.size()));
      _video_writer = std::make_unique<cv::VideoWriter>(
          _rec_path->toStdString(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, cv::Size(w, h));
      if (!_video_writer->isOpened()) {
        _video_writer.reset();
        console_line(QString::fromUtf8("[Rec] VideoWriter 初始化失败"));
      } else {
        _rec_size = cv::Size(w, h);
      }
    }
    if (_video_writer && _video_writer->isOpened()) {
      // The file keeps the first frame's size: OpenCV's writer silently drops frames of any
      // other size, so such frames are resized to it and every counted frame is in the file.
      cv::Mat out = frame;
      if (frame.size() != _rec_size) cv::resize(frame, out, _rec_size);
      _video_writer->write(out);
      ++_rec_count;
      _rec_last_frame = frame;
      if (_rec_count % 30 == 0 && _rec_btn) _rec_btn->setText(tf("rec_recording_n", _rec_count));
    }
  } catch (const std::exception& e) {
    console_line("[Rec]" + QString::fromUtf8(e.what()));
  }
}

// The writer goes first (its summary is replaced by the stop's own message at the end of the
// stop), then the record button is released, whose toggled signal switches recording off.
void Halvane::_finish_recording_on_stop() {
  if (_video_writer) {
    _video_writer->release();
    _video_writer.reset();
    statusBar()->showMessage(tf("status_recording_done", _rec_count, _rec_path.value_or(QString())));
  }
  if (_recording && _rec_btn) _rec_btn->setChecked(false);  // runs _on_record_toggle(false)
}

}  // namespace velm
