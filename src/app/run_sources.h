#pragma once
// Opening the frame sources of a run (camera and video-file captures) and the mirroring and
// turning of captured frames.
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace velm {

// A camera capture by index and back-end. A negative index (the "no camera" entry) opens no
// device and gives null. The capture may be closed; the caller checks isOpened().
std::unique_ptr<cv::VideoCapture> open_camera_capture(int index, int api);

// A video-file capture through FFmpeg. Only an existing regular file is opened (null otherwise),
// so a FIFO or device node never blocks the window. The capture may be closed.
std::unique_ptr<cv::VideoCapture> open_video_file(const QString& path);

// Reads the next frame of a video file into `out`. A frame that fails to decode is skipped: up to
// `max_bad` failures in a row are read past, so only the real end of the file (or a longer
// damaged stretch) gives false.
bool read_video_frame(cv::VideoCapture& cap, cv::Mat& out, int max_bad = 8);

// Picture limits of the image source and the background picture: a picture above
// kMaxPicturePixels is refused from its header, before it is decoded (and so is one whose header
// gives no size); one wider or taller than kMaxPictureSize is scaled down to fit once, when read.
// The decoder keeps to the bounds of the shared picture reader (picture::decode): a file whose
// decoding would cost far more than its picture needs is refused, with the reason.
constexpr long long kMaxPicturePixels = 100'000'000;
inline const cv::Size kMaxPictureSize{3840, 2160};

enum class PictureProblem {
  none,
  not_regular,  // missing, or not a regular file (a FIFO or device would block the decoder)
  too_large,    // above kMaxPicturePixels
  costly,       // its decoding would cost far more than the picture needs: `reason` says why
  unsupported,  // a picture format the decoder does not read (GIF, HEIF, AVIF): `kind` names it
  unreadable,   // no size in its header, or the decoder gave nothing
  refused,      // its samples are not ones read as colours (a CMYK PAM): `reason` says why
};

struct PictureRead {
  cv::Mat image;        // 8-bit BGR, at most kMaxPictureSize; empty on a problem
  cv::Size original;    // the picture's own size (0x0 when unknown)
  // The most pixels taken of this picture's format: kMaxPicturePixels, less for formats whose
  // decoding takes more memory a pixel (see picture::max_pixels_for).
  long long max_pixels = kMaxPicturePixels;
  PictureProblem problem = PictureProblem::none;
  QString kind;         // the picture's format ("PNG", "progressive JPEG", ...), when known
  QString reason;       // what the decoder said, or which bound the file broke
  bool repeated = false;  // the same failure as the last read of this unchanged file
};

// Remembers the last failed picture (path, size, time, inode) so an unchanged file is not
// decoded again on every frame tick.
struct PictureFailureMemo {
  QString path;
  long long size = -1, mtime_ns = -1, inode = -1, device = -1;
  PictureRead failure;
  bool valid = false;
};

// Reads the picture at `path` for the image source (see the limits above). With a memo, a file
// that failed before and has not changed gives the same failure at once, marked `repeated`.
PictureRead read_picture(const QString& path, PictureFailureMemo* memo = nullptr);
// Test hook: called with the path at the start of every read_picture, on the thread that reads.
std::function<void(const QString&)>& picture_read_hook();

// Mirrors left to right when `mirror` is set, then turns by a rotation index (1 = 90° clockwise,
// 2 = 180°, 3 = 90° counter-clockwise, anything else = unchanged). Gives `frame` itself when
// nothing is to be done.
cv::Mat orient_frame(const cv::Mat& frame, bool mirror, int rotation);

}  // namespace velm
