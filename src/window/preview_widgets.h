#pragma once
// The two frame displays: the embedded preview of the main window, which keeps the frame's aspect
// ratio, and the frameless floating preview window, which takes the frame's size and then stretches
// the picture to whatever size the operator gives it.
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPoint>
#include <QWidget>
#include <optional>
#include <opencv2/core.hpp>
#include <utility>

class QPainter;
class QRegion;
class QSizeGrip;

namespace velm {

// A QImage over an 8-bit BGR frame's pixels (no copy; the frame must outlive it), honouring the
// frame's row stride. Throws std::invalid_argument for anything but a non-empty CV_8UC3 frame.
QImage bgr_image_view(const cv::Mat& bgr);
// The frame resized to exactly w x h for display (smooth when shrinking).
cv::Mat fit_frame(const cv::Mat& bgr, int w, int h);

class PreviewLabel final : public QLabel {
  Q_OBJECT
 public:
  PreviewLabel();

  // Keeps `img` (shared, not copied) as the last frame and shows it. Throws std::invalid_argument
  // for a frame that is not 8-bit BGR; the frame is kept as the last one even then.
  void set_bgr(const cv::Mat& img);
  // Shows the kept picture scaled to the label's size, aspect ratio kept.
  void _refresh();

  QImage _pix;       // view of the last frame at its own size (no copy); null before the first
  cv::Mat _last_bgr; // last frame given to set_bgr; empty before the first

 protected:
  void resizeEvent(QResizeEvent* e) override;
  // With a picture shown the label is opaque and paints everything itself: the picture, and its
  // styled background and border only in the letterbox around it. Without one it is a styled label.
  void paintEvent(QPaintEvent* e) override;

 private:
  static constexpr int kCornerPx = 6;  // covers the style's rounded corners (radius 5)
  void _paint_styled_background(QPainter& p, const QRegion& where);
};

class FloatPreview final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int _BAR_H = 20;  // height of the drag strip along the top edge

  explicit FloatPreview(QWidget* parent = nullptr);

  // Sets or clears the stay-on-top flag, then shows the window.
  void set_topmost(bool on);
  // Shows a deep copy of the frame; the first frame, and any frame of another size, resizes the
  // window to the frame's size. Anything that is not an 8-bit BGR frame is ignored.
  void set_bgr(const cv::Mat& bgr);

  QImage _qimg;                       // picture shown, BGR byte order; null before the first
  std::optional<QPoint> _drag_pos;    // press offset from the frame's top-left while dragging
  std::pair<int, int> _last_fsize{0, 0};  // size of the frame that last resized the window
  QSizeGrip* _grip = nullptr;         // 16 x 16 resize handle at the bottom-right corner

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
};

}  // namespace velm
