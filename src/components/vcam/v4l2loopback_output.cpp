/*
 * Finds v4l2loopback video output nodes under a device folder and opens one as a virtual camera
 * that takes BGR frames. Every device call goes through a V4l2Io; system_v4l2_io shares one
 * instance of the real calls. list_loopback_outputs orders the video<N> entries by N and keeps the
 * nodes that report video output from the loopback driver. V4l2LoopbackOutput::open filters them
 * by back-end and tries each in turn until one takes the YUYV format. The V4l2LoopbackCamera it
 * returns owns the descriptor through UniqueFd and converts each frame into a buffer sized once.
 */
#include "components/vcam/v4l2loopback_output.h"

#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/videodev2.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

#include "components/vcam/bgr_to_yuyv.h"

namespace velm::vcam {

namespace {

class SystemV4l2Io final : public V4l2Io {
 public:
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int close(int fd) override { return ::close(fd); }
  // Retries while a signal interrupts the call, so callers never see EINTR from an ioctl.
  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
  }
  // write is not retried here; send handles EINTR and partial writes itself.
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
};

std::string errno_text(int e) { return std::strerror(e); }

// Shows a pixel format code as its four bytes, lowest first, with unprintable bytes as '?', for
// error messages.
std::string fourcc_text(std::uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((f >> (8 * i)) & 0xff);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

QString fixed_text(const __u8* data, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  // The driver and card fields are fixed arrays that need not end in a zero byte, so the length
  // stops at the first zero or at size.
  return QString::fromUtf8(p, static_cast<int>(strnlen(p, size)));
}

bool names_obs(const QString& card) {
  // OBS must appear as a whole word in any case: "obs cam" matches, "JOBS" does not.
  static const QRegularExpression re(QStringLiteral("\\bOBS\\b"), QRegularExpression::CaseInsensitiveOption);
  return re.match(card).hasMatch();
}

// The node number of "video<N>", or -1 for any other name.
long node_number(const std::string& name) {
  static const std::string prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string digits = name.substr(prefix.size());
  // Capping at nine digits keeps stol within a 32-bit long; names such as "video1a" give -1.
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stol(digits);
}

}  // namespace

std::shared_ptr<V4l2Io> system_v4l2_io() {
  // Made on first use and shared by every caller.
  static const std::shared_ptr<V4l2Io> io = std::make_shared<SystemV4l2Io>();
  return io;
}

// Closes what this one holds before taking over the other's descriptor and V4l2Io; a move onto
// itself changes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    io_ = std::move(o.io_);
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  // fd_ becomes -1 either way, so a second reset closes nothing.
  if (fd_ >= 0 && io_) io_->close(fd_);
  fd_ = -1;
}

std::vector<LoopbackNode> list_loopback_outputs(const std::string& dev_root, V4l2Io& io) {
  std::vector<std::pair<long, std::string>> names;
  std::error_code ec;
  // An error while reading the folder ends the scan quietly; a missing folder gives an empty list.
  for (std::filesystem::directory_iterator it(dev_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const long n = node_number(name);
    if (n >= 0) names.emplace_back(n, it->path().string());
  }
  // Pairs sort by node number first, so video2 comes before video10.
  std::sort(names.begin(), names.end());

  std::vector<LoopbackNode> nodes;
  for (const auto& [n, path] : names) {
    // The node is opened read-only and non-blocking just to ask what it is; one that cannot be
    // opened or queried is skipped.
    const int fd = io.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool asked = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    io.close(fd);
    if (!asked) continue;
    // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone; otherwise capabilities
    // covers the whole device.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) continue;
    if (fixed_text(cap.driver, sizeof cap.driver) != QLatin1String("v4l2 loopback")) continue;
    nodes.push_back({path, fixed_text(cap.card, sizeof cap.card)});
  }
  return nodes;
}

V4l2LoopbackCamera::V4l2LoopbackCamera(UniqueFd fd, LoopbackNode node, int width, int height)
    : fd_(std::move(fd)), node_(std::move(node)), width_(width), height_(height),
      buf_(yuyv_frame_bytes(width, height)) {}

QString V4l2LoopbackCamera::device() const {
  const QString path = QString::fromStdString(node_.path);
  // A node with a card name shows as "Card (path)", one without as just its path.
  return node_.card.isEmpty() ? path : node_.card + " (" + path + ")";
}

void V4l2LoopbackCamera::send(const cv::Mat& bgr) {
  if (!fd_) throw std::runtime_error("the virtual camera " + node_.path + " is closed");
  if (bgr.empty() || bgr.type() != CV_8UC3) throw std::runtime_error("the virtual camera takes 8-bit BGR frames");
  // buf_ was sized for width_ x height_ at construction, so a frame of any other size is refused.
  if (bgr.cols != width_ || bgr.rows != height_)
    throw std::runtime_error("frame " + std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows) +
                             " does not match the camera's " + std::to_string(width_) + "x" +
                             std::to_string(height_));
  bgr_to_yuyv(bgr, buf_.data());
  const std::uint8_t* p = buf_.data();
  std::size_t left = buf_.size();
  // A write may take only part of the picture: the loop sends the rest, retries on EINTR, and
  // treats a write of zero bytes as a failure so it cannot spin.
  while (left > 0) {
    const ssize_t n = fd_.io()->write(fd_.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("write to " + node_.path + " failed: " + errno_text(errno));
    if (n == 0) throw std::runtime_error("write to " + node_.path + " took no data");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void V4l2LoopbackCamera::close() noexcept { fd_.reset(); }

V4l2LoopbackOutput::V4l2LoopbackOutput(std::string dev_root, std::shared_ptr<V4l2Io> io)
    : dev_root_(std::move(dev_root)), io_(std::move(io)) {}

bool V4l2LoopbackOutput::available() const { return !list_loopback_outputs(dev_root_, *io_).empty(); }

std::unique_ptr<V4l2LoopbackCamera> V4l2LoopbackOutput::open(int width, int height, double fps,
                                                             const QString& backend) const {
  // An empty back-end takes any loopback node; "obs" takes only nodes whose card names OBS as a
  // word; any other value is refused.
  if (backend == QLatin1String("unitycapture"))
    throw std::runtime_error("Unity Capture is a Windows driver and is not available on Linux");
  if (!backend.isEmpty() && backend != QLatin1String("obs"))
    throw std::runtime_error("unknown virtual-camera back-end: " + backend.toStdString());
  if (width <= 0 || height <= 0)
    throw std::runtime_error("invalid frame size " + std::to_string(width) + "x" + std::to_string(height));

  std::vector<LoopbackNode> nodes = list_loopback_outputs(dev_root_, *io_);
  if (backend == QLatin1String("obs"))
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const LoopbackNode& n) { return !names_obs(n.card); }),
                nodes.end());
  // The message says whether no loopback node exists at all or none is labelled OBS.
  if (nodes.empty()) {
    if (backend.isEmpty())
      throw std::runtime_error("no v4l2loopback output device in " + dev_root_ +
                               " (is the v4l2loopback kernel module loaded?)");
    throw std::runtime_error("no v4l2loopback device labelled OBS in " + dev_root_);
  }

  // An odd width goes out one column wider: 641x480 becomes 642x480, 642 * 2 * 480 = 616320 bytes.
  const int out_w = yuyv_width(width);
  const std::size_t bytes = yuyv_frame_bytes(width, height);
  std::string last_error;
  // The first node that opens and takes the format wins; a busy or refusing node passes the turn on.
  for (LoopbackNode& node : nodes) {
    const int raw = io_->open(node.path, O_WRONLY | O_CLOEXEC);
    if (raw < 0) {
      last_error = "cannot open " + node.path + ": " + errno_text(errno);
      continue;
    }
    // From here the descriptor is closed by UniqueFd on each continue below.
    UniqueFd fd(io_, raw);

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = static_cast<__u32>(out_w);
    fmt.fmt.pix.height = static_cast<__u32>(height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = static_cast<__u32>(out_w * 2);
    fmt.fmt.pix.sizeimage = static_cast<__u32>(bytes);
    fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    if (io_->ioctl(fd.get(), VIDIOC_S_FMT, &fmt) != 0) {
      last_error = "cannot set " + std::to_string(out_w) + "x" + std::to_string(height) + " YUYV on " + node.path +
                   ": " + errno_text(errno);
      continue;
    }
    const auto& pix = fmt.fmt.pix;
    // The driver writes the format it accepts back into fmt. A bytesperline of zero passes; any
    // other value must be two bytes a pixel.
    if (pix.width != static_cast<__u32>(out_w) || pix.height != static_cast<__u32>(height) ||
        pix.pixelformat != V4L2_PIX_FMT_YUYV || (pix.bytesperline != 0 && pix.bytesperline != static_cast<__u32>(out_w * 2))) {
      last_error = node.path + " refused " + std::to_string(out_w) + "x" + std::to_string(height) + " YUYV (it offers " +
                   std::to_string(pix.width) + "x" + std::to_string(pix.height) + " " + fourcc_text(pix.pixelformat) + ")";
      continue;
    }

    // The nominal rate; a driver that does not take it still gets every frame as it is sent.
    if (fps > 0 && std::isfinite(fps)) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      parm.parm.output.timeperframe.numerator = 1000;
      // Time per frame is 1000 over fps * 1000 rounded: 29.97 fps gives 1000/29970 seconds.
      parm.parm.output.timeperframe.denominator = static_cast<__u32>(std::lround(fps * 1000.0));
      io_->ioctl(fd.get(), VIDIOC_S_PARM, &parm);
    }
    // The camera keeps the requested width, not the padded one, so send expects frames of the
    // caller's size.
    return std::make_unique<V4l2LoopbackCamera>(std::move(fd), std::move(node), width, height);
  }
  // Reached once every node has failed; the message is the last node's.
  throw std::runtime_error(last_error);
}

}  // namespace velm::vcam
