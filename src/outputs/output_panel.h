#pragma once
// The output tab: view composition, rotation and scaling, statistics labels, save folder with the
// save and record buttons, virtual-camera switches and the pass-through switch.
#include <QString>
#include <functional>

#include "common/records.h"
#include "outputs/output_records.h"

class QLabel;
class QPushButton;
class QWidget;

namespace velm {

struct OutputPanelHandles {
  QWidget* page = nullptr;
  std::function<ViewMode()> get_view;
  std::function<RotationIndex()> get_out_rot;
  std::function<OutputScale()> get_out_scale;
  std::function<bool()> get_passthru;
  QLabel* fps_lbl = nullptr;
  QLabel* lat_lbl = nullptr;
  QLabel* face_lbl_out = nullptr;
  QPushButton* save_frame_btn = nullptr;
  std::function<QString()> get_save_dir;
  QPushButton* rec_btn = nullptr;
  std::function<VcamSettings()> get_vcam_settings;
  std::function<bool()> get_fill_missing;
};

// Whether a virtual camera can be driven; asked once while the panel is built.
using VcamAvailability = std::function<bool()>;
// The real check: the virtual-camera output component loads and reports a device.
bool vcam_output_available();

OutputPanelHandles _panel_output(const QString& out_dir, const VcamAvailability& vcam_available = vcam_output_available);

}  // namespace velm
