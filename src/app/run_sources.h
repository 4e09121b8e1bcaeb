#pragma once
// Opening the frame sources of a run (camera and video-file captures) and the mirroring and
// turning of captured frames.
#include <QString>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace velm {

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
