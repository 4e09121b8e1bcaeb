// Refusing a picture too large: small real files (LZW TIFF, deflated PNG, progressive JPEG)
// of 108 megapixels, above the image source's 100 and the face model's 50. Each is read three
// ways, alternated in one process:
//   header   - the header reader alone (what both readers now do first);
//   decode   - the decoder first, the size checked after (what the model loader did with every
//              format but JPEG and PNG; cv::imdecode of the file's bytes);
//   readers  - the image source's read_picture and the model loader's decode_model_picture, as
//              they are now.
// Counters: the file's size, and the pixel memory OpenCV allocated in one round (pixel_mb).
#include <benchmark/benchmark.h>

#include <QString>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "app/run_sources.h"
#include "components/face_engine/face_model.h"
#include "components/picture_header/picture_header.h"
#include "support/picture_files.h"

namespace {

struct Sample {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

// A 12000 x 9000 picture of few colours, which every format squeezes into a small file.
const cv::Mat& big_picture() {
  static const cv::Mat m = [] {
    cv::Mat p(9000, 12000, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::circle(p, {6000, 4500}, 3000, cv::Scalar(200, 10, 10), -1);
    return p;
  }();
  return m;
}

const Sample& sample(const std::string& ext) {
  static std::map<std::string, Sample> all;
  auto it = all.find(ext);
  if (it != all.end()) return it->second;
  Sample s;
  s.path = "/tmp/velm_bench_picture_bound" + ext;
  std::vector<int> params;
  if (ext == ".jpg") params = {cv::IMWRITE_JPEG_PROGRESSIVE, 1};
  if (!cv::imwrite(s.path, big_picture(), params)) throw std::runtime_error("cannot write " + s.path);
  std::ifstream f(s.path, std::ios::binary);
  s.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return all.emplace(ext, std::move(s)).first->second;
}

enum Way { kHeader, kDecode, kReaders };

void BM_PictureBound(benchmark::State& state, const std::string& ext, Way way) {
  const Sample& s = sample(ext);
  std::size_t pixel_bytes = 0;
  for (auto _ : state) {
    velm::testing::MatBytes pixels;
    switch (way) {
      case kHeader:
        benchmark::DoNotOptimize(velm::picture::read_header(s.bytes.data(), s.bytes.size()).pixels());
        break;
      case kDecode: {
        const cv::Mat m = cv::imdecode(s.bytes, cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(m.total() > 50'000'000);
        break;
      }
      case kReaders:
        benchmark::DoNotOptimize(velm::read_picture(QString::fromStdString(s.path)).problem);
        try {
          velm::faceeng::decode_model_picture(s.bytes, "big.dfm");
        } catch (const std::runtime_error&) {
        }
        break;
    }
    pixel_bytes = pixels.total();
  }
  state.counters["file_kb"] = static_cast<double>(s.bytes.size()) / 1024.0;
  state.counters["pixel_mb"] = static_cast<double>(pixel_bytes) / (1 << 20);
}

void register_all() {
  for (const char* ext : {".tiff", ".png", ".jpg"}) {
    for (const auto& [name, way] : {std::pair{"header", kHeader}, std::pair{"decode", kDecode}, std::pair{"readers", kReaders}}) {
      benchmark::RegisterBenchmark((std::string("BM_PictureBound/") + (ext + 1) + "/" + name).c_str(), BM_PictureBound,
                                   std::string(ext), way)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(way == kDecode ? 2 : 20);
    }
  }
}

const bool registered = (register_all(), true);

}  // namespace
