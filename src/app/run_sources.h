#pragma once
// Opening the frame sources of a run: camera and video-file captures, the picture list of an
// image source, and the mirroring and turning of captured frames.
#include <QString>
#include <QStringList>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace velm {

// The pictures of an image source. A folder gives its regular files (not recursive) whose
// lower-cased suffix is one of .jpg .jpeg .png .bmp .webp .tiff .gif, each as folder + "/" + name, sorted by code point; the suffix
// starts at the name's last dot, which must be neither its first nor its last character. Entries
// that are not regular files (folders, FIFOs, devices) are left out, as a read from them could
// block. Any other path gives a list holding the path alone, unchanged.
QStringList run_image_list(const QString& path);

// A camera capture by index and back-end. A negative index (the "no camera" entry) opens no
// device and gives null. The capture may be closed; the caller checks isOpened().
std::unique_ptr<cv::VideoCapture> open_camera_capture(int index, int api);

// A video-file capture through FFmpeg. Only an existing regular file is opened (null otherwise),
// so a FIFO or device node never blocks the window. The capture may be closed.
std::unique_ptr<cv::VideoCapture> open_video_file(const QString& path);

// Mirrors left to right when `mirror` is set, then turns by a rotation index (1 = 90° clockwise,
// 2 = 180°, 3 = 90° counter-clockwise, anything else = unchanged). Gives `frame` itself when
// nothing is to be done.
cv::Mat orient_frame(const cv::Mat& frame, bool mirror, int rotation);

}  // namespace velm
