// Construction of the main window, the hand-over of callables to the GUI thread and the close.
#include "app/halvane.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStatusBar>
#include <QThread>

#include "app/home_folder.h"
#include "app/startup.h"
#include "outside/lang.h"
#include "window/styles.h"
#include "window/theme_switch.h"

namespace velm {

Halvane::Halvane() : QMainWindow(nullptr) {
  // The hand-over slot: automatic connection, so an emission on the GUI thread runs the callable
  // at once and one from another thread is delivered through the GUI thread's event loop.
  connect(this, &Halvane::_ui_call, this, [](const UiCallable& fn) {
    if (fn) fn();
  });

  setWindowTitle(t("app_title") + VX);
  setMinimumSize(1100, 760);
  resize(1500, 860);
  apply_initial_look(this, false);

  // Placeholders until the window builder stores the panels' getters and hooks.
  _get_fill_missing = [] { return false; };
  _get_vcam_settings = [] { return VcamSettings{}; };
  _get_bg_settings = [] { return BackgroundSettings{}; };
  _set_bg_preview = [](const cv::Mat&) {};
  _get_voice_settings = [] { return VoiceSettings{}; };

  // The output folder, and beside it the folder of face models, each with the same fallback
  // below the home folder.
  const QString wanted_out = OUT_DIR;
  const std::optional<QString> out_fallback = ensure_app_folder(OUT_DIR, QStringLiteral("output"));
  if (out_fallback) OUT_DIR = *out_fallback;
  if (!DFM_DIR.isEmpty())
    if (const std::optional<QString> dfm_fallback = ensure_app_folder(DFM_DIR, QStringLiteral("dfm_models"))) DFM_DIR = *dfm_fallback;

  _config_path = config_path();
  const QString saved = load_language_setting(_config_path);
  if (!saved.isEmpty()) set_language(saved);

  _build_ui();
  _start_timer();
  if (!saved.isEmpty()) _apply_language_to_ui(saved);

  if (out_fallback) statusBar()->showMessage(tf("status_out_dir_fallback", wanted_out, *out_fallback));
}

Halvane::~Halvane() {
  // A source still opening is given up; its thread releases what it opened and ends on its own.
  _abandon_source_opening();
  // Recording files still being finished are waited for (bounded); their writers report to the
  // window, so they are gone before it is.
  _wait_finishing_recordings(kRecordingCloseWaitMs);
  // Stream threads use the window's fields: the push is stopped and its writers are gone first.
  _shutdown_streams();
  // The floating preview is a window of its own (no parent); it goes with the main window.
  delete _float_win;
  _float_win = nullptr;
}

void Halvane::_run_on_ui(UiCallable fn) {
  if (!fn) return;
  // Emission reaches the slot unless this object's signals are blocked; then the callable is
  // queued to the application object, which lives on the GUI thread as well. Both paths post to
  // the same event queue, so callables keep their hand-over order.
  if (!signalsBlocked()) {
    emit _ui_call(fn);
    return;
  }
  QObject* gui = QCoreApplication::instance();
  if (!gui) return;
  if (QThread::currentThread() == gui->thread()) fn();
  else QMetaObject::invokeMethod(gui, std::move(fn), Qt::QueuedConnection);
}

void Halvane::closeEvent(QCloseEvent* e) {
  _on_close_stop();
  // Closing the main window ends the program: the floating preview (a frameless window of its
  // own, which never keeps the application alive) closes with it.
  if (_float_win) _float_win->close();
  // A recording file still being finished keeps the program for a while, the window off the
  // screen; the file that completes last closes it.
  if (_hold_close_for_recordings()) {
    e->ignore();
    return;
  }
  QMainWindow::closeEvent(e);
}

void Halvane::_on_close_stop() {
  _abandon_source_opening();
  if (_running) _on_stop();
}

QStringList device_list_or_cpu() {
  try {
    return get_available_devices();
  } catch (...) {
    return {QStringLiteral("CPU")};
  }
}

}  // namespace velm
