// Stepping through the images of an image run and the image group's three fields.
#include <QFile>
#include <algorithm>
#include <QStatusBar>
#include <QTimer>

#include "app/halvane.h"
#include "app/run_sources.h"
#include "outside/lang.h"
#include "sources/source_logic.h"

namespace velm {

void Halvane::_update_img_labels() {
  if (_img_list.isEmpty()) return;
  const int n = _img_list.size();
  const int i = std::clamp(_img_idx, 0, n - 1);
  const QString path = _img_list.at(i);
  if (_img_idx_lbl) _img_idx_lbl->setText(image_index_text(i, n));
  if (_img_file_lbl) _img_file_lbl->setText(path_file_name(path));
  // Only regular files are read; a picture too large is refused from its header; a failure is
  // remembered until the file changes, so the frame tick does not decode it again and again.
  const PictureRead r = read_picture(path, &_img_memo);
  if (!r.image.empty()) {
    if (_img_size_lbl) _img_size_lbl->setText(image_size_text(r.original.width, r.original.height));
    _img_frame = r.image;
  } else {
    if (_img_size_lbl) _img_size_lbl->setText(image_size_text(0, 0));
    _img_frame = cv::Mat();
    if (r.problem == PictureProblem::too_large && !r.repeated) {
      // Shown from the event loop, so a run start's own message does not hide it.
      const QString msg = tf("status_image_too_large", path_file_name(path), r.original.width,
                             r.original.height, r.max_pixels / 1000000);
      QTimer::singleShot(0, this, [this, msg] { statusBar()->showMessage(msg); });
    }
  }
}

void Halvane::_on_prev_img() {
  if (_img_list.isEmpty()) return;
  _img_idx = step_image_index(_img_idx, _img_list.size(), -1);
  _update_img_labels();
}

void Halvane::_on_next_img() {
  if (_img_list.isEmpty()) return;
  _img_idx = step_image_index(_img_idx, _img_list.size(), +1);
  _update_img_labels();
}

}  // namespace velm
