#pragma once
// A scriptable virtual-camera output component for tests, registered under the real one's name.
#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "outside/vcam_output.h"

namespace velm::testing {

class FakeVcamModule;

// What one open camera received; outlives the camera so tests can look after a close.
struct FakeVcamLog {
  int width = 0, height = 0;
  QString backend;
  int frames = 0;
  int closes = 0;
  bool destroyed = false;
};

class FakeVirtualCamera final : public outside::VirtualCamera {
 public:
  FakeVirtualCamera(FakeVcamModule* m, std::shared_ptr<FakeVcamLog> log) : m_(m), log_(std::move(log)) {}
  ~FakeVirtualCamera() override { log_->destroyed = true; }
  QString device() const override;
  void send(const cv::Mat& bgr) override;
  void close() noexcept override { ++log_->closes; }

 private:
  FakeVcamModule* m_;
  std::shared_ptr<FakeVcamLog> log_;
};

class FakeVcamModule final : public QObject, public outside::VirtualCameraModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::VirtualCameraModule)
 public:
  // Back-end ("" for the default) -> failure message; a back-end listed here fails to open.
  std::map<QString, QString> open_fails;
  QString device_name = "Fake Cam";
  bool send_throws = false;
  bool device_available = true;
  std::vector<std::shared_ptr<FakeVcamLog>> opened;  // every successful open, in order
  QStringList attempts;                              // every open asked for, by back-end

  void fail_all(const QString& msg) {
    for (const char* b : {"", "obs", "unitycapture"}) open_fails[b] = msg;
  }
  bool available() override { return device_available; }
  std::unique_ptr<outside::VirtualCamera> open(int w, int h, double fps, const QString& backend) override;
};

// Registers a FakeVcamModule under the component's name for the lifetime of this object.
class ScopedFakeVcam final {
 public:
  ScopedFakeVcam();
  ~ScopedFakeVcam();
  ScopedFakeVcam(const ScopedFakeVcam&) = delete;
  ScopedFakeVcam& operator=(const ScopedFakeVcam&) = delete;
  FakeVcamModule* operator->() { return &module_; }
  FakeVcamModule& module() { return module_; }

 private:
  FakeVcamModule module_;
};

}  // namespace velm::testing
