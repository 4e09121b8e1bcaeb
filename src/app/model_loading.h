#pragma once
// Loading a face model: the request on the GUI thread (engine for the chosen device, loader thread)
// and the report that restores the swapper panel. The window's fields are passed by reference so
// that the same steps serve the window and the tests.
#include <QPointer>
#include <QString>
#include <functional>

#include "app/model_load_worker.h"
#include "outside/face_engine.h"

class QLabel;
class QObject;
class QPushButton;
class QStatusBar;
class QWidget;

namespace velm {

// Book-keeping of load requests, kept by the window.
struct ModelLoadTurns {
  quint64 newest = 0;     // number of the newest load request; older reports are dropped
  quint64 delivered = 0;  // loader reports handed to the window so far
};

struct ModelLoadFields {
  QObject* context;        // the window: reports are delivered on its thread while it lives
  QWidget* parent;         // parent of the message boxes
  QStatusBar* status_bar;  // may be null
  FacePipelinePtr& pipeline;
  QPointer<ModelLoadWorker>& lw;
  ModelLoadTurns& turns;
  QPushButton* load_btn;   // may be null
  QLabel* info_lbl;        // may be null
  std::function<void(bool)> enable_morph;
  std::function<void(bool, const QString&)> load_done;  // the window's report handler
};

// The load request for `device` and model `path`, with `running` telling whether a run is active.
void model_load_request(const ModelLoadFields& f, const QString& device, const QString& path, bool running);

// The report of a load: restores the button, shows `msg` and reports success or failure.
void model_load_report(const ModelLoadFields& f, bool ok, const QString& msg);

}  // namespace velm
