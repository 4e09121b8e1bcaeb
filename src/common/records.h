#pragma once
// Settings records shared between the panels and the main window. A record is a plain struct whose
// members are the entry names; an entry that can be absent is std::optional (or a null QPointer
// for a widget). Records that a panel owns in full are declared here and defined with that panel.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <optional>

namespace velm {

// Preview composition: "merged", "swapped", "source", "h_split" or "v_split".
using ViewMode = QString;
// 0 = none, 1 = 90° clockwise, 2 = 180°, 3 = 90° counter-clockwise.
using RotationIndex = int;

// Defined with the panels that build them.
struct SourceChoice;      // source panel: kind, value, loop flag
struct CameraSettings;    // source panel: camera size, rate, rotation, back-end
struct FileSettings;      // source panel: video-file options
struct ScreenSettings;    // source panel: screen target, crop and rate
struct DetectorSettings;  // detector panel
struct AlignerSettings;   // aligner panel
struct SwapperSettings;   // swapper panel
struct MergerSettings;    // blender panel
struct ModelChoice;       // swapper panel: device and model path
struct OutputScale;       // output panel: scaling mode and fit size
struct RtmpSettings;      // streaming tab: RTMP push
struct RtspSettings;      // streaming tab: RTSP server

// Output panel: virtual-camera switches and status label. Empty (all absent) before the panel is
// built; readers take an absent switch as off and an absent label as nothing to write.
struct VcamSettings {
  std::optional<bool> vcam;
  std::optional<bool> superres;
  QPointer<QLabel> vcam_status_lbl;
};

// Background tab. Its getter sets every entry; the window's placeholder before the tab is built
// sets only `mode` ("none").
struct BackgroundSettings {
  QString mode = QStringLiteral("none");  // "none", "greenscreen" or "ai"
  std::optional<double> precision;        // 0.05 .. 1.0; absent counts as 0.25
  std::optional<bool> preview;            // composited frames shown in the tab; absent counts as off
  std::optional<QString> bg_path;         // picture last chosen; absent until one is
};

// Voice tab. Its getter sets all ten entries; the window's placeholder before the tab is built
// sets none. A reader takes an absent device as not chosen (below 0).
struct VoiceSettings {
  std::optional<int> inp;
  std::optional<int> out;
  std::optional<int> gpu;
  std::optional<QString> mode;
  std::optional<int> sample_ms;
  std::optional<int> threshold;
  std::optional<int> volume;
  std::optional<int> pitch;
  std::optional<int> latency;
  std::optional<QString> model;
};

// The local-server group of the streaming tab, by key.
struct LocalStreamWidgets {
  QPointer<QPushButton> install_btn;
  QPointer<QPushButton> addr_btn;
  QPointer<QPushButton> copy_btn;
  QPointer<QPushButton> start_btn;
  QPointer<QPushButton> stop_btn;
  QPointer<QLabel> status_lbl;
  QPointer<QLineEdit> play_url_edit;
  QPointer<QLineEdit> rtmp_url_edit;
};

}  // namespace velm
