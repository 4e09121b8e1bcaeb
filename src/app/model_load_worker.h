#pragma once
// Loads one face model into a face engine on a thread of its own and reports once through
// load_done. Created without a parent; whoever starts it connects finished() to deleteLater().
#include <QString>
#include <QThread>

#include "outside/face_engine.h"

namespace velm {

class ModelLoadWorker final : public QThread {
  Q_OBJECT
 public:
  // Keeps the engine (shared: dropping it elsewhere never frees it under the load) and the path.
  ModelLoadWorker(FacePipelinePtr pipeline, QString path);
  ~ModelLoadWorker() override;

  // Waits up to `ms` milliseconds for every loader still running in the process (at exit).
  // Returns true when none is left running.
  static bool wait_all(int ms);

  FacePipelinePtr _p;
  QString _path;

 signals:
  // ok: the model loaded; msg: the model information, else the failure text.
  void load_done(bool ok, QString msg);

 protected:
  void run() override;
};

}  // namespace velm
