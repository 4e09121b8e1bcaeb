/*
 * Registers each queued-signal type under its namespace-qualified name, so queued connections can
 * carry it.
 */
#include "common/metatypes.h"

namespace velm {

void register_metatypes() {
  qRegisterMetaType<cv::Mat>("cv::Mat");
  qRegisterMetaType<UiCallable>("velm::UiCallable");
  qRegisterMetaType<CameraEntry>("velm::CameraEntry");
  qRegisterMetaType<CameraEntryList>("velm::CameraEntryList");
}

}  // namespace velm
