#pragma once
// The records the source panel's getters build from its widgets, read by the run start, the
// frame tick and the screen grabber.
#include <QString>
#include <functional>
#include <optional>
#include <variant>

#include <opencv2/videoio.hpp>

#include "sources/screen_target.h"

namespace velm {

// The chosen source: kind "camera", "file", "image" or "screen"; for "camera" the capture index
// (-1 = no camera), for "file" and "image" the trimmed path (possibly empty), for "screen" an
// empty text; the loop flag is only ever set for "file".
struct SourceChoice {
  QString kind = QStringLiteral("camera");
  std::variant<int, QString> value = 0;
  bool loop = false;

  // The capture index for a camera choice (0 when the value is a text).
  int camera_index() const {
    const int* i = std::get_if<int>(&value);
    return i ? *i : 0;
  }
  // The path of a file or image choice (empty when the value is an index).
  QString path() const {
    const QString* s = std::get_if<QString>(&value);
    return s ? *s : QString();
  }
};

// Camera options. width/height 0 = keep the camera's own size; fps 0 = keep its rate;
// rotation is a rotation index (0 none, 1 90° clockwise, 2 180°, 3 90° counter-clockwise);
// backend is an OpenCV capture back-end code.
struct CameraSettings {
  int width = 640;
  int height = 480;
  int fps = 0;
  int rotation = 0;
  int backend = cv::CAP_V4L2;
};

// Video-file options; only target_width (0 = the video's own width) is used by a run.
struct FileSettings {
  int target_width = 0;
  int fps_limit = 25;
  bool is_realtime = true;
};

// Screen-capture options; target is absent when the target list is empty.
struct ScreenSettings {
  std::optional<ScreenTarget> target;
  QString mode = QStringLiteral("topleft");  // "topleft", "center" or "full"
  int origin_x = 0;
  int origin_y = 0;
  int cap_w = 720;
  int cap_h = 480;
  int fps = 30;
};

using SourceGetter = std::function<SourceChoice()>;
using FlipGetter = std::function<bool()>;
using CameraSettingsGetter = std::function<CameraSettings()>;
using FileSettingsGetter = std::function<FileSettings()>;
using ScreenSettingsGetter = std::function<ScreenSettings()>;

}  // namespace velm
