#include "app/run_sources.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

namespace velm {
namespace {

// stat() follows symbolic links, so a link to a regular file counts and a link to a FIFO does not.
bool is_regular_file(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint32_t le(const QByteArray& b, int at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(b[at + i]);
  return v;
}
std::uint32_t be(const QByteArray& b, int at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | std::uint8_t(b[at + i]);
  return v;
}

std::optional<cv::Size> valid(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  return cv::Size(int(w), int(h));
}

// JPEG: the first start-of-frame segment, stepping over the others by their lengths.
std::optional<cv::Size> jpeg_size(QFile& f) {
  qint64 at = 2;
  for (int guard = 0; guard < 10000; ++guard) {
    if (!f.seek(at)) return std::nullopt;
    QByteArray m = f.read(4);
    if (m.size() < 2 || std::uint8_t(m[0]) != 0xFF) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(m[1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
      at += 2;
      continue;
    }
    if (m.size() < 4 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const qint64 len = be(m, 2, 2);
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      const QByteArray h = f.read(5);
      if (h.size() < 5) return std::nullopt;
      return valid(be(h, 3, 2), be(h, 1, 2));
    }
    if (len < 2) return std::nullopt;
    at += 2 + len;
  }
  return std::nullopt;
}

// TIFF: ImageWidth (256) and ImageLength (257) of the first directory.
std::optional<cv::Size> tiff_size(QFile& f, bool little) {
  auto num = [little](const QByteArray& b, int at, int bytes) { return little ? le(b, at, bytes) : be(b, at, bytes); };
  const QByteArray head = f.read(8);
  if (head.size() < 8 || !f.seek(num(head, 4, 4))) return std::nullopt;
  const QByteArray cnt = f.read(2);
  if (cnt.size() < 2) return std::nullopt;
  const int n = int(num(cnt, 0, 2));
  const QByteArray dir = f.read(qint64(n) * 12);
  std::int64_t w = 0, h = 0;
  for (int i = 0; i + 12 <= dir.size(); i += 12) {
    const std::uint32_t tag = num(dir, i, 2), type = num(dir, i + 2, 2);
    const std::uint32_t v = type == 3 ? num(dir, i + 8, 2) : num(dir, i + 8, 4);
    if (tag == 256) w = v;
    if (tag == 257) h = v;
  }
  return valid(w, h);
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
  const std::optional<cv::Size> declared = picture_header_size(path);
  if (declared) r.original = *declared;
  if (declared && (long long)declared->width * declared->height > kMaxPicturePixels) {
    r.problem = PictureProblem::too_large;
    return r;
  }
  // Scale factor that fits the picture into the largest frame size the window handles.
  auto fit = [](cv::Size s) {
    return std::min({1.0, double(kMaxPictureSize.width) / s.width, double(kMaxPictureSize.height) / s.height});
  };
  int flags = cv::IMREAD_COLOR;
  if (declared) {
    // The JPEG decoder can scale by 1/2, 1/4 or 1/8 while decoding; other decoders ignore it.
    const double f = fit(*declared);
    if (f <= 0.125) flags = cv::IMREAD_REDUCED_COLOR_8;
    else if (f <= 0.25) flags = cv::IMREAD_REDUCED_COLOR_4;
    else if (f <= 0.5) flags = cv::IMREAD_REDUCED_COLOR_2;
  }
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
  if (!declared) r.original = img.size();
  if ((long long)img.cols * img.rows > kMaxPicturePixels) {
    r.problem = PictureProblem::too_large;
    return r;
  }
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

std::optional<cv::Size> picture_header_size(const QString& path) {
  if (!is_regular_file(path)) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray b = f.read(64);
  auto starts = [&b](const char* magic, int at = 0) {
    const QByteArray m(magic);
    return b.size() >= at + m.size() && b.mid(at, m.size()) == m;
  };
  if (starts("\x89PNG\r\n\x1a\n") && b.size() >= 24) return valid(be(b, 16, 4), be(b, 20, 4));
  if ((starts("GIF87a") || starts("GIF89a")) && b.size() >= 10) return valid(le(b, 6, 2), le(b, 8, 2));
  if (starts("BM") && b.size() >= 26) {
    if (le(b, 14, 4) == 12) return valid(le(b, 18, 2), le(b, 20, 2));
    return valid(le(b, 18, 4), std::llabs(std::int64_t(std::int32_t(le(b, 22, 4)))));
  }
  if (starts("RIFF") && starts("WEBP", 8) && b.size() >= 30) {
    if (starts("VP8 ", 12)) return valid(le(b, 26, 2) & 0x3FFF, le(b, 28, 2) & 0x3FFF);
    if (starts("VP8L", 12)) {
      const std::uint32_t v = le(b, 21, 4);
      return valid(1 + (v & 0x3FFF), 1 + ((v >> 14) & 0x3FFF));
    }
    if (starts("VP8X", 12)) return valid(1 + std::int64_t(le(b, 24, 3)), 1 + std::int64_t(le(b, 27, 3)));
    return std::nullopt;
  }
  if (b.size() >= 2 && std::uint8_t(b[0]) == 0xFF && std::uint8_t(b[1]) == 0xD8) return jpeg_size(f);
  if (starts("II*", 0) || starts("MM", 0)) {
    const bool little = starts("II");
    if (!little && !(b.size() >= 4 && b[2] == 0 && b[3] == 42)) return std::nullopt;
    f.seek(0);
    return tiff_size(f, little);
  }
  return std::nullopt;
}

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
