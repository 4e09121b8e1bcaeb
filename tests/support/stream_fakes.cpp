/*
 * Fakes of the streaming components: each call is counted first, so a throwing call still counts,
 * then throws when the test has set the matching flag or error, and otherwise records its
 * arguments and returns what the test put in the public fields.
 */
#include "support/stream_fakes.h"

#include <stdexcept>

namespace velm::testing {

QString FakeToolLocator::_resolve_tool(const QString& name) {
  ++calls;
  if (path.isEmpty()) throw std::runtime_error("no " + name.toStdString() + " here");
  return path;
}

void FakeRtspServer::start(const outside::RtspStartOptions& options) {
  ++starts;
  if (start_throws) throw std::runtime_error("port 8554 is taken");
  last_options = options;
  running = true;
}

void FakeRtspServer::push_frame(const cv::Mat& bgr) {
  ++pushes;
  if (push_throws) throw std::runtime_error("encoder gone");
  last_frame = bgr;
}

void FakeRtspServer::stop() {
  ++stops;
  if (stop_throws) throw std::runtime_error("stop refused");
  running = false;
}

QVariantMap FakeLocalStream::ensure_installed(bool download) {
  ++installs;
  last_download = download;
  if (install_error) throw std::runtime_error(install_error->toStdString());
  return {{"installed", true}};
}

QVariantMap FakeLocalStream::start_server() {
  ++server_starts;
  return server_result;
}

outside::LocalStreamInfo FakeLocalStream::addresses(bool prefer_public, bool allow_tunnel) {
  ++address_calls;
  last_prefer_public = prefer_public;
  last_allow_tunnel = allow_tunnel;
  return info;
}

QVariantMap FakeLocalStream::check_server() {
  std::function<void()> gate;
  QVariantMap result;
  {
    std::lock_guard<std::mutex> lock(check_m);
    gate = check_gate;
    result = check_result;
  }
  // The gate runs outside the lock, so it may block or change check_result without deadlock;
  // checks rises only after it returns.
  if (gate) gate();
  ++checks;
  return result;
}

}  // namespace velm::testing
