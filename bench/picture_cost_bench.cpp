// What pictures cost the program, the readers before this change and now run alternately in one
// process (the earlier readers are kept in support/old_picture_readers.cpp):
//
// BM_CostlyPicture/<file>/<reader>: files whose header is honest but whose decoding costs far more
//   than their picture (made once in /tmp/velm_bench_costly), read by the image source's reader
//   ("picture") and the model loader's ("photo"). Counters: the time (old_ms, new_ms), the heap at
//   its peak and the largest single allocation (old/new_peak_mb, old/new_largest_mb: every
//   library's allocations, see tests/picture_cost/heap_meter.h) and whether each took the file
//   (old_took, new_took: 1 or 0).
//
// BM_StepThroughFolder: a real window runs an image folder of six 50-megapixel camera-like JPEGs
//   and Next is pressed every 250 ms until the last picture is shown; the earlier window read each
//   picture in the Next handler itself (emulated with the earlier reader). Counters: the longest
//   event of the window's thread (old/new_longest_ms, wall; old/new_longest_cpu_ms, its own CPU)
//   and the time from the first press until the last picture was shown (old/new_done_ms). Run it
//   under Xvfb with QT_QPA_PLATFORM=xcb for a real X11 window.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "app/run_sources.h"
#include "components/face_engine/face_model.h"
#include "picture_cost/heap_meter.h"
#include "sources/source_logic.h"
#include "sources/source_records.h"
#include "support/bench_window.h"
#include "support/costly_pictures.h"
#include "support/event_timing.h"
#include "support/old_picture_readers.h"

namespace {

using velm::testing::Bytes;
const std::string kDir = "/tmp/velm_bench_costly";

// A zstd frame of `n` zero bytes, compressed a megabyte at a time.
Bytes zstd_of_zeros(std::size_t n) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  const std::vector<char> zeros(1 << 20, 0);
  std::vector<char> buf(ZSTD_CStreamOutSize());
  Bytes out;
  for (std::size_t left = n; left > 0;) {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    ZSTD_inBuffer in{zeros.data(), take, 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (bool done = false; !done;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const std::size_t rest = ZSTD_compressStream2(c, &o, &in, mode);
      if (ZSTD_isError(rest)) throw std::runtime_error(ZSTD_getErrorName(rest));
      out.insert(out.end(), buf.data(), buf.data() + o.pos);
      done = mode == ZSTD_e_end ? rest == 0 : in.pos == in.size;
    }
  }
  ZSTD_freeCCtx(c);
  return out;
}

struct Sample {
  std::string path;
  Bytes bytes;
};

const Sample& sample(const std::string& name) {
  static std::map<std::string, Sample> all;
  auto it = all.find(name);
  if (it != all.end()) return it->second;
  Bytes b;
  if (name == "tile_16384_zstd.tif") b = velm::testing::tiff_with_one_tile(64, 64, 16384, 16368, 50000, zstd_of_zeros(16384u * 16368u));
  else if (name == "tile_8192_deflate.tif") b = velm::testing::tiff_with_deflated_tile(64, 64, 8192, 8192);
  else if (name == "scans_1000.jpg") b = velm::testing::jpeg_with_empty_scans(4000, 3000, 1000);
  else if (name == "scans_10000.jpg") b = velm::testing::jpeg_with_empty_scans(4000, 3000, 10000);
  else if (name == "zlib_1gib.png") b = velm::testing::png_with_long_zlib(16, 16, 1ull << 30);
  else if (name == "short_attribute.exr") b = velm::testing::exr_with_short_attribute(16, 16, 0x50000000);
  else if (name == "progressive_cut.jpg") b = velm::testing::jpeg_cut_after_scans(velm::testing::progressive_jpeg(4000, 3000), 2);
  else throw std::logic_error(name);
  QDir().mkpath(QString::fromStdString(kDir));
  Sample s;
  s.path = kDir + "/" + name;
  std::ofstream(s.path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  s.bytes = std::move(b);
  return all.emplace(name, std::move(s)).first->second;
}

// One read: its seconds, peak heap and largest allocation; whether the reader took the file.
struct Measured {
  double seconds = 0, peak = 0, largest = 0;
  bool took = false;
};

Measured measure(const std::function<bool()>& read) {
  velm::heap_meter::reset();
  Measured m;
  const auto t0 = std::chrono::steady_clock::now();
  m.took = read();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak = static_cast<double>(velm::heap_meter::peak());
  m.largest = static_cast<double>(velm::heap_meter::largest_request());
  return m;
}

void BM_CostlyPicture(benchmark::State& state, const std::string& name, bool photo) {
  const Sample& s = sample(name);
  const QString path = QString::fromStdString(s.path);
  auto old_read = [&] {
    return photo ? !velm::bench::old_decode_model_picture(s.bytes).empty() : !velm::bench::old_read_picture(path).empty();
  };
  auto new_read = [&] {
    if (!photo) return velm::read_picture(path).problem == velm::PictureProblem::none;
    try {
      return !velm::faceeng::decode_model_picture(s.bytes, "photo.dfm").empty();
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  Measured old_sum, new_sum, old_max, new_max;
  bool old_first = true;
  for (auto _ : state) {
    Measured o, n;
    if (old_first) {
      o = measure(old_read);
      n = measure(new_read);
    } else {
      n = measure(new_read);
      o = measure(old_read);
    }
    old_first = !old_first;
    old_sum.seconds += o.seconds, new_sum.seconds += n.seconds;
    old_max.peak = std::max(old_max.peak, o.peak), new_max.peak = std::max(new_max.peak, n.peak);
    old_max.largest = std::max(old_max.largest, o.largest), new_max.largest = std::max(new_max.largest, n.largest);
    old_sum.took = o.took, new_sum.took = n.took;
  }
  const double k = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["file_kb"] = static_cast<double>(s.bytes.size()) / 1024.0;
  state.counters["old_ms"] = 1e3 * old_sum.seconds / k;
  state.counters["new_ms"] = 1e3 * new_sum.seconds / k;
  state.counters["old_peak_mb"] = old_max.peak / (1 << 20);
  state.counters["new_peak_mb"] = new_max.peak / (1 << 20);
  state.counters["old_largest_mb"] = old_max.largest / (1 << 20);
  state.counters["new_largest_mb"] = new_max.largest / (1 << 20);
  state.counters["old_took"] = old_sum.took ? 1 : 0;
  state.counters["new_took"] = new_sum.took ? 1 : 0;
}

// ---- stepping through a folder of large pictures --------------------------------------------

// Six 50-megapixel (8192 x 6144) camera-like JPEGs: a gradient with fine noise, quality 90.
const QString& big_folder() {
  static const QString dir = [] {
    const QString d = QString::fromStdString(kDir + "/folder_50mp");
    QDir().mkpath(d);
    for (int i = 0; i < 6; ++i) {
      const QString p = d + QString("/photo_%1.jpg").arg(i);
      if (QFile::exists(p)) continue;
      cv::Mat m(6144, 8192, CV_8UC3);
      for (int y = 0; y < m.rows; ++y)
        m.row(y).setTo(cv::Scalar((y * 255 / m.rows + 40 * i) % 256, (128 + 20 * i) % 256, 255 - y * 255 / m.rows));
      cv::Mat grain(m.size(), CV_8UC3);
      cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(12));
      m += grain;
      cv::imwrite(p.toStdString(), m, {cv::IMWRITE_JPEG_QUALITY, 90});
    }
    return d;
  }();
  return dir;
}

struct Stepping {
  double longest_ms = 0, longest_cpu_ms = 0, done_ms = 0;
};

// Runs the folder in a window and presses Next every 250 ms until the last picture is shown.
// `old_way`: the press reads the picture itself, as the earlier window's handler did.
Stepping step_through(velm::Halvane& w, bool old_way) {
  const QString dir = big_folder();
  w._get_src = [dir] {
    velm::SourceChoice s;
    s.kind = QStringLiteral("image");
    s.value = dir;
    return s;
  };
  w._on_start();
  // Until the first picture is there (the earlier window read it in the start itself).
  if (old_way) w._img_frame = velm::bench::old_read_picture(w._img_list.value(0));
  QElapsedTimer wait;
  wait.start();
  while (w._img_frame.empty() && wait.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const int last = w._img_list.size() - 1;
  Stepping r;
  velm::bench::gui_event_hook = [&r](double wall, double cpu, int, const char*) {
    r.longest_ms = std::max(r.longest_ms, wall);
    r.longest_cpu_ms = std::max(r.longest_cpu_ms, cpu);
  };
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, &w, [&w, old_way, last] {
    if (w._img_idx >= last) return;
    if (!old_way) {
      w._on_next_img();
      return;
    }
    w._img_idx = velm::step_image_index(w._img_idx, w._img_list.size(), +1);
    w._img_frame = velm::bench::old_read_picture(w._img_list.at(w._img_idx));
  });
  QElapsedTimer t;
  t.start();
  press.start(250);
  const int want_rows = 2160;  // every picture is fitted to 2880 x 2160
  while (t.elapsed() < 120000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (w._img_idx == last && w._img_frame.rows == want_rows && (old_way || w._img_asking.isEmpty())) break;
  }
  r.done_ms = static_cast<double>(t.elapsed());
  press.stop();
  velm::bench::gui_event_hook = nullptr;
  w._on_stop();
  return r;
}

void BM_StepThroughFolder(benchmark::State& state) {
  big_folder();
  Stepping old_max, new_max, old_sum, new_sum;
  bool old_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool old_way = (k == 0) == old_first;
      velm::bench::BenchWindow bw;
      bw.w->show();
      bw.w->_timer->start();  // the frame tick runs, as in a real run
      const Stepping s = step_through(*bw.w, old_way);
      Stepping& mx = old_way ? old_max : new_max;
      Stepping& sum = old_way ? old_sum : new_sum;
      mx.longest_ms = std::max(mx.longest_ms, s.longest_ms);
      mx.longest_cpu_ms = std::max(mx.longest_cpu_ms, s.longest_cpu_ms);
      sum.done_ms += s.done_ms;
    }
    old_first = !old_first;
  }
  const double k = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["old_longest_ms"] = old_max.longest_ms;
  state.counters["new_longest_ms"] = new_max.longest_ms;
  state.counters["old_longest_cpu_ms"] = old_max.longest_cpu_ms;
  state.counters["new_longest_cpu_ms"] = new_max.longest_cpu_ms;
  state.counters["old_done_ms"] = old_sum.done_ms / k;
  state.counters["new_done_ms"] = new_sum.done_ms / k;
}

void register_all() {
  const char* files[] = {"tile_16384_zstd.tif", "tile_8192_deflate.tif", "scans_1000.jpg",    "scans_10000.jpg",
                         "zlib_1gib.png",       "short_attribute.exr",   "progressive_cut.jpg"};
  for (const char* f : files)
    for (const bool photo : {false, true}) {
      const std::string name = std::string("BM_CostlyPicture/") + f + (photo ? "/photo" : "/picture");
      benchmark::RegisterBenchmark(name.c_str(), BM_CostlyPicture, std::string(f), photo)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(std::string(f) == "scans_10000.jpg" || std::string(f) == "tile_16384_zstd.tif" ? 2 : 4);
    }
  benchmark::RegisterBenchmark("BM_StepThroughFolder", BM_StepThroughFolder)->Unit(benchmark::kMillisecond)->Iterations(2);
}

const bool registered = (register_all(), true);

}  // namespace
