#include "app/run_sources.h"

#include <QFile>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

namespace velm {
namespace {

// stat() follows symbolic links, so a link to a regular file counts and a link to a FIFO does not.
bool is_regular_file(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::unique_ptr<cv::VideoCapture> open_camera_capture(int index, int api) {
  if (index < 0) return nullptr;
  return std::make_unique<cv::VideoCapture>(index, api);
}

std::unique_ptr<cv::VideoCapture> open_video_file(const QString& path) {
  if (path.isEmpty() || !is_regular_file(path)) return nullptr;
  return std::make_unique<cv::VideoCapture>(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG);
}

cv::Mat orient_frame(const cv::Mat& frame, bool mirror, int rotation) {
  cv::Mat f = frame;
  if (mirror) {
    cv::Mat m;
    cv::flip(f, m, 1);
    f = m;
  }
  int code = -1;
  if (rotation == 1) code = cv::ROTATE_90_CLOCKWISE;
  else if (rotation == 2) code = cv::ROTATE_180;
  else if (rotation == 3) code = cv::ROTATE_90_COUNTERCLOCKWISE;
  if (code >= 0) {
    cv::Mat r;
    cv::rotate(f, r, code);
    f = r;
  }
  return f;
}

}  // namespace velm
