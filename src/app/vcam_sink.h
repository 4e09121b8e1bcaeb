#pragma once
// The virtual-camera sink: every handed-out frame goes to a virtual camera while the output
// panel's switch is on. The camera opens lazily on the first frame, reopens when the frame size
// changes, remembers a failed open so that it does not retry on every frame, and is closed by the
// run stop. GUI thread only.
#include <QString>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>

#include "outside/vcam_output.h"

class QLabel;

namespace velm {

// Gives the virtual-camera output component; throws when it cannot be loaded.
using VcamModuleLoader = std::function<outside::VirtualCameraModule*()>;

// Binds the component through the registry.
outside::VirtualCameraModule* bind_vcam_output();

// The sink's state as the window keeps it: the open camera (or none), the remembered failure and
// the size the camera was opened with.
struct VcamSinkFields {
  std::unique_ptr<outside::VirtualCamera>& vcam;
  bool& vcam_fail;
  std::pair<int, int>& vcam_size;
};

// One handed-out display frame `D` (8-bit BGR). `vcam_on` is the panel's switch; `status_lbl` the
// panel's status label or nullptr. Every failure of the component is caught and reported here.
void vcam_step(const VcamSinkFields& f, const cv::Mat& D, bool vcam_on, QLabel* status_lbl,
               const VcamModuleLoader& load = bind_vcam_output);

// The run stop's part: closes an open camera, forgets its size and empties the status label. With
// no camera open nothing changes (a failure text stays in the label, the failure stays remembered).
void vcam_stop(const VcamSinkFields& f, QLabel* status_lbl);

}  // namespace velm
