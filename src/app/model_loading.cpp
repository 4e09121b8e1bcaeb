#include "app/model_loading.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <exception>

#include "app/halvane.h"
#include "common/dialogs.h"
#include "face_panels/face_records.h"
#include "outside/lang.h"

namespace velm {

namespace {

void restore_button(QPushButton* b) {
  if (!b) return;
  b->setEnabled(true);
  b->setText(t("swap_load_btn"));
}

void show_loading(const ModelLoadFields& f) {
  if (f.load_btn) {
    f.load_btn->setEnabled(false);
    f.load_btn->setText(t("status_loading"));
  }
  if (f.info_lbl) f.info_lbl->setText(t("status_loading_model"));
}

}  // namespace

void model_load_request(const ModelLoadFields& f, const QString& device, const QString& path, bool running) {
  if (path.isEmpty()) {
    dialogs().warning(f.parent, t("dialog_hint"), t("status_model_not_ready"));
    return;
  }

  const QString label_before = f.info_lbl ? f.info_lbl->text() : QString();
  const quint64 delivered_before = f.turns.delivered;
  show_loading(f);
  // Paint the loading texts before the engine work below. This may also deliver the report of an
  // earlier load that has just finished.
  QApplication::processEvents();
  const bool reported_meanwhile = f.turns.delivered != delivered_before;

  if (f.pipeline && f.pipeline->_device_name() != device) {
    if (running) {
      dialogs().warning(f.parent, t("dialog_hint"), t("status_device_switch"));
      restore_button(f.load_btn);
      if (f.info_lbl && !reported_meanwhile) f.info_lbl->setText(label_before);
      return;
    }
    f.pipeline.reset();  // a loader still running on it keeps its own reference
  }

  // From here on this request is the newest: reports of earlier loaders no longer count.
  const quint64 seq = ++f.turns.newest;
  if (reported_meanwhile) show_loading(f);

  if (!f.pipeline) {
    try {
      f.pipeline = make_face_pipeline(device);
    } catch (const std::exception& e) {
      f.pipeline.reset();
      f.load_done(false, QStringLiteral("初始化失败: ") + QString::fromUtf8(e.what()));
      return;
    }
  }

  auto* w = new ModelLoadWorker(f.pipeline, path);
  f.lw = w;
  QObject::connect(w, &QThread::finished, w, &QObject::deleteLater);
  ModelLoadTurns* turns = &f.turns;  // lives in the window, as long as the connection
  auto done = f.load_done;
  QObject::connect(w, &ModelLoadWorker::load_done, f.context, [turns, seq, done](bool ok, QString msg) {
    if (turns->newest != seq) return;  // a later request superseded this load
    ++turns->delivered;
    done(ok, msg);
  });
  w->start();
}

void model_load_report(const ModelLoadFields& f, bool ok, const QString& msg) {
  restore_button(f.load_btn);
  if (f.info_lbl) {
    f.info_lbl->setTextFormat(Qt::PlainText);  // model information and errors come from outside
    f.info_lbl->setText(msg);
  }
  if (ok) {
    if (f.status_bar) f.status_bar->showMessage(tf("status_model_loaded", msg));
    const bool morph = f.pipeline ? f.pipeline->has_morph() : true;
    if (f.enable_morph) f.enable_morph(morph);
  } else {
    if (f.status_bar) f.status_bar->showMessage(tf("status_model_failed", msg));
    dialogs().critical(f.parent, t("status_load_failed_title"), msg);
  }
}

// ---- The window's handlers ----------------------------------------------------------------

namespace {
ModelLoadFields window_fields(Halvane* w) {
  return {w,
          w,
          w->statusBar(),
          w->_pipeline,
          w->_lw,
          w->_load_turns,
          w->_load_btn.data(),
          w->_info_lbl.data(),
          w->_enable_morph,
          [w](bool ok, const QString& msg) { w->_load_done(ok, msg); }};
}
}  // namespace

void Halvane::_on_load() {
  const ModelChoice choice = _get_mdl();
  model_load_request(window_fields(this), choice.device, choice.path, _running);
}

void Halvane::_load_done(bool ok, const QString& msg) { model_load_report(window_fields(this), ok, msg); }

}  // namespace velm
