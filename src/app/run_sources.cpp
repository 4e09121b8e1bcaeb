/*
 * Reads pictures and opens captures for a run's sources, and mirrors and turns frames.
 * read_picture stats the file and, given a memo, returns the remembered failure when path, size,
 * mtime, inode and device all match. Otherwise decode_picture checks for a regular file, decodes
 * under the picture limits and maps the decoder's problem onto PictureProblem. Only failures are
 * remembered, because a successful read clears the memo's valid flag.
 */
#include "app/run_sources.h"

#include <QFile>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>

#include "components/picture_header/picture_decoder.h"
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
    // A path that stat cannot read stamps -1 everywhere, so a second read of the same missing path
    // matches its memo and gives the stored not_regular failure as repeated.
    m->size = m->mtime_ns = m->inode = m->device = -1;
    return false;
  }
  m->size = st.st_size;
  // Whole nanoseconds, for example 12 s and 5 ns gives 12000000005, so a rewrite within the same
  // second still changes the stamp.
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
  // The size from the header, before anything is decoded: a picture whose header gives none, or
  // too large, is not decoded at all (the decoder would allocate whatever its own reading of it
  // says), nor is one whose decoding would cost far more than the picture (see picture::decode).
  picture::DecodeRules rules;
  rules.max_pixels = kMaxPicturePixels;
  rules.fit = kMaxPictureSize;
  const picture::Decoded d = picture::decode_file(QFile::encodeName(path).toStdString(), rules);
  r.kind = QString::fromStdString(picture::kind_name(d.header));
  r.max_pixels = d.max_pixels;
  r.original = d.original;
  r.reason = QString::fromStdString(d.why);
  switch (d.problem) {
    case picture::Problem::none: r.image = d.image; break;
    case picture::Problem::not_regular: r.problem = PictureProblem::not_regular; break;
    case picture::Problem::too_large: r.problem = PictureProblem::too_large; break;
    case picture::Problem::costly: r.problem = PictureProblem::costly; break;
    case picture::Problem::unsupported: r.problem = PictureProblem::unsupported; break;
    case picture::Problem::unknown_samples: r.problem = PictureProblem::refused; break;
    // Any other decoder problem is reported as unreadable.
    default: r.problem = PictureProblem::unreadable; break;
  }
  return r;
}

}  // namespace

std::function<void(const QString&)>& picture_read_hook() {
  static std::function<void(const QString&)> hook;
  return hook;
}

PictureRead read_picture(const QString& path, PictureFailureMemo* memo) {
  if (const auto& hook = picture_read_hook()) hook(path);
  if (!memo) return decode_picture(path);
  PictureFailureMemo now;
  stat_stamp(path, &now);
  // A rewrite that changes size or mtime, or a replacement file with a new inode, fails this match
  // and is decoded again.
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
  // The loop makes max(max_bad, 0) + 1 reads, so with the default of 8, nine failures in a row
  // give false, and a negative max_bad still tries once.
  for (int attempt = 0; attempt <= std::max(max_bad, 0); ++attempt) {
    if (cap.read(out) && !out.empty()) return true;
  }
  // On failure, out is left empty.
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
    // Flip code 1 mirrors around the vertical axis, swapping left and right.
    cv::flip(f, m, 1);
    f = m;
  }
  int code = -1;
  // Any rotation index other than 1, 2 or 3 leaves code at -1, and the frame is not turned.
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
