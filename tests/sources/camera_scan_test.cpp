/*
 * Tests the camera scan, which merges a device list, sysfs names and OpenCV probes. It is tested
 * as a pure function over injected CameraScanSources and as a background worker that refills a
 * combo box and a scan button. MergeTable and the device-tree test drive merge_camera_scan with
 * lambdas that record every probe call. The widget tests fill a Panel, run apply_scan_result or
 * start_camera_scan, and check the items, the selection, the button text and the signals. Worker
 * tests hold the device_list source at a Gate, so each test decides when each scan ends.
 * CameraScanSlot holds the latest worker and turns null once that worker has deleted itself.
 */
#include "sources/camera_scan.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QPushButton>
#include <QSignalSpy>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <mutex>
#include <opencv2/videoio.hpp>
#include <set>
#include <thread>

#include "outside/lang.h"
#include "sources/camera_names.h"
#include "support/env.h"

namespace velm {
namespace {

// Formats a list as "index=name" pairs, e.g. "0=Cam A, 2=Sysfs Two", for failure messages only.
QString list_text(const CameraEntryList& l) {
  QStringList parts;
  for (const auto& e : l) parts << QString::number(e.index) + "=" + e.name;
  return parts.join(", ");
}

TEST(CameraScan, MergeTable) {
  using Key = std::pair<int, int>;
  const int V = cv::CAP_V4L2, A = cv::CAP_ANY;
  struct Case {
    const char* what;
    CameraEntryList devices;
    std::vector<int> nodes;  // capture indexes worth probing
    // Sysfs names by node number.
    std::map<int, QString> names;
    // (index, back-end) pairs whose probe opens the camera.
    std::set<Key> opens;
    // (index, back-end) pairs whose probe throws.
    std::set<Key> throws;
    CameraEntryList want;
  };
  // The rows fix the merge rules. A listed device stays even when no probe opens it, and an index
  // that opens is added. An added index, or a listed device with an empty name, takes its sysfs
  // name, then the default "摄像头 N" if that is missing or empty. Results are sorted by index.
  // Indexes at or past CAMERA_PROBE_COUNT are never probed, but listed devices there still appear.
  const std::vector<Case> cases{
      {"two devices and a third that only the fallback back-end opens, named by sysfs",
       {{0, "Cam A"}, {1, "Cam B"}}, {0, 1, 2}, {{2, "Sysfs Two"}}, {{2, A}}, {},
       {{0, "Cam A"}, {1, "Cam B"}, {2, "Sysfs Two"}}},
      {"the same without a sysfs name", {{0, "Cam A"}, {1, "Cam B"}}, {2, 1, 0}, {}, {{2, A}}, {},
       {{0, "Cam A"}, {1, "Cam B"}, {2, "摄像头 2"}}},
      {"a listed device that no probe opens is listed all the same", {{0, "Busy"}}, {0}, {}, {},
       {}, {{0, "Busy"}}},
      {"nothing at all", {}, {}, {{1, "stale name"}}, {}, {}, {}},
      {"no device list: probed indexes take sysfs names by number", {}, {0, 3, 5, 6},
       {{0, "N0"}, {3, "N3"}, {4, "unused"}}, {{0, V}, {3, V}, {5, A}}, {},
       {{0, "N0"}, {3, "N3"}, {5, "摄像头 5"}}},
      {"an index that is no node is never probed, whatever it would give", {}, {1},
       {}, {{0, V}, {1, V}}, {}, {{1, "摄像头 1"}}},
      {"an empty device name falls back to sysfs, then to the default", {{0, ""}, {1, ""}},
       {0, 1}, {{0, "S0"}, {1, ""}}, {}, {}, {{0, "S0"}, {1, "摄像头 1"}}},
      {"device indexes past the probe range are listed, and sorted in; nodes past it are not probed",
       {{70, "Far"}}, {1, 70, 80}, {}, {{1, V}, {80, V}}, {}, {{1, "摄像头 1"}, {70, "Far"}}},
      {"a probe that raises counts as not opened and the next back-end is tried", {}, {4}, {},
       {{4, A}}, {{4, V}}, {{4, "摄像头 4"}}},
      {"a probe that raises on every back-end finds nothing", {}, {6}, {}, {}, {{6, V}, {6, A}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<Key> calls;
    CameraScanSources s;
    s.device_list = [&] { return c.devices; };
    s.names = [&] { return c.names; };
    s.probe_indexes = [&] { return c.nodes; };
    // The call is recorded before the probe decides or throws, so attempts that raise are counted
    // in the call order too.
    s.probe = [&](int i, int api) {
      calls.emplace_back(i, api);
      if (c.throws.count({i, api})) throw std::runtime_error("driver fault");
      return c.opens.count({i, api}) > 0;
    };
    const CameraEntryList got = merge_camera_scan(s);
    EXPECT_EQ(got, c.want) << c.what << ": got " << list_text(got).toStdString();

    // Only the given indexes below 64 that are not listed devices are probed, in ascending
    // order, V4L2 first, the fallback only when V4L2 did not open it.
    std::set<int> device_idx;
    // Listed indexes are never probed, so the expected call sequence skips them.
    for (const auto& d : c.devices) device_idx.insert(d.index);
    const std::set<int> nodes(c.nodes.begin(), c.nodes.end());
    std::vector<Key> want_calls;
    // A std::set iterates in ascending order without duplicates. So nodes {2, 1, 0} with devices 0
    // and 1 expect only (2, V4L2) and then (2, CAP_ANY).
    for (int i : nodes) {
      if (device_idx.count(i) || i >= CAMERA_PROBE_COUNT) continue;
      want_calls.emplace_back(i, V);
      if (!c.opens.count({i, V})) want_calls.emplace_back(i, A);
    }
    EXPECT_EQ(calls, want_calls) << c.what;
  }
}

// The real sources over a fake device tree: only the nodes that exist are asked, only capture
// nodes are worth a probe, and an index without a node is never opened.
TEST(CameraScan, ProbesOnlyCaptureNodesOfTheDeviceTree) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  QDir(root.path()).mkpath("dev");
  QDir(root.path()).mkpath("sys/video2");
  const QString dev = root.filePath("dev");
  // "vbi0" and "video01" are not plain video names, so the query must see only video0, video2,
  // video3 and video5.
  for (const char* n : {"video0", "video2", "video3", "video5", "vbi0", "video01"}) {
    QFile f(QDir(dev).filePath(n));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  {
    QFile name(root.filePath("sys/video2/name"));
    ASSERT_TRUE(name.open(QIODevice::WriteOnly));
    name.write("Sysfs Cam\n");
  }
  // video0 and video2 capture, video3 is a metadata node, video5 cannot be asked.
  QStringList asked;
  const V4l2QueryFn query = [&](const QString& path, QString* error) -> std::optional<V4l2Caps> {
    const QString n = QFileInfo(path).fileName();
    asked << n;
    V4l2Caps c;
    if (n == "video0" || n == "video2") c.capabilities = V4L2_CAP_VIDEO_CAPTURE;
    else if (n == "video3") c.capabilities = V4L2_CAP_META_CAPTURE;
    else {
      *error = "Permission denied";
      return std::nullopt;
    }
    return c;
  };
  // Only nodes whose answer includes video capture count. video3 (metadata) and video5 (failed
  // query) drop out.
  EXPECT_EQ(v4l2_capture_indexes(dev, query), (std::vector<int>{0, 2}));
  EXPECT_EQ(asked, (QStringList{"video0", "video2", "video3", "video5"}));

  // The scan with the tree's sources, but a device list that missed every camera: the probes
  // reach exactly the capture nodes.
  CameraScanSources s = default_camera_scan_sources(dev, root.filePath("sys"));
  s.device_list = [] { return CameraEntryList{}; };
  // The fake query replaces the default one, which would query the plain files for real and find
  // nothing.
  s.probe_indexes = [&] { return v4l2_capture_indexes(dev, query); };
  std::set<int> probed;
  s.probe = [&](int i, int) {
    probed.insert(i);
    // Only index 2 opens, so the result is index 2 with the name read from sys/video2/name, its
    // newline trimmed.
    return i == 2;
  };
  EXPECT_EQ(merge_camera_scan(s), (CameraEntryList{{2, "Sysfs Cam"}}));
  EXPECT_EQ(probed, (std::set<int>{0, 2}));

  // The real probe list of the tree: the files are no devices, so nothing is worth a probe and
  // the whole scan opens nothing.
  const CameraScanSources real = default_camera_scan_sources(dev, root.filePath("sys"));
  // With the default query the plain files are no devices, so there is nothing to probe. An empty
  // or missing directory gives the same.
  EXPECT_TRUE(real.probe_indexes().empty());
  QDir(root.path()).mkpath("empty");
  EXPECT_TRUE(default_camera_scan_sources(root.filePath("empty")).probe_indexes().empty());
  EXPECT_TRUE(default_camera_scan_sources(root.filePath("missing")).probe_indexes().empty());
}

// A negative index must come back unopened on either back-end.
TEST(CameraScan, NegativeIndexIsNeverOpened) {
  EXPECT_FALSE(probe_camera_index(-1, cv::CAP_ANY));
  EXPECT_FALSE(probe_camera_index(-1, cv::CAP_V4L2));
}

// The two widgets the scan writes into. The button starts with the translated scan label.
struct Panel {
  std::unique_ptr<QComboBox> cam_cb = std::make_unique<QComboBox>();
  std::unique_ptr<QPushButton> scan_btn = std::make_unique<QPushButton>(t("src_scan_btn"));
};

// The selection follows the item data, the camera index: if the chosen index is still found it
// stays chosen, otherwise the first result is chosen. Hint and no-camera entries carry -1 and
// never match. An empty result leaves one no-camera entry with data -1.
TEST(CameraScan, RefillKeepsSelectionAndSignalsNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<QString, int>> before;  // empty: the list had no entry
    int before_current;
    CameraEntryList result;
    int want_current_data;
  };
  const std::vector<Case> cases{
      {"the chosen camera is still there", {{"● a", 0}, {"● b", 1}}, 1,
       {{0, "a"}, {1, "b"}, {2, "c"}}, 1},
      {"the chosen camera has gone", {{"● a", 0}, {"● e", 5}}, 1, {{0, "a"}, {2, "c"}}, 0},
      {"the hint entry was current", {{t("src_scan_hint"), -1}}, 0, {{3, "x"}, {4, "y"}}, 3},
      {"the no-camera entry was current", {{t("src_no_camera"), -1}}, 0, {{2, "x"}}, 2},
      {"the list was empty", {}, -1, {{1, "x"}, {2, "y"}}, 1},
      {"nothing found", {{"● a", 0}}, 0, {}, -1},
  };
  for (const Case& c : cases) {
    Panel p;
    for (const auto& [text, data] : c.before) p.cam_cb->addItem(text, data);
    p.cam_cb->setCurrentIndex(c.before_current);
    // Disabled first, so the final check shows that the refill enables the button again.
    p.scan_btn->setEnabled(false);
    // The spies attach after setup, so they count only what the refill emits, and none is
    // expected.
    QSignalSpy by_index(p.cam_cb.get(), QOverload<int>::of(&QComboBox::currentIndexChanged));
    QSignalSpy by_text(p.cam_cb.get(), &QComboBox::currentTextChanged);

    apply_scan_result(p.cam_cb.get(), p.scan_btn.get(), c.result);

    EXPECT_EQ(by_index.count(), 0) << c.what;
    EXPECT_EQ(by_text.count(), 0) << c.what;
    EXPECT_EQ(p.cam_cb->currentData().toInt(), c.want_current_data) << c.what;
    if (c.result.empty()) {
      ASSERT_EQ(p.cam_cb->count(), 1) << c.what;
      EXPECT_EQ(p.cam_cb->itemText(0), t("src_no_camera"));
      EXPECT_EQ(p.cam_cb->itemData(0).toInt(), -1);
    } else {
      ASSERT_EQ(p.cam_cb->count(), static_cast<int>(c.result.size())) << c.what;
      for (int i = 0; i < p.cam_cb->count(); ++i) {
        EXPECT_EQ(p.cam_cb->itemText(i), "● " + c.result[static_cast<size_t>(i)].name);
        EXPECT_EQ(p.cam_cb->itemData(i).toInt(), c.result[static_cast<size_t>(i)].index);
      }
    }
    EXPECT_TRUE(p.scan_btn->isEnabled()) << c.what;
    // The button shows the number found, e.g. "scan_devices_count" with 3 for three cameras, or 0
    // when nothing was found.
    EXPECT_EQ(p.scan_btn->text(), tf("scan_devices_count", static_cast<int>(c.result.size())));
  }
}

// Sources that wait until released, then give a fixed list and probe nothing open.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // open is set under the lock before the notify, so a waiter that checks it cannot miss the
  // release.
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
  // The predicate form blocks until open is true and also covers spurious wakeups.
  void pass() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return open; });
  }
};

// The lambda holds its own shared_ptr to the Gate, so the gate outlives the test's handle as long
// as the worker runs.
CameraScanSources gated_sources(std::shared_ptr<Gate> gate, CameraEntryList devices) {
  CameraScanSources s;
  s.device_list = [gate, devices] {
    gate->pass();
    return devices;
  };
  s.names = [] { return std::map<int, QString>{}; };
  s.probe = [](int, int) { return false; };
  return s;
}

// start_camera_scan must put the worker in the slot, disable the button and show the scanning text
// at once. The combo must stay unchanged while the gate is closed, and be refilled once the gate
// opens.
TEST(CameraScan, ButtonShowsScanningUntilTheResultArrives) {
  Panel p;
  p.cam_cb->addItem(t("src_scan_hint"), -1);
  CameraScanSlot sc;
  auto gate = std::make_shared<Gate>();
  CameraScanWorker* w =
      start_camera_scan(p.cam_cb.get(), p.scan_btn.get(), &sc, gated_sources(gate, {{0, "Cam"}}));
  EXPECT_EQ(sc.data(), w);
  EXPECT_FALSE(p.scan_btn->isEnabled());
  EXPECT_EQ(p.scan_btn->text(), t("scan_scanning"));
  testing::pump_events(50);
  EXPECT_EQ(p.cam_cb->itemText(0), t("src_scan_hint"));  // untouched while the scan runs
  gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return sc.isNull(); }));  // the worker deleted itself
  EXPECT_TRUE(p.scan_btn->isEnabled());
  EXPECT_EQ(p.cam_cb->itemText(0), "● Cam");
  EXPECT_EQ(p.cam_cb->currentData().toInt(), 0);
}

// The second scan replaces the first in the slot, but the first keeps running. Each delivers when
// it ends, so the slow scan's single "Slow" entry overwrites the fast scan's two entries.
TEST(CameraScan, OverlappingScansBothDeliverInTheOrderTheyEnd) {
  Panel p;
  CameraScanSlot sc;
  auto slow_gate = std::make_shared<Gate>();
  auto fast_gate = std::make_shared<Gate>();
  QPointer<CameraScanWorker> first = start_camera_scan(
      p.cam_cb.get(), p.scan_btn.get(), &sc, gated_sources(slow_gate, {{7, "Slow"}}));
  QPointer<CameraScanWorker> second = start_camera_scan(
      p.cam_cb.get(), p.scan_btn.get(), &sc, gated_sources(fast_gate, {{1, "Fast"}, {2, "Too"}}));
  EXPECT_EQ(sc.data(), second.data());

  std::atomic<int> deliveries{0};
  // Connecting after both starts is enough, because neither can deliver while its gate is closed.
  for (auto* w : {first.data(), second.data()})
    QObject::connect(w, &CameraScanWorker::scan_done, [&](const CameraEntryList&) { ++deliveries; });

  fast_gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return second.isNull(); }));
  EXPECT_EQ(p.cam_cb->count(), 2);
  EXPECT_EQ(p.scan_btn->text(), tf("scan_devices_count", 2));
  EXPECT_FALSE(first.isNull());  // the replaced scan still runs
  // Counts workers still alive, here only the replaced first scan.
  EXPECT_EQ(running_camera_scans(), 1);

  slow_gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return first.isNull(); }));
  EXPECT_EQ(deliveries.load(), 2);
  ASSERT_EQ(p.cam_cb->count(), 1);
  EXPECT_EQ(p.cam_cb->itemText(0), "● Slow");
  EXPECT_TRUE(p.scan_btn->isEnabled());
  EXPECT_EQ(p.scan_btn->text(), tf("scan_devices_count", 1));
  // The slot held the second worker, which deleted itself, so it reads null even after the first
  // one delivers.
  EXPECT_TRUE(sc.isNull());
}

// The widgets are destroyed while the worker waits at the gate. Once released, the worker must
// still end and delete itself.
TEST(CameraScan, PanelGoneBeforeTheScanEnds) {
  CameraScanSlot sc;
  auto gate = std::make_shared<Gate>();
  QPointer<CameraScanWorker> w;
  {
    Panel p;
    w = start_camera_scan(p.cam_cb.get(), p.scan_btn.get(), &sc, gated_sources(gate, {{0, "C"}}));
  }
  gate->release();
  ASSERT_TRUE(testing::wait_until([&] { return w.isNull(); }));
}

// Every probe returns false after 20 ms and index 3 is listed. A full scan would therefore make 2
// × (CAMERA_PROBE_COUNT − 1) calls, two back-ends per unlisted index. The bound below shows that
// the stop cut the scan short.
TEST(CameraScan, ShutdownEndsRunningScansSoon) {
  Panel p;
  CameraScanSlot sc;
  std::atomic<int> probes{0};
  CameraScanSources s;
  s.device_list = [] { return CameraEntryList{{3, "Listed"}}; };
  s.names = [] { return std::map<int, QString>{}; };
  s.probe_indexes = [] {
    std::vector<int> all(CAMERA_PROBE_COUNT);
    for (int i = 0; i < CAMERA_PROBE_COUNT; ++i) all[static_cast<size_t>(i)] = i;
    return all;
  };
  s.probe = [&](int, int) {
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow driver
    return false;
  };
  QPointer<CameraScanWorker> w = start_camera_scan(p.cam_cb.get(), p.scan_btn.get(), &sc, s);
  ASSERT_TRUE(testing::wait_until([&] { return probes.load() > 0; }));
  // It must report success within the event wait and leave no scan running.
  EXPECT_TRUE(stop_camera_scans(testing::kEventWaitMs));
  EXPECT_EQ(running_camera_scans(), 0);
  EXPECT_LT(probes.load(), 2 * CAMERA_PROBE_COUNT - 2);
  // It still delivers what it found before it was stopped.
  ASSERT_TRUE(testing::wait_until([&] { return w.isNull(); }));
  EXPECT_EQ(p.cam_cb->itemText(0), "● Listed");
  // With nothing running, a stop must succeed even with a 10 ms limit.
  EXPECT_TRUE(stop_camera_scans(10));
}

// QDir::System is needed so device nodes, which are not regular files, show up in the listing.
bool machine_has_video_nodes() {
  return !QDir("/dev").entryList({"video*"}, QDir::System | QDir::AllEntries).isEmpty();
}

// The real scan: V4L2 nodes, sysfs names and OpenCV probes on this machine.
TEST(CameraScan, RealScanWithoutCameras) {
  // The expected outcome is an empty list, which only holds on a machine without video nodes.
  if (machine_has_video_nodes()) GTEST_SKIP() << "this machine has video nodes";
  // No node, no probe: the scan ends without opening anything.
  EXPECT_TRUE(default_camera_scan_sources().probe_indexes().empty());
  Panel p;
  p.cam_cb->addItem(t("src_scan_hint"), -1);
  CameraScanSlot sc;
  testing::ConsoleCapture console;
  // No sources are passed, so the real default sources are used.
  QPointer<CameraScanWorker> w = start_camera_scan(p.cam_cb.get(), p.scan_btn.get(), &sc);
  ASSERT_TRUE(testing::wait_until([&] { return w.isNull(); }));
  ASSERT_EQ(p.cam_cb->count(), 1);
  EXPECT_EQ(p.cam_cb->itemText(0), t("src_no_camera"));
  EXPECT_EQ(p.cam_cb->itemData(0).toInt(), -1);
  EXPECT_EQ(p.scan_btn->text(), tf("scan_devices_count", 0));
  // A scan that finds nothing must print nothing.
  EXPECT_TRUE(console.lines().isEmpty()) << console.lines().join("\n").toStdString();
}

}  // namespace
}  // namespace velm
