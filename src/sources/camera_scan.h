#pragma once
// The camera scan: a worker thread merges the V4L2 capture nodes, the sysfs names and a probe of
// capture indexes through OpenCV into one list of cameras, which it hands to the GUI thread with
// `scan_done`; the panel side refills the camera list from it.
#include <QPointer>
#include <QThread>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "common/camera_entry.h"

class QComboBox;
class QPushButton;

namespace velm {

// Capture indexes the scan may probe beside the listed devices: 0 .. CAMERA_PROBE_COUNT - 1.
constexpr int CAMERA_PROBE_COUNT = 64;

// What one scan asks. `probe_indexes()` gives the capture indexes worth probing (on Linux the
// capture nodes that exist); `probe(index, api)` opens a capture for (index, back-end), reports
// whether it was open and releases it; an exception counts as not opened.
struct CameraScanSources {
  std::function<CameraEntryList()> device_list;
  std::function<std::map<int, QString>()> names;
  std::function<std::vector<int>()> probe_indexes;
  std::function<bool(int index, int api)> probe;
};

// The real sources under a device root and a sysfs root: v4l2_camera_list(), sysfs_camera_names(),
// v4l2_capture_indexes() and probe_camera_index(). A machine without video nodes is scanned
// without a single open.
CameraScanSources default_camera_scan_sources(
    const QString& dev_root = QStringLiteral("/dev"),
    const QString& sysfs_root = QStringLiteral("/sys/class/video4linux"));

// Opens an OpenCV capture at (index, api), asks isOpened and releases it, with OpenCV's own log
// quiet meanwhile. A negative index is never opened (OpenCV would take it as "any camera").
bool probe_camera_index(int index, int api);

// The back-ends a probe tries, in order: V4L2, then OpenCV's own choice.
const std::vector<int>& camera_probe_apis();

// The scan's merge, in ascending index order: every listed device (never probed), then every
// index of probe_indexes() below CAMERA_PROBE_COUNT that a probe opened; each named by its device
// name when not empty, else its sysfs name when not empty, else "摄像头 " and the index. When
// `stop` becomes true the probing ends after the current attempt (shutdown).
CameraEntryList merge_camera_scan(const CameraScanSources& sources,
                                  const std::atomic<bool>* stop = nullptr);

class CameraScanWorker final : public QThread {
  Q_OBJECT
 public:
  CameraScanWorker();
  // A scan from other sources (tests).
  explicit CameraScanWorker(CameraScanSources sources);
  ~CameraScanWorker() override;

  // Ends the probing after the current attempt; the scan then delivers what it found so far.
  void request_stop() { stop_ = true; }

 signals:
  void scan_done(velm::CameraEntryList lst);

 protected:
  void run() override;

 private:
  CameraScanSources sources_;
  std::atomic<bool> stop_{false};
};

// The panel's one-slot holder of the most recently started scan; it empties itself when that
// worker is gone.
using CameraScanSlot = QPointer<CameraScanWorker>;

// Starts a scan for the panel (GUI thread): disables `scan_btn` with the text t("scan_scanning"),
// creates a parentless worker whose `scan_done` refills `cam_cb` through apply_scan_result, puts
// it into `*sc` and starts it. A worker deletes itself once its thread has finished, so a scan
// that a newer one replaced in the slot still runs to its end and delivers. Gives the worker.
CameraScanWorker* start_camera_scan(QComboBox* cam_cb, QPushButton* scan_btn, CameraScanSlot* sc,
                                    CameraScanSources sources = default_camera_scan_sources());

// Refills `cam_cb` from a finished scan (GUI thread), without emitting its change signals: one
// entry "● name" per camera with the index as item data, the previous selection kept when its
// index is still there (else the first entry), or the single entry t("src_no_camera") with item
// data -1. Then enables `scan_btn` with t("scan_devices_count") and the number of cameras.
void apply_scan_result(QComboBox* cam_cb, QPushButton* scan_btn, const CameraEntryList& lst);

// Scans whose threads are still running (GUI thread).
int running_camera_scans();
// Shutdown: asks every running scan to end after its current probe and waits up to `ms` for
// their threads. Gives true when none runs any more.
bool stop_camera_scans(unsigned long ms);

}  // namespace velm
