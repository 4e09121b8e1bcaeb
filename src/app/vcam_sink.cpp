/*
 * Feeds display frames to a virtual camera, one frame per call. vcam_step opens the camera through
 * a loader on the first frame while the switch is on, trying the default back-end and then two
 * named ones; it sends each frame and reopens the camera when the frame size changes. The camera,
 * a remembered failure flag and the opened size live in the caller's members, reached through the
 * references in VcamSinkFields, so every change lands in the window's own state. vcam_stop closes
 * the camera, and the Halvane methods bind their members into those fields.
 */
#include "app/vcam_sink.h"

#include <QLabel>
#include <exception>

#include "app/halvane.h"
#include "common/console.h"
#include "outside/lang.h"
#include "outside/registry.h"

namespace velm {

namespace {

// Every camera is opened at this rate, whatever rate the frames arrive at.
constexpr double kVcamFps = 30.0;

QString size_text(const std::pair<int, int>& s) {
  return QStringLiteral("(%1, %2)").arg(s.first).arg(s.second);
}

// The back-end as the console shows it: None for the component's default, else quoted.
QString backend_text(const QString& b) { return b.isEmpty() ? QStringLiteral("None") : "'" + b + "'"; }

QString message_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Errors from close are swallowed, so this can run inside catch handlers and on stop. The pointer
// is emptied whether or not close threw.
void close_quietly(std::unique_ptr<outside::VirtualCamera>& cam) noexcept {
  if (!cam) return;
  try {
    cam->close();
  } catch (...) {
  }
  cam.reset();
}

void set_status(QLabel* lbl, const QString& text) {
  if (lbl) lbl->setText(text);
}

}  // namespace

outside::VirtualCameraModule* bind_vcam_output() {
  return outside::Registry::instance().bind<outside::VirtualCameraModule>(outside::kVcamOutputName);
}

void vcam_step(const VcamSinkFields& f, const cv::Mat& D, bool vcam_on, QLabel* status_lbl,
               const VcamModuleLoader& load) {
  if (!vcam_on) {
    // Turning the switch off clears the remembered failure, so turning it on again retries the
    // open. A camera that is already open stays open until vcam_stop.
    f.vcam_fail = false;
    return;
  }
  const std::pair<int, int> size{D.cols, D.rows};
  // A remembered failure blocks any new open until the switch is turned off.
  bool to_open = !f.vcam && !f.vcam_fail;

  // Sizes are compared as (cols, rows). A camera opened at 1280x720 that is handed a 1920x1080
  // frame is closed and reopened at the new size before the frame is sent.
  if (f.vcam && f.vcam_size != size) {
    close_quietly(f.vcam);
    f.vcam_fail = false;
    console_line("[VCam]尺寸变化重建: " + size_text(f.vcam_size) + "->" + size_text(size));
    to_open = true;
  }

  if (to_open) {
    std::unique_ptr<outside::VirtualCamera> cam;
    try {
      outside::VirtualCameraModule* module = load();
      if (!module) throw std::runtime_error("virtual-camera output component missing");
      QString last_error;
      // The empty back-end, meaning the component's default, is tried first. The first back-end
      // that returns a camera wins. Each failure overwrites last_error, so only the last message
      // reaches the final log line.
      for (const QString& backend : {QString(), QStringLiteral("obs"), QStringLiteral("unitycapture")}) {
        try {
          cam = module->open(size.first, size.second, kVcamFps, backend);
          // A null result is turned into an error, so it is logged and the next back-end is tried,
          // like any back-end that throws.
          if (!cam) throw std::runtime_error("no camera returned");
          console_line("[VCam]backend=" + backend_text(backend) + " 成功");
          break;
        } catch (const std::exception& e) {
          cam.reset();
          last_error = message_of(e);
          console_line("[VCam]backend=" + backend_text(backend) + " 失败: " + last_error);
        }
      }
      if (cam) {
        // The name is read before the pointer moves into the fields.
        const QString name = cam->device();
        f.vcam = std::move(cam);
        f.vcam_size = size;
        f.vcam_fail = false;
        set_status(status_lbl, "✓ " + name);
        console_line("[VCam]已就绪: " + name + " " + QString::number(size.first) + "x" +
                     QString::number(size.second));
      } else {
        f.vcam.reset();
        f.vcam_fail = true;
        set_status(status_lbl, t("vcam_no_driver"));
        console_line("[VCam]没有可用的虚拟摄像头驱动。请安装 OBS Studio（免费，使用本功能时不必运行 OBS）"
                     "或加载 v4l2loopback 内核模块。最后的错误: " + last_error);
      }
    } catch (const std::exception& e) {
      // Reached when the loader throws or returns null. Failures of every back-end are handled
      // above without reaching this handler.
      close_quietly(cam);
      f.vcam.reset();
      f.vcam_fail = true;
      set_status(status_lbl, t("vcam_no_output"));
      console_line("[VCam]初始化失败: " + message_of(e));
    }
  }

  if (f.vcam) {
    try {
      // A failed send closes the camera without setting the failure flag, so the next frame opens
      // a new one.
      f.vcam->send(D);
    } catch (const std::exception& e) {
      console_line("[VCam]" + message_of(e));
      close_quietly(f.vcam);
    }
  }
}

void vcam_stop(const VcamSinkFields& f, QLabel* status_lbl) {
  if (!f.vcam) return;
  close_quietly(f.vcam);
  f.vcam_size = {0, 0};
  set_status(status_lbl, QString());
}

// ---- The window's steps ------------------------------------------------------------------

void Halvane::_vcam_send(const cv::Mat& D, const VcamSettings& s) {
  vcam_step({_vcam, _vcam_fail, _vcam_size}, D, s.vcam.value_or(false), s.vcam_status_lbl.data());
}

void Halvane::_vcam_close_on_stop() {
  if (!_vcam) return;
  // The label is fetched only when the settings getter is set. Otherwise vcam_stop runs without
  // touching a label.
  QLabel* lbl = _get_vcam_settings ? _get_vcam_settings().vcam_status_lbl.data() : nullptr;
  vcam_stop({_vcam, _vcam_fail, _vcam_size}, lbl);
}

}  // namespace velm
