/*
 * A fake face engine that answers from one shared FakeEngineScript and records what it is given.
 * FakeFaceEngineModule creates one FakePipeline per device and keeps each one. Each pipeline
 * records load paths, frame params and calling threads under its own mutex, so a test can read
 * them from another thread while workers run. The hold_call number, with wait_for_release and
 * release_held_call, can pause one chosen process_image call. ScopedFakeEngine registers the
 * module for its own lifetime.
 */
#include "support/fake_engine.h"

#include <chrono>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "outside/registry.h"

namespace velm::testing {

bool FakePipeline::load_dfm_model(const QString& path) {
  // The delay comes before the path is recorded, so loads() shows the path only once the delay is
  // over.
  if (s_->load_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s_->load_delay_ms));
  {
    std::lock_guard<std::mutex> lock(m_);
    loads_.push_back(path);
  }
  // The path is already recorded, so a load that throws or fails still appears in loads().
  if (s_->load_throws) throw std::runtime_error("fake load error");
  const bool ok = s_->load_result;
  // loaded_ is set only here and nothing clears it, so after one good load is_ready() is true
  // whatever script.ready says.
  if (ok && s_->ready_after_load) loaded_ = true;
  return ok;
}

QString FakePipeline::get_model_info() { return s_->model_info; }

bool FakePipeline::is_ready() {
  // Every call is counted, including those that return true.
  ++ready_calls_;
  return s_->ready || loaded_;
}

void FakeEngineScript::release_held_call() {
  {
    std::lock_guard<std::mutex> lock(hold_m_);
    // released_ is set under the lock before the notify, so a waiter that checks its predicate
    // later still sees it; nothing here clears it, so later held calls on the same script return
    // at once.
    released_ = true;
  }
  hold_cv_.notify_all();
}

void FakeEngineScript::wait_for_release() {
  std::unique_lock<std::mutex> lock(hold_m_);
  // Returns after one minute even if the call is never released.
  hold_cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
}

std::optional<FaceOutput> FakePipeline::process_image(const cv::Mat& frame, const FrameParams& params) {
  int call = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    params_.push_back(params);
    threads_.push_back(std::this_thread::get_id());
    // The call number is this pipeline's 1-based frame count (its third frame gets 3), so a
    // hold_call of 0 never matches.
    call = static_cast<int>(params_.size());
  }
  // The hold is taken outside m_, so params_seen() and the other readers still answer while a call
  // is held.
  if (call == s_->hold_call) s_->wait_for_release();
  if (s_->process_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(s_->process_delay_ms));
  // Params and thread are recorded before this point, so failing calls are still counted.
  if (s_->process_throws) throw std::runtime_error("fake engine failure");
  if (s_->wrong_shape) return std::nullopt;
  cv::Mat out;
  // Inverting every byte makes the output differ from the input; for example, 10 becomes 245.
  cv::bitwise_not(frame, out);  // visibly processed
  return FaceOutput{out, s_->faces};
}

std::vector<FrameParams> FakePipeline::params_seen() const {
  std::lock_guard<std::mutex> lock(m_);
  return params_;
}
std::vector<std::thread::id> FakePipeline::process_threads() const {
  std::lock_guard<std::mutex> lock(m_);
  return threads_;
}
std::vector<QString> FakePipeline::loads() const {
  std::lock_guard<std::mutex> lock(m_);
  return loads_;
}
int FakePipeline::process_calls() const {
  std::lock_guard<std::mutex> lock(m_);
  return static_cast<int>(params_.size());
}

FacePipelinePtr FakeFaceEngineModule::create_pipeline(const QString& device_name) {
  // Throws before anything is recorded, so a failed create never appears in created().
  if (script.create_throws) throw std::runtime_error("fake engine cannot be created");
  // The pipeline keeps a raw pointer to the module's script, so the module must outlive every
  // pipeline it hands out.
  auto p = std::make_shared<FakePipeline>(device_name, &script);
  std::lock_guard<std::mutex> lock(m_);
  created_.push_back(p);
  return p;
}

std::vector<std::shared_ptr<FakePipeline>> FakeFaceEngineModule::created() const {
  std::lock_guard<std::mutex> lock(m_);
  return created_;
}

ScopedFakeEngine::ScopedFakeEngine() {
  outside::Registry::instance().register_component(outside::kFaceEngineName, &module_);
}
ScopedFakeEngine::~ScopedFakeEngine() {
  outside::Registry::instance().unregister_component(outside::kFaceEngineName);
}

}  // namespace velm::testing
