#pragma once
// Fakes of the streaming code's outside components (ffmpeg locator, native RTSP server, local
// streaming server), registered under the real names for the lifetime of a scope.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "app/startup.h"
#include "outside/local_stream.h"
#include "outside/registry.h"
#include "outside/rtsp_server.h"
#include "outside/tool_locator.h"

namespace velm::testing {

// Registers `component` under `name` and puts back whatever was bound before.
class ScopedComponent final {
 public:
  ScopedComponent(const QString& name, QObject* component)
      : name_(name), previous_(outside::Registry::instance().bound_object(name)) {
    outside::Registry::instance().register_component(name, component);
  }
  // Makes `name` unbound for the scope (a bind then searches the component path).
  explicit ScopedComponent(const QString& name)
      : name_(name), previous_(outside::Registry::instance().bound_object(name)) {
    outside::Registry::instance().unregister_component(name);
  }
  ~ScopedComponent() {
    if (previous_) outside::Registry::instance().register_component(name_, previous_);
    else outside::Registry::instance().unregister_component(name_);
  }
  ScopedComponent(const ScopedComponent&) = delete;
  ScopedComponent& operator=(const ScopedComponent&) = delete;

 private:
  QString name_;
  QObject* previous_;
};

// Leaves `name` unbound and points the component search at the build's own components for the
// scope, so a bind loads the real component; puts back the search path and the binding after.
class ScopedRealComponent final {
 public:
  explicit ScopedRealComponent(const QString& name)
      : saved_(outside::Registry::instance().search_path()), unbound_(name) {
    outside::Registry::instance().set_search_path({VELM_COMPONENT_DIR});
  }
  ~ScopedRealComponent() { outside::Registry::instance().set_search_path(saved_); }
  ScopedRealComponent(const ScopedRealComponent&) = delete;
  ScopedRealComponent& operator=(const ScopedRealComponent&) = delete;

 private:
  QStringList saved_;  // before unbound_: the binding is put back first, then the path
  ScopedComponent unbound_;
};

// The process-wide sound-source cache as a test wants it, put back afterwards.
class ScopedAudioCache final {
 public:
  explicit ScopedAudioCache(std::optional<QStringList> value) {
    std::lock_guard<std::mutex> lock(DSHOW_AUDIO_LOCK);
    saved_ = DSHOW_AUDIO_CACHE;
    DSHOW_AUDIO_CACHE = std::move(value);
  }
  ~ScopedAudioCache() {
    std::lock_guard<std::mutex> lock(DSHOW_AUDIO_LOCK);
    DSHOW_AUDIO_CACHE = saved_;
  }
  ScopedAudioCache(const ScopedAudioCache&) = delete;
  ScopedAudioCache& operator=(const ScopedAudioCache&) = delete;

 private:
  std::optional<QStringList> saved_;
};

class FakeToolLocator final : public QObject, public outside::ToolLocatorModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::ToolLocatorModule)
 public:
  explicit FakeToolLocator(QString path = QString()) : path(std::move(path)) {}
  QString _resolve_tool(const QString& name) override;
  QString path;  // empty: the lookup fails
  std::atomic<int> calls{0};
};

class FakeRtspServer final : public QObject, public outside::RtspServerModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::RtspServerModule)
 public:
  void start(const outside::RtspStartOptions& options) override;
  QString mode() override { return mode_text; }
  void push_frame(const cv::Mat& bgr) override;
  void stop() override;
  bool is_running() override { return running; }

  std::atomic<bool> start_throws{false}, push_throws{false}, stop_throws{false};
  std::atomic<bool> running{false};
  std::atomic<int> starts{0}, pushes{0}, stops{0};
  QString mode_text = QStringLiteral("fake-h264");
  outside::RtspStartOptions last_options;
  cv::Mat last_frame;
};

class FakeLocalStream final : public QObject, public outside::LocalStreamModule {
  Q_OBJECT
  Q_INTERFACES(velm::outside::LocalStreamModule)
 public:
  QVariantMap ensure_installed(bool download) override;
  QVariantMap start_server() override;
  outside::LocalStreamInfo addresses(bool prefer_public, bool allow_tunnel) override;
  QVariantMap check_server() override;

  std::optional<QString> install_error;  // thrown by ensure_installed when set
  QVariantMap server_result;
  outside::LocalStreamInfo info;
  std::atomic<int> installs{0}, server_starts{0}, address_calls{0}, checks{0};
  // What check_server returns, as it was when the check began; `check_gate`, when set, is called
  // before the check returns (on the checking thread).
  QVariantMap check_result{{"state", "answering"}, {"message", "fake server answers"}};
  std::function<void()> check_gate;
  std::mutex check_m;  // guards check_result and check_gate
  std::atomic<bool> last_download{false}, last_prefer_public{false}, last_allow_tunnel{false};
};

}  // namespace velm::testing
