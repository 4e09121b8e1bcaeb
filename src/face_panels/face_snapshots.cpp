// Face snapshot strip: one thumbnail per "⊕", taken from the next processed frame.
#include "face_panels/face_snapshots.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <stdexcept>

#include "face_panels/panel_parts.h"
#include "outside/lang.h"

namespace velm {

// Only a non-empty two-dimensional CV_8UC3 matrix gets through, since QImage below reads the
// buffer as packed three-byte BGR pixels.
QPixmap face_thumbnail(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.dims != 2 || bgr.type() != CV_8UC3)
    throw std::invalid_argument("not an 8-bit three-channel frame");
  // The QImage stride of cols × 3 holds only for continuous data, so a padded ROI is cloned first:
  // a 40-column crop of a 640-wide frame has rows 1920 bytes apart, not 120.
  const cv::Mat block = bgr.isContinuous() ? bgr : bgr.clone();
  const QImage img(block.data, block.cols, block.rows, block.cols * 3, QImage::Format_BGR888);
  QPixmap pm = QPixmap::fromImage(img);  // copies the pixels out of `block`
  if (pm.isNull()) throw std::runtime_error("frame could not be turned into a pixmap");
  // Fits 52 × 52 with the aspect kept: a 100 × 50 crop becomes 52 × 26.
  return pm.scaled(52, 52, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

FaceSnapRow make_face_snap_row() {
  auto* face_list = tag_role(new QListWidget, "face_list");
  face_list->setFixedHeight(76);
  face_list->setViewMode(QListWidget::IconMode);
  face_list->setIconSize(QSize(52, 52));
  face_list->setSpacing(2);
  face_list->setStyleSheet("background:#0a0a20;border:1px solid #333366;");
  face_list->setToolTip(t("swap_face_list_tip"));

  auto button = [](const QString& glyph, const char* tip, const char* role) {
    auto* b = tag_role(new QPushButton(glyph), role);
    b->setObjectName("abtn");
    b->setFixedSize(24, 24);
    b->setToolTip(t(tip));
    return b;
  };
  auto* add_face_btn = button("⊕", "swap_add_face_tip", "add_face_btn");
  auto* rem_face_btn = button("⊖", "swap_rem_face_tip", "rem_face_btn");
  auto* clr_face_btn = button("🗑", "swap_clr_face_tip", "clr_face_btn");

  auto* fl_row = new QHBoxLayout;
  fl_row->addWidget(face_list, 1);
  auto* btn_col = new QVBoxLayout;
  btn_col->setSpacing(2);
  btn_col->addWidget(add_face_btn);
  btn_col->addWidget(rem_face_btn);
  btn_col->addWidget(clr_face_btn);
  btn_col->addStretch();
  fl_row->addLayout(btn_col);

  // The flag is shared through a shared_ptr by the ⊕ slot and set_face_snap, so it lives as long
  // as either closure; several ⊕ clicks before a frame still yield one thumbnail.
  auto want_snap = std::make_shared<bool>(false);
  // face_list is the context object of each connection, so the slots are disconnected when the
  // list is destroyed.
  QObject::connect(add_face_btn, &QPushButton::clicked, face_list, [want_snap] { *want_snap = true; });
  QObject::connect(rem_face_btn, &QPushButton::clicked, face_list, [face_list] {
    // takeItem hands ownership back, so each selected item is deleted here; looking up row(it) per
    // item keeps the index right as earlier rows go.
    for (QListWidgetItem* it : face_list->selectedItems()) delete face_list->takeItem(face_list->row(it));
  });
  QObject::connect(clr_face_btn, &QPushButton::clicked, face_list, [face_list] { face_list->clear(); });

  // A QPointer turns null once the list is destroyed, so a later set_face_snap call just drops the
  // frame.
  QPointer<QListWidget> list_ref(face_list);
  auto set_face_snap = [want_snap, list_ref](const cv::Mat& bgr_crop) {
    // Frames are ignored until ⊕ arms the request; the first frame offered after that disarms it.
    if (!*want_snap) return;
    *want_snap = false;  // served even when the conversion fails
    if (!list_ref) return;
    // Any exception, from the conversion or from adding the item, is swallowed: the frame yields
    // no thumbnail and the user must press ⊕ again.
    try {
      const QPixmap pm = face_thumbnail(bgr_crop);
      list_ref->addItem(new QListWidgetItem(QIcon(pm), QString()));
    } catch (...) {
    }
  };
  return {fl_row, face_list, add_face_btn, rem_face_btn, clr_face_btn, set_face_snap};
}

}  // namespace velm
