// The video transport of the source panel (play, pause, four seeks, the frame slider) and the
// buttons that act on the run: camera properties, start camera and start capture.
#include <opencv2/videoio.hpp>

#include "app/halvane.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "sources/source_logic.h"

namespace velm {

void Halvane::_on_play() { _paused = false; }

void Halvane::_on_pause() { _paused = true; }

// The seeks ask the capture for a new position and ignore its answer: a camera has no
// position to set, and the next read shows where the capture really is.
void Halvane::_on_seek_begin() {
  if (!_cap) return;
  _cap->set(cv::CAP_PROP_POS_FRAMES, 0);
}

void Halvane::_on_seek_backward() {
  if (!_cap) return;
  _cap->set(cv::CAP_PROP_POS_FRAMES, seek_backward_target(_cap->get(cv::CAP_PROP_POS_FRAMES)));
}

void Halvane::_on_seek_forward() {
  if (!_cap) return;
  _cap->set(cv::CAP_PROP_POS_FRAMES, seek_forward_target(_cap->get(cv::CAP_PROP_POS_FRAMES)));
}

void Halvane::_on_seek_end() {
  if (!_cap || _file_total <= 0) return;
  _cap->set(cv::CAP_PROP_POS_FRAMES, _file_total - 1);
}

void Halvane::_on_frame_seek(int pos) {
  if (!_cap) return;
  _cap->set(cv::CAP_PROP_POS_FRAMES, pos);
}

void Halvane::_on_open_cam_settings() {
  if (_cap && _cap->isOpened()) {
    _cap->set(cv::CAP_PROP_SETTINGS, 0);
    return;
  }
  dialogs().information(this, t("dialog_hint"), t("status_camera_prop_tip"));
}

// Both start buttons start a run with the panel's current settings, restarting a running one.
void Halvane::_on_start_cam() {
  if (_running) _on_stop();
  _on_start();
}

void Halvane::_on_start_capture() {
  if (_running) _on_stop();
  _on_start();
}

}  // namespace velm
