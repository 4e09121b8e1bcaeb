#pragma once
// A private world for constructing the main window in a test: application-data folder, home
// folder and application root in a temporary directory, a fake face engine, and the language and
// folder globals restored afterwards.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "app/halvane.h"
#include "app/startup.h"
#include "outside/lang.h"
#include "voice/voice_tab.h"
#include "support/env.h"
#include "support/fake_engine.h"

namespace velm::testing {

class WindowEnv final {
 public:
  WindowEnv()
      : appdata_("APPDATA", path("appdata").toStdString()),
        home_("HOME", path("home").toStdString()),
        saved_velm_(VELM_DIR),
        saved_dfm_(DFM_DIR),
        saved_out_(OUT_DIR) {
    QDir().mkpath(path("appdata"));
    QDir().mkpath(path("home"));
    QDir().mkpath(path("root"));
    VELM_DIR = path("root");
    DFM_DIR = path("root/dfm_models");
    OUT_DIR = path("root/output");
    set_language("zh");
    // No real camera scan or screen listing in window tests: they are tested on their own.
    Halvane::_camera_scan_hook = [](QComboBox*, QPushButton*) {};
    Halvane::_screen_targets_hook = [] { return std::vector<ScreenTarget>{}; };
  }
  ~WindowEnv() {
    Halvane::_camera_scan_hook = nullptr;
    Halvane::_screen_targets_hook = nullptr;
    VELM_DIR = saved_velm_;
    DFM_DIR = saved_dfm_;
    OUT_DIR = saved_out_;
    set_language("zh");
  }
  WindowEnv(const WindowEnv&) = delete;
  WindowEnv& operator=(const WindowEnv&) = delete;

  QString path(const QString& rel) const { return QDir(dir_.path()).filePath(rel); }
  QString config_file() const { return path("appdata/.velmora_config.json"); }
  void save_language(const QString& lang) const { save_language_setting(lang, config_file()); }
  void write_config(const QByteArray& text) const {
    QFile f(config_file());
    f.open(QIODevice::WriteOnly);
    f.write(text);
  }
  ScopedFakeEngine& engine() { return engine_; }

 private:
  QTemporaryDir dir_;
  ScopedEnv appdata_;
  ScopedEnv home_;
  QString saved_velm_, saved_dfm_, saved_out_;
  ScopedFakeEngine engine_;
  // Fixed device lists: the window's voice tab does not ask the sound system in window tests.
  ScopedVoiceTabSources voice_sources_{VoiceTabSources{[] { return AudioDeviceLists{}; },
                                                       [] { return QStringList{}; }}};
};

}  // namespace velm::testing
