// Stepping through the images of an image run and the image group's three fields.
#include <QFile>
#include <QStatusBar>
#include <algorithm>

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
  // The picture is read off this thread; until it is there the run goes on with the picture it
  // had (none at a start). A picture already asked for is not asked for again while its answer
  // is on the way (the frame tick calls here while there is no picture).
  if (path == _img_asking) return;
  _img_asking = path;
  const quint64 asked = ++_img_asked;
  _picture_reader()->request(PictureLoader::kImageSource, path, this,
                             [this, asked](const PictureRead& r) { _on_img_read(asked, r); });
}

void Halvane::_on_img_read(quint64 asked, const PictureRead& r) {
  // Only the newest picture asked for is shown: a step meanwhile asked for another one, and a
  // picture of an earlier step never follows a later one.
  if (asked != _img_asked) return;
  const QString name = path_file_name(_img_asking);
  _img_asking.clear();
  if (!r.image.empty()) {
    if (_img_size_lbl) _img_size_lbl->setText(image_size_text(r.original.width, r.original.height));
    _img_frame = r.image;
    return;
  }
  if (_img_size_lbl) _img_size_lbl->setText(image_size_text(0, 0));
  _img_frame = cv::Mat();
  // Only regular files are read; a picture too large is refused from its header, one whose
  // decoding would cost far more than the picture needs from what gives it away, one whose
  // samples are not read as colours (a CMYK PAM) with what they are; a failure is
  // remembered until the file changes, so the frame tick does not decode it again and again.
  if (r.repeated) return;
  if (r.problem == PictureProblem::too_large)
    statusBar()->showMessage(tf("status_image_too_large", name, r.original.width, r.original.height, r.max_pixels / 1000000));
  else if ((r.problem == PictureProblem::costly || r.problem == PictureProblem::refused))
    statusBar()->showMessage(tf("status_image_refused", name, r.reason));
}

PictureLoader* Halvane::_picture_reader() {
  if (!_pictures) _pictures.reset(PictureLoader::start_new());
  return _pictures.get();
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
