/*
 * Builds the background tab and hands back a getter for its settings and a setter for its preview
 * picture. The mode buttons, precision box and preview switch are read afresh on each call of the
 * getter. The chosen picture path lives in one shared optional that the picture button writes and
 * the getter copies. Thumbnails are read by a PictureLoader. A reply is shown only while its path
 * is still the latest choice.
 */
#include "outputs/background_tab.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QWidget>
#include <cstring>
#include <memory>

#include "app/picture_loader.h"
#include "app/run_sources.h"
#include "common/dialogs.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

// Matches the label's fixed height, so a scaled preview always fits the label vertically.
constexpr int kPreviewHeight = 110;
constexpr int kFallbackWidth = 200;

// A label not yet laid out reports width 0, so 200 is used instead. For example, a 440x220 frame
// in that box is limited by width and shown at 200x100.
QSize preview_box(const QLabel* label) {
  const int w = label->width();
  return {w == 0 ? kFallbackWidth : w, kPreviewHeight};
}

void show_pixmap(QLabel* label, const QPixmap& pm) {
  label->setPixmap(pm.scaled(preview_box(label), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

// QButtonGroup reports -1 when no button is checked, which maps to "none". Any id past the three
// known modes also falls back to "none".
QString bg_mode_for_id(int id) {
  static const char* const kModes[] = {"none", "greenscreen", "ai"};
  const int i = id < 0 ? 0 : id;
  return i < 3 ? QString(kModes[i]) : QString("none");
}

bool show_frame_in_label(QLabel* label, const cv::Mat& bgr) {
  try {
    // The row copy below assumes 3 bytes per pixel, so other types are refused rather than
    // misread.
    if (!label || bgr.empty() || bgr.type() != CV_8UC3) return false;
    const int h = bgr.rows, w = bgr.cols;
    // A byte copy of the pixels, row by row, so the image owns its data and any stride works.
    QImage img(w, h, QImage::Format_BGR888);
    if (img.isNull()) return false;
    // QImage rows are padded to 4-byte alignment and a cv::Mat may have its own step, so rows are
    // copied one by one. Each copy is w*3 bytes.
    for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), bgr.ptr(y), static_cast<size_t>(w) * 3);
    const QPixmap pm = QPixmap::fromImage(img);
    if (pm.isNull()) return false;
    show_pixmap(label, pm);
    return true;
  } catch (...) {
    return false;
  }
}

BackgroundTabHandles _build_bg_tab(PictureLoader* pictures) {
  auto* w = new QWidget;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(6, 6, 6, 6);
  lay->setSpacing(8);

  auto* grp = new QGroupBox(t("grp_background"));
  auto* gl = new QVBoxLayout(grp);
  gl->setSpacing(8);

  auto* mode_lbl = new QLabel(t("bg_mode"));
  mode_lbl->setFixedWidth(36);
  auto* bg_none_rb = new QRadioButton(t("bg_none"));
  // Starts in the same state as a default BackgroundSettings: mode "none" here and precision 0.25
  // below.
  bg_none_rb->setChecked(true);
  auto* bg_green_rb = new QRadioButton(t("bg_green"));
  auto* bg_ai_rb = new QRadioButton(t("bg_ai"));
  auto* mode_bg = new QButtonGroup(w);
  mode_bg->addButton(bg_none_rb, 0);
  mode_bg->addButton(bg_green_rb, 1);
  mode_bg->addButton(bg_ai_rb, 2);

  auto* prec_lbl = new QLabel(t("bg_precision"));
  prec_lbl->setFixedWidth(36);
  auto* prec_sp = new QDoubleSpinBox;
  prec_sp->setRange(0.05, 1.0);
  prec_sp->setValue(0.25);
  prec_sp->setSingleStep(0.05);
  prec_sp->setDecimals(2);
  prec_sp->setFixedWidth(68);
  prec_sp->setStyleSheet("background:#1a1a30;color:#e0e0ff;border:1px solid #444488;padding:2px;");

  auto* prev_chk = new QCheckBox(t("bg_preview"));
  auto* browse_btn = new QPushButton(t("image_browse"));
  browse_btn->setFixedSize(50, 24);
  browse_btn->setObjectName("abtn");

  auto* bg_prev_lbl = new QLabel(t("bg_no_image"));
  bg_prev_lbl->setFixedHeight(kPreviewHeight);
  bg_prev_lbl->setStyleSheet("background:#111120;border:1px solid #333366;border-radius:3px;");
  bg_prev_lbl->setAlignment(Qt::AlignCenter);

  auto* mode_row = new QHBoxLayout;
  mode_row->addWidget(bg_none_rb);
  mode_row->addWidget(bg_green_rb);
  mode_row->addWidget(bg_ai_rb);
  mode_row->addStretch();
  // Inserted at index 0 so the label comes before the three buttons added above.
  mode_row->insertWidget(0, mode_lbl);

  auto* ctrl_row = new QHBoxLayout;
  ctrl_row->addWidget(prec_lbl);
  ctrl_row->addWidget(prec_sp);
  ctrl_row->addWidget(prev_chk);
  ctrl_row->addWidget(browse_btn);
  ctrl_row->addStretch();

  gl->addLayout(mode_row);
  gl->addLayout(ctrl_row);
  gl->addWidget(bg_prev_lbl);
  lay->addWidget(grp);
  lay->addStretch();

  // The picture path chosen last; written only by the picture button, never cleared.
  auto _bg_path = std::make_shared<std::optional<QString>>();

  // The reader of the thumbnails: the window's, or one that lives as long as this handler.
  std::shared_ptr<PictureLoader> own;
  // Without a window reader, the tab starts one whose shared pointer ends it through
  // PictureLoaderStop. Copies of `own` in the button handler keep it alive as long as that handler
  // exists.
  if (!pictures) {
    own.reset(PictureLoader::start_new(), PictureLoaderStop{});
    pictures = own.get();
  }
  auto _browse = [_bg_path, bg_prev_lbl, pictures, own] {
    const QString path = dialogs().open_file(nullptr, "选择背景图片", QString(),
                                             "图片文件 (*.jpg *.jpeg *.png *.bmp *.webp)");
    // A cancelled dialog gives an empty path, which keeps the earlier choice and preview.
    if (path.isEmpty()) return;
    *_bg_path = path;
    // The picture as the compositor will read it (bounded before and while decoding, regular
    // files only), read off this thread; shown when it is there, unless a later choice came
    // first. A picture that cannot be read leaves the label as it was.
    pictures->request(PictureLoader::kThumbnail, path, bg_prev_lbl, [bg_prev_lbl, _bg_path, path](const PictureRead& r) {
      // Guards against late replies. If picture A is chosen and then B, a reply for A arriving
      // after B's choice is ignored.
      if (*_bg_path == path) show_frame_in_label(bg_prev_lbl, r.image);
    });
  };
  // Using the preview label as context drops the connection when the label is destroyed.
  QObject::connect(browse_btn, &QPushButton::clicked, bg_prev_lbl, _browse);

  BackgroundTabHandles h;
  h.page = _scroll(w);
  h.get_bg_settings = [mode_bg, prec_sp, prev_chk, _bg_path] {
    BackgroundSettings s;
    s.mode = bg_mode_for_id(mode_bg->checkedId());
    s.precision = prec_sp->value();
    s.preview = prev_chk->isChecked();
    // Copies the optional, so a later choice does not change a record already returned.
    s.bg_path = *_bg_path;
    return s;
  };
  // The bool result is dropped; a frame that cannot be shown leaves the preview unchanged.
  h.set_preview_frame = [bg_prev_lbl](const cv::Mat& bgr) { show_frame_in_label(bg_prev_lbl, bgr); };
  return h;
}

}  // namespace velm
