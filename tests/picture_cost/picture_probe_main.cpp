// Reads one picture file the way one of the program's readers does, in a process of its own, and
// says what it cost: the outcome, the heap at its peak (every library's allocations counted, see
// heap_meter.h), the largest single allocation asked for, the bytes zlib inflated and the time.
//   velm_picture_probe picture FILE   the image source's and the background's reader (read_picture)
//   velm_picture_probe photo FILE     the face engine's model photograph (decode_model_picture)
// One line on standard output:
//   outcome=accepted|refused size=WxH peak=BYTES largest=BYTES inflated=BYTES ms=MS why=TEXT
#include <dlfcn.h>
#include <zlib.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run_sources.h"
#include "components/face_engine/face_model.h"
#include "picture_cost/heap_meter.h"

namespace {
std::atomic<unsigned long long> g_inflated{0};
}

// Every inflate call of the process (libpng's among them) comes here first and is counted by
// the bytes it puts out.
extern "C" int inflate(z_streamp strm, int flush) {
  using Inflate = int (*)(z_streamp, int);
  static const Inflate real = reinterpret_cast<Inflate>(::dlsym(RTLD_NEXT, "inflate"));
  const uLong before = strm ? strm->total_out : 0;
  const int r = real(strm, flush);
  if (strm) g_inflated += strm->total_out - before;
  return r;
}

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "picture") != 0 && std::strcmp(argv[1], "photo") != 0)) {
    std::fprintf(stderr, "usage: velm_picture_probe picture|photo FILE\n");
    return 2;
  }
  const std::string reader = argv[1], path = argv[2];
  std::vector<std::uint8_t> bytes;
  if (reader == "photo") {
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  velm::heap_meter::reset();
  g_inflated = 0;
  const auto t0 = std::chrono::steady_clock::now();
  bool accepted = false;
  int w = 0, h = 0;
  std::string why;
  if (reader == "picture") {
    const velm::PictureRead r = velm::read_picture(QString::fromStdString(path));
    accepted = r.problem == velm::PictureProblem::none;
    w = r.image.cols;
    h = r.image.rows;
    why = std::to_string(static_cast<int>(r.problem));
  } else {
    try {
      const cv::Mat m = velm::faceeng::decode_model_picture(bytes, "photo.dfm");
      accepted = true;
      w = m.cols;
      h = m.rows;
    } catch (const std::runtime_error& e) {
      why = e.what();
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("outcome=%s size=%dx%d peak=%lld largest=%llu inflated=%llu ms=%.1f why=%s\n",
              accepted ? "accepted" : "refused", w, h,
              velm::heap_meter::counting() ? static_cast<long long>(velm::heap_meter::peak()) : -1LL,
              static_cast<unsigned long long>(velm::heap_meter::largest_request()), g_inflated.load(), ms, why.c_str());
  return 0;
}
