#pragma once
// The background tab's settings record, built afresh by its getter.
#include <QString>
#include <optional>

namespace velm {

// A default-constructed record is the tab's start state (mode "none": frames stay as they are).
struct BackgroundSettings {
  QString mode = "none";          // "none", "greenscreen" or "ai" (person segmentation)
  double precision = 0.25;        // 0.05 .. 1.0
  bool preview = false;           // show composited frames in the tab
  std::optional<QString> bg_path; // the picture last chosen, absent until one is
};

}  // namespace velm
