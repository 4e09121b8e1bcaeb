#pragma once
// Values of the output panel: how the processed picture is composed, turned and scaled.
#include <QString>

#include "common/records.h"

namespace velm {

struct OutputScale {
  QString scale_mode = "origin";  // "origin", "fit", "720", "1080"
  int fit_width = 720;
  int fit_height = 1000;
};

}  // namespace velm
