/*
 * A fake virtual-camera component. FakeVcamModule opens a FakeVirtualCamera for each back-end not
 * listed in open_fails, records every attempt, and shares a FakeVcamLog with each camera it opens.
 * ScopedFakeVcam registers the module for its own lifetime.
 */
#include "support/fake_vcam.h"

#include "outside/registry.h"

namespace velm::testing {

// Read from the module on each call, so a name changed after open is what later calls see.
QString FakeVirtualCamera::device() const { return m_->device_name; }

void FakeVirtualCamera::send(const cv::Mat& bgr) {
  if (m_->send_throws) throw std::runtime_error("fake send failure");
  // Frames must match the size given at open: a camera opened at 1280x720 throws on a 640x480
  // frame and does not count it.
  if (bgr.cols != log_->width || bgr.rows != log_->height) throw std::runtime_error("fake size mismatch");
  ++log_->frames;
}

std::unique_ptr<outside::VirtualCamera> FakeVcamModule::open(int w, int h, double, const QString& backend) {
  // Recorded before the failure check, so a failed back-end appears in attempts but not in opened.
  attempts << backend;
  auto it = open_fails.find(backend);
  if (it != open_fails.end()) throw std::runtime_error(it->second.toStdString());
  auto log = std::make_shared<FakeVcamLog>();
  log->width = w;
  log->height = h;
  log->backend = backend;
  opened.push_back(log);
  return std::make_unique<FakeVirtualCamera>(this, log);
}

ScopedFakeVcam::ScopedFakeVcam() {
  outside::Registry::instance().register_component(outside::kVcamOutputName, &module_);
}
ScopedFakeVcam::~ScopedFakeVcam() { outside::Registry::instance().unregister_component(outside::kVcamOutputName); }

}  // namespace velm::testing
