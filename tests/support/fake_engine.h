#pragma once
// A scriptable face engine for tests, registered under the real engine's component name.
#include <QObject>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/face_engine.h"

namespace velm::testing {

// Script shared by every FakePipeline the module creates.
struct FakeEngineScript {
  std::atomic<bool> ready{false};
  std::atomic<bool> load_result{true};
  std::atomic<bool> load_throws{false};
  std::atomic<int> load_delay_ms{0};
  std::atomic<int> process_delay_ms{0};
  std::atomic<bool> process_throws{false};
  std::atomic<bool> wrong_shape{false};  // process_image gives no (image, faces) pair
  std::atomic<int> faces{1};
  std::atomic<bool> morph{true};
  std::atomic<bool> ready_after_load{true};  // a successful load makes the engine ready
  QString model_info = "fake model";
  std::atomic<bool> create_throws{false};
  QStringList devices{"CPU", "CUDA:0"};

  // The process_image call with this number (counted per pipeline, from 1) stays in the engine
  // until release_held_call(), or a minute at most: a worker caught mid-frame for as long as a
  // test needs it there.
  std::atomic<int> hold_call{0};
  void release_held_call();
  void wait_for_release();

 private:
  std::mutex hold_m_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

class FakePipeline final : public FacePipeline {
 public:
  FakePipeline(QString device, FakeEngineScript* script) : device_(std::move(device)), s_(script) {}
  QString _device_name() const override { return device_; }
  bool load_dfm_model(const QString& path) override;
  QString get_model_info() override;
  bool has_morph() override { return s_->morph; }
  bool is_ready() override;
  std::optional<FaceOutput> process_image(const cv::Mat& frame, const FrameParams& params) override;

  // What the engine received.
  std::vector<FrameParams> params_seen() const;
  std::vector<std::thread::id> process_threads() const;
  std::vector<QString> loads() const;
  int process_calls() const;
  int ready_calls() const { return ready_calls_; }

 private:
  QString device_;
  FakeEngineScript* s_;
  mutable std::mutex m_;
  std::vector<FrameParams> params_;
  std::vector<std::thread::id> threads_;
  std::vector<QString> loads_;
  std::atomic<bool> loaded_{false};
  std::atomic<int> ready_calls_{0};
};

class FakeFaceEngineModule final : public QObject, public outside::FaceEngineModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::FaceEngineModule)
 public:
  FakeEngineScript script;
  QStringList get_available_devices() override { return script.devices; }
  FacePipelinePtr create_pipeline(const QString& device_name) override;
  std::vector<std::shared_ptr<FakePipeline>> created() const;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakePipeline>> created_;
};

// Registers a FakeFaceEngineModule under the engine's name for the lifetime of this object.
class ScopedFakeEngine final {
 public:
  ScopedFakeEngine();
  ~ScopedFakeEngine();
  FakeFaceEngineModule* operator->() { return &module_; }
  FakeFaceEngineModule& module() { return module_; }

 private:
  FakeFaceEngineModule module_;
};

}  // namespace velm::testing
