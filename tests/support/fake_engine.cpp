#include "support/fake_engine.h"

#include <chrono>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "outside/registry.h"

namespace velm::testing {

bool FakePipeline::load_dfm_model(const QString& path) {
  if (s_->load_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s_->load_delay_ms));
  {
    std::lock_guard<std::mutex> lock(m_);
    loads_.push_back(path);
  }
  if (s_->load_throws) throw std::runtime_error("fake load error");
  const bool ok = s_->load_result;
  if (ok && s_->ready_after_load) loaded_ = true;
  return ok;
}

QString FakePipeline::get_model_info() { return s_->model_info; }

bool FakePipeline::is_ready() {
  ++ready_calls_;
  return s_->ready || loaded_;
}

std::optional<FaceOutput> FakePipeline::process_image(const cv::Mat& frame, const FrameParams& params) {
  {
    std::lock_guard<std::mutex> lock(m_);
    params_.push_back(params);
    threads_.push_back(std::this_thread::get_id());
  }
  if (s_->process_delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(s_->process_delay_ms));
  if (s_->process_throws) throw std::runtime_error("fake engine failure");
  if (s_->wrong_shape) return std::nullopt;
  cv::Mat out;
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
  if (script.create_throws) throw std::runtime_error("fake engine cannot be created");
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
