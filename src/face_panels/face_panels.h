#pragma once
// The face settings panels: detector, marker, aligner, swapper (with its model group, face
// snapshot list and fine-tune dialog) and blender. Each builder runs once, on the GUI thread,
// while the window is built, and returns its page first. Getters read the widgets at call time
// and build a fresh record. Widgets the window only wires are handed out as widgets; the window
// connects them.
#include <QString>
#include <QStringList>
#include <functional>
#include <opencv2/core.hpp>

#include "face_panels/face_records.h"

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace velm {

struct DetectorPanelHandles {
  QWidget* page;  // scroll area around the panel
  std::function<DetectorSettings()> get;
};

struct AlignerPanelHandles {
  QWidget* page;
  std::function<AlignerSettings()> get;
};

struct MergerPanelHandles {
  QWidget* page;
  std::function<MergerSettings()> get;
};

struct SwapperPanelHandles {
  QWidget* page;                                    // scroll area around the panel
  std::function<ModelChoice()> get_mdl;             // device and model path
  QLabel* info_lbl;                                 // model information, written while loading
  QPushButton* load_btn;                            // the window connects clicked -> _on_load
  QComboBox* dev_cb;                                // device choice (nothing is connected to it)
  std::function<SwapperSettings()> get;             // swap parameters, sharpening, colours
  std::function<void(bool)> enable_morph;           // after each successful load
  QComboBox* model_cb;                              // the window connects currentIndexChanged
  std::function<void(const cv::Mat&)> set_face_snap;  // offered every processed frame
};

DetectorPanelHandles _panel_detector();
QWidget* _panel_marker();
AlignerPanelHandles _panel_aligner();
// `devices`: the engine's device names ("CPU" alone when empty). `dfm_dir`: the models folder.
// `dark_style`: the dark window style sheet, which the fine-tune dialog wears in either theme.
SwapperPanelHandles _panel_swapper(const QStringList& devices, const QString& dfm_dir,
                                   const QString& dark_style = QString());
MergerPanelHandles _panel_merger();

// The face engine's device names; ["CPU"] when asking the engine fails.
QStringList available_face_devices();

}  // namespace velm
