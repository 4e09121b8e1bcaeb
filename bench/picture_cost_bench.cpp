// What pictures cost the program's readers. An earlier commit's figures come from its own build of
// this program, run beside this one by bench/compare-old (the readers are not kept twice here).
//
// BM_CostlyPicture/<file>/<reader>: files whose header is honest but whose decoding, by a reader
//   that trusts the rest of the file, costs far more than their picture (made once in
//   /tmp/velm_bench_costly), read by the image source's reader ("picture") and the model loader's
//   ("photo"). Counters: the time (ms), the heap at its peak and the largest single allocation
//   (peak_mb, largest_mb: every library's allocations, see tests/picture_cost/heap_meter.h) and
//   whether the reader took the file (took: 1 or 0).
//
// BM_GenuinePicture/<file>/<reader>: pictures as phones and tools write them, with the same
//   counters: a 512 x 600 PNG with a 24 MB XMP chunk, a 7-page uncompressed A4 scan TIFF (174 MB),
//   a 12-megapixel JPEG with 9 MB of extended XMP before its frame header, 12-megapixel PNG and
//   WebP pictures turned by their Exif orientation, progressive JPEGs of scan scripts that send
//   fewer bits, and an RGB PAM.
//
// BM_StepThroughFolder: a real window runs an image folder of six 50-megapixel camera-like JPEGs
//   and Next is pressed every 250 ms until the last picture is shown. Counters: the longest event
//   of the window's thread (longest_ms, wall; longest_cpu_ms, its own CPU) and the time from the
//   first press until the last picture was shown (done_ms). Run it under Xvfb with
//   QT_QPA_PLATFORM=xcb for a real X11 window.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
#include <vector>

#include "app/run_sources.h"
#include "components/face_engine/face_model.h"
#include "picture_cost/heap_meter.h"
#include "sources/source_logic.h"
#include "sources/source_records.h"
#include "support/bench_window.h"
#include "support/costly_pictures.h"
#include "support/event_timing.h"
#include "support/picture_writers.h"
#include "support/tagged_pictures.h"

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

// A camera-like picture: a gradient with fine grain.
cv::Mat photo(int w, int h, int seed) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    m.row(y).setTo(cv::Scalar((y * 255 / m.rows + 40 * seed) % 256, (128 + 20 * seed) % 256, 255 - y * 255 / m.rows));
  cv::Mat grain(m.size(), CV_8UC3);
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(12));
  return m + grain;
}

Bytes encoded(const char* ext, const cv::Mat& m, const std::vector<int>& params = {}) {
  Bytes b;
  if (!cv::imencode(ext, m, b, params)) throw std::runtime_error(std::string("imencode ") + ext);
  return b;
}

// A progressive JPEG of `script` (cjpeg -scans), at quality 90.
Bytes scripted_jpeg(const cv::Mat& bgr, std::vector<jpeg_scan_info> script) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  velm::testing::JpegOptions o;
  o.quality = 90;
  o.scans = std::move(script);
  return velm::testing::jpeg_written(rgb, o);
}

Bytes file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A file made once (kept in kDir between runs); its bytes read when the model loader needs them.
const std::string& sample(const std::string& name) {
  static std::map<std::string, std::string> all;
  auto it = all.find(name);
  if (it != all.end()) return it->second;
  QDir().mkpath(QString::fromStdString(kDir));
  const std::string path = kDir + "/" + name;
  if (!QFile::exists(QString::fromStdString(path))) {
    using namespace velm::testing;
    using velm::testing::scan;
    Bytes b;
    if (name == "tile_16384_zstd.tif") b = tiff_with_one_tile(64, 64, 16384, 16368, 50000, zstd_of_zeros(16384u * 16368u));
    else if (name == "tile_8192_deflate.tif") b = tiff_with_deflated_tile(64, 64, 8192, 8192);
    else if (name == "scans_1000.jpg") b = jpeg_with_empty_scans(4000, 3000, 1000);
    else if (name == "scans_10000.jpg") b = jpeg_with_empty_scans(4000, 3000, 10000);
    else if (name == "zlib_1gib.png") b = png_with_long_zlib(16, 16, 1ull << 30);
    else if (name == "short_attribute.exr") b = exr_with_short_attribute(16, 16, 0x50000000);
    else if (name == "progressive_cut.jpg") b = jpeg_cut_after_scans(progressive_jpeg(4000, 3000), 2);
    else if (name == "xmp_24mb.png") b = png_with_chunk(encoded(".png", photo(512, 600, 1)), "iTXt", xmp_itxt(24u << 20));
    else if (name == "xmp_9mb.jpg") b = jpeg_with_xmp(encoded(".jpg", photo(4000, 3000, 2), {cv::IMWRITE_JPEG_QUALITY, 90}), 9u << 20);
    else if (name == "exif6.png") b = png_with_chunk(encoded(".png", photo(4000, 3000, 3)), "eXIf", exif_record(6, true));
    else if (name == "exif6.webp")
      b = webp_with_exif(encoded(".webp", photo(4000, 3000, 4), {cv::IMWRITE_WEBP_QUALITY, 90}), exif_record(6), 4000, 3000);
    else if (name == "script_no_ac_40_63.jpg")
      b = scripted_jpeg(photo(4000, 3000, 5), {scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 9, 0, 0), scan({0}, 10, 39, 0, 0),
                                               scan({1}, 1, 39, 0, 0), scan({2}, 1, 39, 0, 0)});
    else if (name == "script_al_1.jpg")
      b = scripted_jpeg(photo(4000, 3000, 6), {scan({0, 1, 2}, 0, 0, 0, 1), scan({0}, 1, 5, 0, 2), scan({2}, 1, 63, 0, 1),
                                               scan({1}, 1, 63, 0, 1), scan({0}, 6, 63, 0, 2), scan({0}, 1, 63, 2, 1)});
    else if (name == "rgb.pam") b = encoded(".pam", photo(4000, 3000, 7));
    else if (name == "pages_7_a4.tif") {
      // An A4 page scanned at 300 dpi, seven times over, uncompressed.
      std::vector<cv::Mat> pages;
      for (int i = 0; i < 7; ++i) pages.push_back(photo(2480, 3508, 10 + i));
      if (!cv::imwritemulti(path, pages, {cv::IMWRITE_TIFF_COMPRESSION, 1})) throw std::runtime_error("imwritemulti");
    } else {
      throw std::logic_error(name);
    }
    if (!b.empty()) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  return all.emplace(name, path).first->second;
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

void BM_Read(benchmark::State& state, const std::string& name, bool photo) {
  const std::string& path = sample(name);
  const QString qpath = QString::fromStdString(path);
  const Bytes bytes = photo ? file_bytes(path) : Bytes();
  auto read = [&] {
    if (!photo) return velm::read_picture(qpath).problem == velm::PictureProblem::none;
    try {
      return !velm::faceeng::decode_model_picture(bytes, "photo.dfm").empty();
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  Measured sum, most;
  for (auto _ : state) {
    const Measured m = measure(read);
    sum.seconds += m.seconds;
    most.peak = std::max(most.peak, m.peak);
    most.largest = std::max(most.largest, m.largest);
    sum.took = m.took;
  }
  const double k = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["file_kb"] = static_cast<double>(QFileInfo(qpath).size()) / 1024.0;
  state.counters["ms"] = 1e3 * sum.seconds / k;
  state.counters["peak_mb"] = most.peak / (1 << 20);
  state.counters["largest_mb"] = most.largest / (1 << 20);
  state.counters["took"] = sum.took ? 1 : 0;
}

// ---- stepping through a folder of large pictures --------------------------------------------

// Six 50-megapixel (8192 x 6144) camera-like JPEGs: a gradient with fine noise, quality 90.
const QString& big_folder() {
  static const QString dir = [] {
    const QString d = QString::fromStdString(kDir + "/folder_50mp");
    QDir().mkpath(d);
    for (int i = 0; i < 6; ++i) {
      const QString p = d + QString("/photo_%1.jpg").arg(i);
      if (!QFile::exists(p)) cv::imwrite(p.toStdString(), photo(8192, 6144, i), {cv::IMWRITE_JPEG_QUALITY, 90});
    }
    return d;
  }();
  return dir;
}

struct Stepping {
  double longest_ms = 0, longest_cpu_ms = 0, done_ms = 0;
};

// Runs the folder in a window and presses Next every 250 ms until the last picture is shown.
Stepping step_through(velm::Halvane& w) {
  const QString dir = big_folder();
  w._get_src = [dir] {
    velm::SourceChoice s;
    s.kind = QStringLiteral("image");
    s.value = dir;
    return s;
  };
  w._on_start();
  // Until the first picture is there.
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
  QObject::connect(&press, &QTimer::timeout, &w, [&w, last] {
    if (w._img_idx < last) w._on_next_img();
  });
  QElapsedTimer t;
  t.start();
  press.start(250);
  const int want_rows = 2160;  // every picture is fitted to 2880 x 2160
  while (t.elapsed() < 120000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (w._img_idx == last && w._img_frame.rows == want_rows && w._img_asking.isEmpty()) break;
  }
  r.done_ms = static_cast<double>(t.elapsed());
  press.stop();
  velm::bench::gui_event_hook = nullptr;
  w._on_stop();
  return r;
}

Stepping step_in_a_window() {
  velm::bench::BenchWindow bw;
  bw.w->show();
  bw.w->_timer->start();  // the frame tick runs, as in a real run
  return step_through(*bw.w);
}

void BM_StepThroughFolder(benchmark::State& state) {
  big_folder();
  // One window first, not counted: the process's first window pays once for what every later one
  // finds ready (the display's shared memory for large pictures, fonts, OpenCV's first calls).
  step_in_a_window();
  Stepping most, sum;
  for (auto _ : state) {
    const Stepping s = step_in_a_window();
    most.longest_ms = std::max(most.longest_ms, s.longest_ms);
    most.longest_cpu_ms = std::max(most.longest_cpu_ms, s.longest_cpu_ms);
    sum.done_ms += s.done_ms;
  }
  const double k = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["longest_ms"] = most.longest_ms;
  state.counters["longest_cpu_ms"] = most.longest_cpu_ms;
  state.counters["done_ms"] = sum.done_ms / k;
}

void register_all() {
  const char* costly[] = {"tile_16384_zstd.tif", "tile_8192_deflate.tif", "scans_1000.jpg",    "scans_10000.jpg",
                          "zlib_1gib.png",       "short_attribute.exr",   "progressive_cut.jpg"};
  for (const char* f : costly)
    for (const bool photo : {false, true}) {
      const std::string name = std::string("BM_CostlyPicture/") + f + (photo ? "/photo" : "/picture");
      benchmark::RegisterBenchmark(name.c_str(), BM_Read, std::string(f), photo)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(std::string(f) == "scans_10000.jpg" || std::string(f) == "tile_16384_zstd.tif" ? 2 : 4);
    }
  // The A4 scan is larger than any model file may be (64 MB): it is read as a picture only.
  const char* genuine[] = {"xmp_24mb.png",           "pages_7_a4.tif",  "xmp_9mb.jpg", "exif6.png", "exif6.webp",
                           "script_no_ac_40_63.jpg", "script_al_1.jpg", "rgb.pam"};
  for (const char* f : genuine)
    for (const bool photo : {false, true}) {
      if (photo && std::string(f) == "pages_7_a4.tif") continue;
      const std::string name = std::string("BM_GenuinePicture/") + f + (photo ? "/photo" : "/picture");
      benchmark::RegisterBenchmark(name.c_str(), BM_Read, std::string(f), photo)->Unit(benchmark::kMillisecond)->Iterations(4);
    }
  benchmark::RegisterBenchmark("BM_StepThroughFolder", BM_StepThroughFolder)->Unit(benchmark::kMillisecond)->Iterations(2);
}

const bool registered = (register_all(), true);

}  // namespace
