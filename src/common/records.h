#pragma once
// Settings records shared by several subsystems.
#include <QLabel>
#include <QPointer>
#include <QString>
#include <optional>

namespace velm {

// The output panel's virtual-camera switches; an empty record means every switch off, no label.
struct VcamSettings {
  std::optional<bool> vcam;
  std::optional<bool> superres;
  QPointer<QLabel> vcam_status_lbl;
};

}  // namespace velm
