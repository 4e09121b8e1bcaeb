// Placeholder until the virtual-camera sink lands.
#include "app/halvane.h"
namespace velm {
void Halvane::_vcam_send(const cv::Mat&, const VcamSettings&) {}
}  // namespace velm
