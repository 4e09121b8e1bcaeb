#include "window/preview_widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QSizeGrip>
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
