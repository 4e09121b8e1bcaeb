#include "app/run_sources.h"

#include <QFile>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

#include "components/picture_header/picture_header.h"

namespace velm {
namespace {

// stat() follows symbolic links, so a link to a regular file counts and a link to a FIFO does not.
bool is_regular_file(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool stat_stamp(const QString& path, PictureFailureMemo* m) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    m->size = m->mtime_ns = m->inode = m->device = -1;
    return false;
  }
  m->size = st.st_size;
  m->mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  m->inode = (long long)st.st_ino;
  m->device = (long long)st.st_dev;
  return true;
}

PictureRead decode_picture(const QString& path) {
  PictureRead r;
  if (!is_regular_file(path)) {
    r.problem = PictureProblem::not_regular;
    return r;
  }
  // The size from the header, before anything is decoded: a picture whose header gives none is
  // not decoded at all (the decoder would allocate whatever its own reading of it says).
  const picture::Header header = picture::read_file_header(QFile::encodeName(path).toStdString());
  if (!header.sized()) {
    r.problem = PictureProblem::unreadable;
    return r;
  }
  r.original = cv::Size(int(std::min<std::int64_t>(header.width, INT_MAX)),
                        int(std::min<std::int64_t>(header.height, INT_MAX)));
  // Formats decoded through a wider picture of their own are held to the same memory.
  r.max_pixels = picture::max_pixels_for(header, kMaxPicturePixels);
  if (header.pixels() > r.max_pixels) {
    r.problem = PictureProblem::too_large;
    return r;
  }
  // Scale factor that fits the picture into the largest frame size the window handles.
  auto fit = [](cv::Size s) {
    return std::min({1.0, double(kMaxPictureSize.width) / s.width, double(kMaxPictureSize.height) / s.height});
  };
  // The JPEG decoder can scale by 1/2, 1/4 or 1/8 while decoding; other decoders ignore it. The
  // decoder may also turn the picture a quarter (below): the scale must suit either way.
  int flags = cv::IMREAD_COLOR;
  const double reduce = std::max(fit(r.original), fit(cv::Size(r.original.height, r.original.width)));
  if (reduce <= 0.125) flags = cv::IMREAD_REDUCED_COLOR_8;
  else if (reduce <= 0.25) flags = cv::IMREAD_REDUCED_COLOR_4;
  else if (reduce <= 0.5) flags = cv::IMREAD_REDUCED_COLOR_2;
  cv::Mat img;
  try {
    img = cv::imread(QFile::encodeName(path).toStdString(), flags);
  } catch (const cv::Exception&) {
    img = cv::Mat();  // a picture the decoder chokes on counts as unreadable
  }
  if (img.empty()) {
    r.problem = PictureProblem::unreadable;
    return r;
  }
  if ((long long)img.cols * img.rows > r.max_pixels) {
    r.problem = PictureProblem::too_large;
    return r;
  }
  // The decoder turns a photograph as its orientation tag says: the picture's size is then the
  // header's turned a quarter.
  const bool wide = r.original.width > r.original.height, tall = r.original.width < r.original.height;
  if ((wide && img.cols < img.rows) || (tall && img.cols > img.rows))
    r.original = cv::Size(r.original.height, r.original.width);
  const double f = fit(r.original);
  const cv::Size target(std::max(1, int(std::lround(r.original.width * f))),
                        std::max(1, int(std::lround(r.original.height * f))));
  if (img.size() != target && (img.cols > target.width || img.rows > target.height)) {
    cv::Mat small;
    cv::resize(img, small, target, 0, 0, cv::INTER_AREA);
    img = small;
  }
  r.image = img;
  return r;
}

}  // namespace

PictureRead read_picture(const QString& path, PictureFailureMemo* memo) {
  if (!memo) return decode_picture(path);
  PictureFailureMemo now;
  stat_stamp(path, &now);
  if (memo->valid && memo->path == path && memo->size == now.size && memo->mtime_ns == now.mtime_ns &&
      memo->inode == now.inode && memo->device == now.device) {
    PictureRead again = memo->failure;
    again.repeated = true;
    return again;
  }
  PictureRead r = decode_picture(path);
  memo->valid = r.problem != PictureProblem::none;
  if (memo->valid) {
    now.path = path;
    now.failure = r;
    now.valid = true;
    *memo = now;
  }
  return r;
}

bool read_video_frame(cv::VideoCapture& cap, cv::Mat& out, int max_bad) {
  for (int attempt = 0; attempt <= std::max(max_bad, 0); ++attempt) {
    if (cap.read(out) && !out.empty()) return true;
  }
  out = cv::Mat();
  return false;
}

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
