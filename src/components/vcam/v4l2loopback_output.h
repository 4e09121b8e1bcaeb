#pragma once
// Virtual camera on Linux: a v4l2loopback output node fed YUYV pictures with write().
//
// Back-ends: "" (the default) is the first loopback output node; "obs" is a loopback output node
// whose card label names OBS; "unitycapture" does not exist on Linux. Nodes are found by scanning
// "video<N>" entries of a device folder (normally /dev) in ascending N and asking each with
// VIDIOC_QUERYCAP. The system calls go through V4l2Io so tests can stand a regular file or a pipe
// in for the node and script the ioctl answers.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "outside/vcam_output.h"

namespace velm::vcam {

// The system calls the writer makes. Each returns what the system call returns and leaves errno
// set on failure.
class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  virtual int open(const std::string& path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
};

// The real calls.
std::shared_ptr<V4l2Io> system_v4l2_io();

// Owns one file descriptor opened through a V4l2Io; closes it once.
class UniqueFd final {
 public:
  UniqueFd() = default;
  UniqueFd(std::shared_ptr<V4l2Io> io, int fd) : io_(std::move(io)), fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : io_(std::move(o.io_)), fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  V4l2Io* io() const { return io_.get(); }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  std::shared_ptr<V4l2Io> io_;
  int fd_ = -1;
};

// One loopback output node found by the scan.
struct LoopbackNode {
  std::string path;  // e.g. "/dev/video10"
  QString card;      // the card label, e.g. "OBS Virtual Camera"
};

// Every node "video<N>" under `dev_root`, ascending by N, whose driver is "v4l2 loopback" and which
// currently offers video output. Nodes that cannot be opened or asked are skipped.
std::vector<LoopbackNode> list_loopback_outputs(const std::string& dev_root, V4l2Io& io);

// One open loopback camera. Frames must have the size it was opened with.
class V4l2LoopbackCamera final : public outside::VirtualCamera {
 public:
  // Takes an fd whose output format is already set to YUYV of yuyv_width(width) x height.
  V4l2LoopbackCamera(UniqueFd fd, LoopbackNode node, int width, int height);
  V4l2LoopbackCamera(const V4l2LoopbackCamera&) = delete;
  V4l2LoopbackCamera& operator=(const V4l2LoopbackCamera&) = delete;
  ~V4l2LoopbackCamera() override { close(); }

  QString device() const override;
  void send(const cv::Mat& bgr) override;
  void close() noexcept override;

  const std::string& path() const { return node_.path; }

 private:
  UniqueFd fd_;
  LoopbackNode node_;
  int width_;
  int height_;
  std::vector<std::uint8_t> buf_;  // one YUYV picture, reused frame after frame
};

// The component's logic: device folder and system calls given, so tests can run it on fakes.
class V4l2LoopbackOutput final {
 public:
  explicit V4l2LoopbackOutput(std::string dev_root = "/dev",
                              std::shared_ptr<V4l2Io> io = system_v4l2_io());
  V4l2LoopbackOutput(const V4l2LoopbackOutput&) = delete;
  V4l2LoopbackOutput& operator=(const V4l2LoopbackOutput&) = delete;

  // True when at least one loopback output node exists.
  bool available() const;
  // Opens the node that `backend` names and sets its output format; throws std::runtime_error
  // with a message the operator can act on.
  std::unique_ptr<V4l2LoopbackCamera> open(int width, int height, double fps, const QString& backend) const;

 private:
  std::string dev_root_;
  std::shared_ptr<V4l2Io> io_;
};

}  // namespace velm::vcam
