// Stepping through the images of an image run and the image group's three fields.
#include <QFile>
#include <algorithm>
#include <opencv2/imgcodecs.hpp>

#include "app/halvane.h"
#include "sources/source_logic.h"

namespace velm {

void Halvane::_update_img_labels() {
  if (_img_list.isEmpty()) return;
  const int n = _img_list.size();
  const int i = std::clamp(_img_idx, 0, n - 1);
  const QString path = _img_list.at(i);
  if (_img_idx_lbl) _img_idx_lbl->setText(image_index_text(i, n));
  if (_img_file_lbl) _img_file_lbl->setText(path_file_name(path));
  cv::Mat img;
  try {
    img = cv::imread(QFile::encodeName(path).toStdString(), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    img = cv::Mat();  // an image the decoder chokes on counts as unreadable
  }
  if (!img.empty()) {
    if (_img_size_lbl) _img_size_lbl->setText(image_size_text(img.cols, img.rows));
    _img_frame = img;
  } else {
    if (_img_size_lbl) _img_size_lbl->setText(image_size_text(0, 0));
    _img_frame = cv::Mat();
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
