#pragma once
// The source panel: where frames come from (camera, video file, image folder or single image,
// monitor or window) and the options of each source.
#include <functional>
#include <vector>

#include "sources/screen_target.h"
#include "sources/source_records.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSlider;
class QSpinBox;
class QWidget;

namespace velm {

// What the panel builder returns, page first (22 members, in this order).
struct SourcePanelHandles {
  QScrollArea* page = nullptr;                // the panel inside its scroll area
  SourceGetter get_source;                    // -> SourceChoice
  FlipGetter is_flip;                         // -> the mirror box
  CameraSettingsGetter get_cam_settings;      // -> CameraSettings
  FileSettingsGetter get_file_settings;       // -> FileSettings
  ScreenSettingsGetter get_scr_settings;      // -> ScreenSettings
  QLabel* frame_lbl = nullptr;                // video frame-position label
  QSlider* frame_sl = nullptr;                // video frame slider (seeks on sliderMoved)
  QPushButton* play_btn = nullptr;
  QPushButton* pause_btn = nullptr;
  QPushButton* seek_beg_btn = nullptr;
  QPushButton* seek_bk_btn = nullptr;
  QPushButton* seek_fw_btn = nullptr;
  QPushButton* seek_end_btn = nullptr;
  QPushButton* open_cam_btn = nullptr;        // camera properties
  QPushButton* start_cap_btn = nullptr;       // start screen capture
  QPushButton* start_cam_btn = nullptr;       // start camera
  QLabel* img_idx_lbl = nullptr;              // image index label
  QLineEdit* img_file_lbl = nullptr;          // image name field (read-only)
  QLineEdit* img_size_lbl = nullptr;          // image size field (read-only)
  QPushButton* prev_img_btn = nullptr;
  QPushButton* next_img_btn = nullptr;
};

// What the panel needs from elsewhere. Every hook may be left empty.
struct SourcePanelHooks {
  // Starts a camera scan that refills `cam_cb` and drives `scan_btn` (its texts and enabled
  // state). Called by the scan button and once by itself 800 ms after the build.
  std::function<void(QComboBox* cam_cb, QPushButton* scan_btn)> scan;
  // Lists the capture targets: monitors first (or the single desktop fallback), then windows.
  // Monitor entries are dropped when no grabber can be used. Called at build and on refresh.
  std::function<std::vector<ScreenTarget>()> list_screen_targets;
  // Whether the monitor grabber can be used; asked once while the panel is built. Empty: an
  // X display can be opened.
  std::function<bool()> grabber_available;
};

// The panel's inner widgets, for the tests and for helpers that work on the panel.
struct SourcePanelWidgets {
  QWidget* w = nullptr;
  QRadioButton* rb_cam = nullptr;
  QRadioButton* rb_file = nullptr;
  QRadioButton* rb_img = nullptr;
  QRadioButton* rb_screen = nullptr;
  QGroupBox* typ_grp = nullptr;
  QGroupBox* cam_grp = nullptr;
  QGroupBox* file_grp = nullptr;
  QGroupBox* img_grp = nullptr;
  QGroupBox* screen_grp = nullptr;
  QComboBox* cam_cb = nullptr;
  QPushButton* scan_btn = nullptr;
  QComboBox* cam_drv_cb = nullptr;
  QComboBox* cam_res_cb = nullptr;
  QSlider* cam_fps_sl = nullptr;
  QDoubleSpinBox* cam_fps_sp = nullptr;
  QComboBox* cam_rot_cb = nullptr;
  QCheckBox* flip_chk = nullptr;
  QLineEdit* file_edit = nullptr;
  QPushButton* browse_btn = nullptr;
  QSpinBox* target_w_sp = nullptr;
  QSpinBox* fps_lim = nullptr;
  QCheckBox* realtime_chk = nullptr;
  QCheckBox* loop_chk = nullptr;
  QLineEdit* img_path_edit = nullptr;
  QPushButton* img_browse_btn = nullptr;
  QPushButton* img_open_btn = nullptr;
  QComboBox* win_cb = nullptr;
  QComboBox* mode_cb = nullptr;
  QSpinBox* ox_sp = nullptr;
  QSpinBox* oy_sp = nullptr;
  QSpinBox* cw_sp = nullptr;
  QSpinBox* ch_sp = nullptr;
  QSpinBox* scr_fps_sp = nullptr;
  QPushButton* refresh_scr_btn = nullptr;
};

// Builds the panel on the GUI thread, fills the target list at once and schedules the first
// camera scan. `widgets`, when given, receives the inner widgets.
SourcePanelHandles _panel_source(const SourcePanelHooks& hooks = {},
                                 SourcePanelWidgets* widgets = nullptr);

}  // namespace velm
