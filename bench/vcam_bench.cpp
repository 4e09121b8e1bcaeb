// The virtual camera's per-frame cost: BGR to YUYV, and conversion plus write into a node
// stood in for by /dev/null.
#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <linux/videodev2.h>
#include <opencv2/core.hpp>

#include "components/vcam/bgr_to_yuyv.h"
#include "components/vcam/v4l2loopback_output.h"

namespace {

using namespace velm::vcam;

void BM_BgrToYuyv(benchmark::State& state) {
  cv::Mat frame(int(state.range(1)), int(state.range(0)), CV_8UC3);
  cv::randu(frame, 0, 256);
  std::vector<std::uint8_t> out(yuyv_frame_bytes(frame.cols, frame.rows));
  for (auto _ : state) {
    bgr_to_yuyv(frame, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BgrToYuyv)->Args({640, 480})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// Every ioctl succeeds; open and write go to /dev/null.
class NullNodeIo final : public V4l2Io {
 public:
  int open(const std::string&, int flags) override { return ::open("/dev/null", flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int, unsigned long request, void* arg) override {
    if (request == VIDIOC_QUERYCAP) {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memcpy(cap->driver, "v4l2 loopback", 14);
      cap->capabilities = V4L2_CAP_VIDEO_OUTPUT;
    }
    return 0;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
};

void BM_SendFrame(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  // The scan needs one "video<N>" entry; /dev has none here, so a temporary folder stands in.
  char dir[] = "/tmp/velm_vcam_benchXXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string node = std::string(dir) + "/video0";
  ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0600));
  V4l2LoopbackOutput output(dir, std::make_shared<NullNodeIo>());
  auto cam = output.open(w, h, 30, "");
  cv::Mat frame(h, w, CV_8UC3);
  cv::randu(frame, 0, 256);
  for (auto _ : state) cam->send(frame);
  state.SetItemsProcessed(state.iterations());
  cam.reset();
  ::unlink(node.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_SendFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
