#pragma once
// Values of the output panel: how the processed picture is composed, turned and scaled.
#include <QString>

namespace velm {

// "merged", "swapped", "source", "h_split" or "v_split".
using ViewMode = QString;

// 0 none, 1 90° clockwise, 2 180°, 3 90° counter-clockwise.
using RotationIndex = int;

struct OutputScale {
  QString scale_mode = "origin";  // "origin", "fit", "720", "1080"
  int fit_width = 720;
  int fit_height = 1000;
};

}  // namespace velm
