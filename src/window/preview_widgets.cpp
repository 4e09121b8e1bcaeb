#include "window/preview_widgets.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QSizeGrip>
#include <QStyle>
#include <QStyleOption>
#include <opencv2/imgproc.hpp>
#include <algorithm>
#include <stdexcept>

#include "outside/lang.h"

namespace velm {

QImage bgr_image_view(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw std::invalid_argument("frame is not an 8-bit 3-channel image");
  return QImage(bgr.data, bgr.cols, bgr.rows, static_cast<int>(bgr.step), QImage::Format_BGR888);
}

cv::Mat fit_frame(const cv::Mat& bgr, int w, int h) {
  // Area averaging by a whole factor first (fast and free of aliasing), then bilinear to the
  // exact size; a fractional area resize costs ten times as much for the same look.
  const int k = std::min(bgr.cols / std::max(w, 1), bgr.rows / std::max(h, 1));
  cv::Mat src = bgr;
  if (k >= 2) cv::resize(bgr, src, cv::Size(bgr.cols / k, bgr.rows / k), 0, 0, cv::INTER_AREA);
  if (src.cols == w && src.rows == h) return src;
  cv::Mat out;
  cv::resize(src, out, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  return out;
}

// ---- PreviewLabel --------------------------------------------------------------------------

PreviewLabel::PreviewLabel() : QLabel(nullptr) {
  setAlignment(Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(400, 280);
  setObjectName("preview");
  setTextFormat(Qt::PlainText);
  setText(t("status_ready"));
  setAutoFillBackground(false);
}

void PreviewLabel::_paint_styled_background(QPainter& p, const QRegion& where) {
  // What the window paints under a label and the label's styled background beneath its own
  // painting: the parent's colour shows in the rounded corners, then the styled box and border.
  p.save();
  p.setClipRegion(where);
  const QRect all = rect();
  if (const QWidget* parent = parentWidget()) {
    const QColor under = parent->palette().color(parent->backgroundRole());
    const int c = kCornerPx;
    for (const QRect& r : {QRect(0, 0, c, c), QRect(all.width() - c, 0, c, c), QRect(0, all.height() - c, c, c),
                           QRect(all.width() - c, all.height() - c, c, c)})
      p.fillRect(r, under);
  }
  QStyleOption opt;
  opt.initFrom(this);
  style()->drawPrimitive(QStyle::PE_Widget, &opt, &p, this);
  p.restore();
}

void PreviewLabel::paintEvent(QPaintEvent* e) {
  const QPixmap pm = pixmap(Qt::ReturnByValue);
  if (pm.isNull()) {
    // A text (ready, waiting): a styled label over its parent again. Qt has left the background
    // out of this one paint when the picture made the label opaque.
    if (testAttribute(Qt::WA_OpaquePaintEvent)) {
      QPainter p(this);
      _paint_styled_background(p, e->region());
      p.end();
      setAttribute(Qt::WA_OpaquePaintEvent, false);
    }
    QLabel::paintEvent(e);
    return;
  }
  // A picture: the label is opaque, so neither the window nor Qt fills the area beneath it. The
  // picture's area is painted once, by the picture; the styled background and border only in the
  // letterbox around it.
  if (!testAttribute(Qt::WA_OpaquePaintEvent)) setAttribute(Qt::WA_OpaquePaintEvent, true);
  QPainter p(this);
  // Where a label puts its picture: aligned in the contents, cut to them.
  const QRect cr = contentsRect();
  const QRect aligned = QStyle::alignedRect(QGuiApplication::layoutDirection(), alignment(),
                                            pm.size() / pm.devicePixelRatio(), cr);
  const QRect pic = aligned.intersected(cr);
  const QRegion around = e->region().subtracted(QRegion(pic));
  if (!around.isEmpty()) {
    _paint_styled_background(p, around);
    p.save();
    p.setClipRegion(around);
    drawFrame(&p);
    p.restore();
  }
  p.setClipRegion(e->region());
  const qreal scale = pm.devicePixelRatio();
  p.drawPixmap(pic.x(), pic.y(), pm, qRound((pic.x() - aligned.x()) * scale), qRound((pic.y() - aligned.y()) * scale),
               qRound(pic.width() * scale), qRound(pic.height() * scale));
}

void PreviewLabel::set_bgr(const cv::Mat& img) {
  _last_bgr = img;  // the last frame even when showing it fails
  _pix = bgr_image_view(img);  // a view of the kept frame, no copy
  _refresh();
}

void PreviewLabel::_refresh() {
  if (_pix.isNull()) return;
  // Scale the frame to the label with OpenCV before it becomes a pixmap: converting and smoothing
  // only the shown pixels costs a fraction of converting the whole frame and scaling it in Qt.
  const QSize shown = _pix.size().scaled(size(), Qt::KeepAspectRatio);
  if (shown.isEmpty()) return;
  const cv::Mat fitted = fit_frame(_last_bgr, shown.width(), shown.height());
  // Straight into the pixmap's own pixel format, so the pixmap takes the buffer without a copy.
  QImage rgb32(fitted.cols, fitted.rows, QImage::Format_RGB32);
  cv::Mat dst(fitted.rows, fitted.cols, CV_8UC4, rgb32.bits(), static_cast<size_t>(rgb32.bytesPerLine()));
  cv::cvtColor(fitted, dst, cv::COLOR_BGR2BGRA);
  setPixmap(QPixmap::fromImage(std::move(rgb32)));
}

void PreviewLabel::resizeEvent(QResizeEvent* e) {
  // Only while a picture is shown: a text put in after a run stop (the waiting text) stays
  // until the next frame instead of being replaced by the old picture on a resize.
  if (!pixmap(Qt::ReturnByValue).isNull()) _refresh();
  QLabel::resizeEvent(e);
}

// ---- FloatPreview --------------------------------------------------------------------------

FloatPreview::FloatPreview(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setWindowTitle(t("preview_window_title"));
  // Only the main window decides when the program ends; this one closes with it.
  setAttribute(Qt::WA_QuitOnClose, false);
  setMinimumSize(160, 120);
  resize(640, 360);
  _grip = new QSizeGrip(this);
  _grip->setFixedSize(16, 16);
  _grip->move(width() - 16, height() - 16);
}

void FloatPreview::set_topmost(bool on) {
  Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
  if (on) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
  show();
}

void FloatPreview::set_bgr(const cv::Mat& bgr) {
  try {
    if (bgr.empty() || bgr.type() != CV_8UC3) return;
    const int fh = bgr.rows, fw = bgr.cols;
    _qimg = bgr_image_view(bgr).copy();
    if (std::make_pair(fw, fh) != _last_fsize) {
      _last_fsize = {fw, fh};
      resize(fw, fh);
    }
    update();
  } catch (...) {
    // keeps showing what it showed
  }
}

void FloatPreview::resizeEvent(QResizeEvent*) {
  if (_grip) _grip->move(width() - 16, height() - 16);
}

void FloatPreview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!_qimg.isNull()) p.drawImage(rect(), _qimg);
  else p.fillRect(rect(), Qt::black);
  p.fillRect(QRect(0, 0, width(), _BAR_H), QColor(0, 0, 0, 100));
  p.end();
}

void FloatPreview::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && e->pos().y() < _BAR_H)
    _drag_pos = e->globalPos() - frameGeometry().topLeft();
  else
    _drag_pos.reset();
}

void FloatPreview::mouseMoveEvent(QMouseEvent* e) {
  if (_drag_pos && e->buttons() == Qt::LeftButton) move(e->globalPos() - *_drag_pos);
}

void FloatPreview::mouseReleaseEvent(QMouseEvent*) { _drag_pos.reset(); }

void FloatPreview::mouseDoubleClickEvent(QMouseEvent*) { close(); }

}  // namespace velm
