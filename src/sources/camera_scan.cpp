// The camera scan thread and its merge, and the camera list's refill on the GUI thread.
#include "sources/camera_scan.h"

#include <QComboBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVariant>
#include <algorithm>
#include <exception>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <vector>

#include "common/nested_hold.h"
#include "outside/lang.h"
#include "sources/camera_names.h"

namespace velm {

CameraScanSources default_camera_scan_sources(const QString& dev_root, const QString& sysfs_root) {
  CameraScanSources s;
  s.device_list = [dev_root] { return v4l2_camera_list(dev_root); };
  s.names = [sysfs_root] { return sysfs_camera_names(sysfs_root); };
  s.probe_indexes = [dev_root] { return v4l2_capture_indexes(dev_root); };
  s.probe = probe_camera_index;
  return s;
}

namespace {

// OpenCV's log level held at "silent" while any probe runs: a probe that finds nothing is an
// expected answer, not a warning for the terminal. The level in force before the first probe
// comes back after the last one.
class QuietOpenCvLog final {
 public:
  QuietOpenCvLog() {
    hold().take([] { saved() = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
  }
  ~QuietOpenCvLog() {
    hold().give_back([] { cv::utils::logging::setLogLevel(saved()); });
  }
  QuietOpenCvLog(const QuietOpenCvLog&) = delete;
  QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

 private:
  static NestedHold& hold() {
    static NestedHold h;
    return h;
  }
  static cv::utils::logging::LogLevel& saved() {
    static cv::utils::logging::LogLevel l = cv::utils::logging::LOG_LEVEL_WARNING;
    return l;
  }
};

}  // namespace

bool probe_camera_index(int index, int api) {
  if (index < 0) return false;
  const QuietOpenCvLog quiet;
  cv::VideoCapture cap;
  bool opened = false;
  try {
    opened = cap.open(index, api) && cap.isOpened();
  } catch (...) {
    opened = false;
  }
  try {
    cap.release();
  } catch (...) {
  }
  return opened;
}

const std::vector<int>& camera_probe_apis() {
  static const std::vector<int> apis{cv::CAP_V4L2, cv::CAP_ANY};
  return apis;
}

CameraEntryList merge_camera_scan(const CameraScanSources& sources, const std::atomic<bool>* stop) {
  std::map<int, QString> device_names;
  if (sources.device_list)
    for (const CameraEntry& e : sources.device_list()) device_names[e.index] = e.name;
  const std::map<int, QString> names = sources.names ? sources.names() : std::map<int, QString>{};

  std::set<int> found;
  for (const auto& kv : device_names) found.insert(kv.first);
  std::set<int> candidates;
  if (sources.probe_indexes)
    for (int i : sources.probe_indexes())
      if (i >= 0 && i < CAMERA_PROBE_COUNT) candidates.insert(i);
  for (int i : candidates) {
    if (found.count(i)) continue;
    for (int api : camera_probe_apis()) {
      if (stop && stop->load()) break;
      bool opened = false;
      try {
        opened = sources.probe && sources.probe(i, api);
      } catch (...) {
        opened = false;  // an attempt that raises counts as not opened
      }
      if (opened) {
        found.insert(i);
        break;
      }
    }
  }

  CameraEntryList result;
  for (int i : found) {
    QString name;
    auto d = device_names.find(i);
    if (d != device_names.end() && !d->second.isEmpty()) {
      name = d->second;
    } else {
      auto n = names.find(i);
      name = (n != names.end() && !n->second.isEmpty()) ? n->second : default_camera_name(i);
    }
    result.push_back(CameraEntry{i, name});
  }
  return result;
}

namespace {

// Workers whose objects still exist; touched from the GUI thread, guarded all the same.
std::mutex g_workers_mutex;
std::vector<CameraScanWorker*> g_workers;

}  // namespace

CameraScanWorker::CameraScanWorker() : CameraScanWorker(default_camera_scan_sources()) {}

CameraScanWorker::CameraScanWorker(CameraScanSources sources) : sources_(std::move(sources)) {
  std::lock_guard<std::mutex> lock(g_workers_mutex);
  g_workers.push_back(this);
}

CameraScanWorker::~CameraScanWorker() {
  {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    g_workers.erase(std::remove(g_workers.begin(), g_workers.end(), this), g_workers.end());
  }
  wait();  // a thread object must never go while its thread runs
}

void CameraScanWorker::run() {
  CameraEntryList result;
  try {
    result = merge_camera_scan(sources_, &stop_);
  } catch (...) {
    // The name sources never fail and probes count failures as "not opened"; whatever else
    // goes wrong, the scan still ends with its one delivery.
  }
  emit scan_done(result);
}

void apply_scan_result(QComboBox* cam_cb, QPushButton* scan_btn, const CameraEntryList& lst) {
  if (cam_cb) {
    const QVariant previous = cam_cb->currentIndex() >= 0 ? cam_cb->currentData() : QVariant();
    const QSignalBlocker block(cam_cb);
    cam_cb->clear();
    if (!lst.empty()) {
      for (const CameraEntry& e : lst)
        cam_cb->addItem(QStringLiteral("● ") + e.name, QVariant(e.index));
      int keep = 0;
      if (previous.isValid()) {
        for (int i = 0; i < cam_cb->count(); ++i) {
          if (cam_cb->itemData(i) == previous) {
            keep = i;
            break;
          }
        }
      }
      cam_cb->setCurrentIndex(keep);
    } else {
      cam_cb->addItem(t("src_no_camera"), QVariant(-1));
    }
  }
  if (scan_btn) {
    scan_btn->setEnabled(true);
    scan_btn->setText(tf("scan_devices_count", static_cast<int>(lst.size())));
  }
}

CameraScanWorker* start_camera_scan(QComboBox* cam_cb, QPushButton* scan_btn, CameraScanSlot* sc,
                                    CameraScanSources sources) {
  if (scan_btn) {
    scan_btn->setEnabled(false);
    scan_btn->setText(t("scan_scanning"));
  }
  auto* worker = new CameraScanWorker(std::move(sources));
  QPointer<QComboBox> cb(cam_cb);
  QPointer<QPushButton> btn(scan_btn);
  // The combo box is the receiver's context: the refill runs on the GUI thread, and not at all
  // once the panel is gone.
  QObject* context = cam_cb ? static_cast<QObject*>(cam_cb) : static_cast<QObject*>(scan_btn);
  if (context) {
    QObject::connect(worker, &CameraScanWorker::scan_done, context,
                     [cb, btn](const CameraEntryList& lst) { apply_scan_result(cb, btn, lst); });
  }
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  if (sc) *sc = worker;
  worker->start();
  return worker;
}

int running_camera_scans() {
  std::lock_guard<std::mutex> lock(g_workers_mutex);
  return static_cast<int>(std::count_if(g_workers.begin(), g_workers.end(),
                                        [](CameraScanWorker* w) { return w->isRunning(); }));
}

bool stop_camera_scans(unsigned long ms) {
  std::vector<QPointer<CameraScanWorker>> workers;
  {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    for (CameraScanWorker* w : g_workers) {
      w->request_stop();
      workers.emplace_back(w);
    }
  }
  QDeadlineTimer deadline(static_cast<qint64>(ms));
  bool all = true;
  for (const auto& w : workers)
    if (w && !w->wait(deadline)) all = false;
  return all;
}

}  // namespace velm
