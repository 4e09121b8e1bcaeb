/*
 * Runs one face-model load on a worker thread and reports its outcome once through load_done. All
 * live workers sit in one process-wide set guarded by one mutex, so wait_all can wait on each of
 * them at exit. Construction adds a worker to the set, and destruction removes it before waiting
 * for its thread.
 */
#include "app/model_load_worker.h"

#include <QDeadlineTimer>
#include <exception>
#include <mutex>
#include <set>

namespace velm {

namespace {
std::mutex& live_mutex() {
  static std::mutex m;
  return m;
}
std::set<ModelLoadWorker*>& live() {
  static std::set<ModelLoadWorker*> s;
  return s;
}
}  // namespace

ModelLoadWorker::ModelLoadWorker(FacePipelinePtr pipeline, QString path)
    : QThread(nullptr), _p(std::move(pipeline)), _path(std::move(path)) {
  std::lock_guard<std::mutex> lock(live_mutex());
  live().insert(this);
}

ModelLoadWorker::~ModelLoadWorker() {
  {
    std::lock_guard<std::mutex> lock(live_mutex());
    live().erase(this);
  }
  wait();  // a loader is released only after its thread ended
}

bool ModelLoadWorker::wait_all(int ms) {
  QDeadlineTimer deadline(ms);
  std::lock_guard<std::mutex> lock(live_mutex());
  bool all = true;
  // Every worker shares one deadline, so the whole wait stays within ms. Putting `&& all` after
  // the call means the remaining workers are still waited on after one has timed out.
  for (ModelLoadWorker* w : live()) all = w->wait(deadline) && all;
  return all;
}

void ModelLoadWorker::run() {
  bool ok = false;
  QString msg;
  try {
    if (!_p) throw std::runtime_error("no face engine");
    if (_p->load_dfm_model(_path)) {
      msg = _p->get_model_info();
      ok = true;
    } else {
      msg = QStringLiteral("加载失败");
    }
  } catch (const std::exception& e) {
    ok = false;
    msg = QString::fromUtf8(e.what());
  } catch (...) {
    ok = false;
    msg = QStringLiteral("unknown error");
  }
  emit load_done(ok, msg);
}

}  // namespace velm
