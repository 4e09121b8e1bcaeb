#pragma once
// The face snapshot strip of the swapper panel: "⊕" arms a one-shot request, the next frame
// offered through set_face_snap becomes a thumbnail of at most 52 × 52 pixels, "⊖" removes the
// selected thumbnails and "🗑" all of them. Display only: nothing reads the thumbnails.
#include <QPixmap>
#include <functional>
#include <opencv2/core.hpp>

class QHBoxLayout;
class QListWidget;
class QPushButton;

namespace velm {

struct FaceSnapRow {
  QHBoxLayout* row;  // the strip, then the column of the three buttons
  QListWidget* face_list;
  QPushButton* add_face_btn;
  QPushButton* rem_face_btn;
  QPushButton* clr_face_btn;
  std::function<void(const cv::Mat&)> set_face_snap;
};

// Builds the strip and its buttons, wired; the request starts disarmed.
FaceSnapRow make_face_snap_row();

// An 8-bit BGR frame as a pixmap that fits 52 × 52 with its aspect kept; throws when the frame
// cannot be converted.
QPixmap face_thumbnail(const cv::Mat& bgr);

}  // namespace velm
