// The v4l2loopback writer, driven on a temporary folder whose "video<N>" entries are regular files
// or pipes, with the ioctl answers scripted.
#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <opencv2/core.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "components/vcam/bgr_to_yuyv.h"
#include "components/vcam/v4l2loopback_output.h"

using namespace velm::vcam;

namespace {

// BT.601 limited range in floating point, from the published coefficients.
struct Yuv {
  double y, u, v;
};
// Takes 0..255 channels in B, G, R order and returns limited-range values. For pure red (r=255)
// this gives Y=16+65.481=81.48, U=128-37.797=90.2 and V=128+112=240.
Yuv bt601(int b, int g, int r) {
  const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
  return {16 + 65.481 * R + 128.553 * G + 24.966 * B, 128 - 37.797 * R - 74.203 * G + 112.0 * B,
          128 + 112.0 * R - 93.786 * G - 18.214 * B};
}

// The Mat constructor takes rows then columns, hence h before w.
cv::Mat solid(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

// Scripted system calls: files are opened for real, ioctls answer from the script.
class ScriptedIo final : public V4l2Io {
 public:
  // Describes how one fake node answers. The defaults describe a working loopback output node, so
  // add_node(name) alone gives a usable target.
  struct Node {
    std::string driver = "v4l2 loopback";
    std::string card = "Dummy video device";
    std::uint32_t caps = V4L2_CAP_VIDEO_OUTPUT;
    bool query_fails = false;
    int s_fmt_errno = 0;     // S_FMT fails with this errno
    int answer_width = 0;    // S_FMT answers this width instead of the asked one
    int open_errno = 0;      // opening for writing fails with this errno
  };
  // Keyed by the last path component, so a folder's "video3" and a node named "video3" are the
  // same entry.
  std::map<std::string, Node> nodes;  // by file name ("video3")
  int write_errno = 0;
  // Zero means whole writes. A positive value forces short writes, so the writer has to loop until
  // the whole frame is out.
  std::size_t write_chunk = 0;  // > 0: write at most this many bytes per call

  // Every S_FMT and S_PARM request is recorded, including refused ones, so tests can inspect what
  // the writer asked for.
  std::vector<v4l2_format> formats;
  std::vector<v4l2_streamparm> parms;
  // Only write-only opens are logged, in call order; these are the writer's attempts at a node.
  std::vector<std::string> write_opens;
  // Descriptors currently open through this object, used to check that scans and refused nodes
  // release what they opened.
  std::set<int> open_fds;
  int closes = 0;

  int open(const std::string& path, int flags) override {
    // Everything after the last '/' is the node name. A path with no slash gives rfind npos, and
    // npos+1 wraps to 0, which keeps the whole string.
    const std::string name = path.substr(path.rfind('/') + 1);
    // Only write-only opens can be scripted to fail. Read opens, as a scan would use, always go to
    // the real file.
    if ((flags & O_ACCMODE) == O_WRONLY) {
      write_opens.push_back(name);
      auto it = nodes.find(name);
      if (it != nodes.end() && it->second.open_errno) {
        errno = it->second.open_errno;
        return -1;
      }
    }
    // The real file is opened, so the descriptors and bytes written are real and contents() can
    // read them back.
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) {
      open_fds.insert(fd);
      // Remembers which node each descriptor belongs to, so ioctl can answer from that node's
      // script.
      names_[fd] = name;
    }
    return fd;
  }
  int close(int fd) override {
    ++closes;
    open_fds.erase(fd);
    return ::close(fd);
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    // operator[] inserts an empty name for an unknown descriptor. An empty name matches no node,
    // so the call ends in ENOTTY.
    auto it = nodes.find(names_[fd]);
    if (it == nodes.end()) {
      errno = ENOTTY;
      return -1;
    }
    const Node& n = it->second;
    if (request == VIDIOC_QUERYCAP) {
      if (n.query_fails) {
        errno = ENOTTY;
        return -1;
      }
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memcpy(cap->driver, n.driver.data(), std::min(n.driver.size(), sizeof cap->driver));
      std::memcpy(cap->card, n.card.data(), std::min(n.card.size(), sizeof cap->card));
      // The capability word carries V4L2_CAP_DEVICE_CAPS along with the node's caps, meaning
      // device_caps is filled in. That field is set to the node's caps as they are.
      cap->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
      cap->device_caps = n.caps;
      return 0;
    }
    if (request == VIDIOC_S_FMT) {
      auto* f = static_cast<v4l2_format*>(arg);
      // The request is stored before the scripted error is applied, so a refused format still
      // shows up in formats.
      formats.push_back(*f);
      if (n.s_fmt_errno) {
        errno = n.s_fmt_errno;
        return -1;
      }
      // Replaces only the width, like a driver that adjusts the format to its own. The writer then
      // has to notice the mismatch.
      if (n.answer_width) f->fmt.pix.width = static_cast<__u32>(n.answer_width);
      return 0;
    }
    if (request == VIDIOC_S_PARM) {
      parms.push_back(*static_cast<v4l2_streamparm*>(arg));
      errno = EINVAL;  // the writer must not depend on it
      return -1;
    }
    errno = ENOTTY;
    return -1;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (write_errno) {
      errno = write_errno;
      return -1;
    }
    // With write_chunk at 7, a 24-byte write sends 7 bytes and leaves 17 for the caller to resend.
    return ::write(fd, data, write_chunk ? std::min(size, write_chunk) : size);
  }

 private:
  // Descriptor to node name. Entries are never removed on close; a reused descriptor number is
  // simply overwritten by the next open.
  std::map<int, std::string> names_;
};

class VcamWriterTest : public ::testing::Test {
 protected:
  // io_ is shared, so every output() made by one test sees the same script and the same records.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    io_ = std::make_shared<ScriptedIo>();
  }
  // A regular file standing in for /dev/<name>, answering as `node`.
  void add_node(const std::string& name, ScriptedIo::Node node = {}) {
    // Creates an empty regular file at the node's path, then registers how ioctls on it should
    // answer.
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    io_->nodes[name] = node;
  }
  QString path(const std::string& name) const { return dir_.filePath(QString::fromStdString(name)); }
  std::string root() const { return dir_.path().toStdString(); }
  QByteArray contents(const std::string& name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Each call builds a fresh output over the same folder and io, so later changes to the script
  // affect it.
  V4l2LoopbackOutput output() const { return V4l2LoopbackOutput(root(), io_); }

  QTemporaryDir dir_;
  std::shared_ptr<ScriptedIo> io_;
};

}  // namespace

TEST(BgrToYuyv, KnownColoursGiveBt601LimitedRangeValues) {
  const struct {
    const char* name;
    cv::Scalar bgr;
  } cases[] = {
      {"black", {0, 0, 0}},       {"white", {255, 255, 255}}, {"red", {0, 0, 255}},
      {"green", {0, 255, 0}},     {"blue", {255, 0, 0}},      {"grey", {128, 128, 128}},
      {"yellow", {0, 255, 255}},  {"skin", {96, 142, 201}},   {"dark teal", {90, 60, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 4x2 frame gives two Y-U-Y-V groups per row: 4 pixels × 2 rows × 2 bytes = 16 bytes.
    const std::vector<std::uint8_t> out = bgr_to_yuyv(solid(4, 2, c.bgr));
    ASSERT_EQ(out.size(), 4u * 2u * 2u);
    const Yuv want = bt601(int(c.bgr[0]), int(c.bgr[1]), int(c.bgr[2]));
    // Each 4-byte group is Y0, U, Y1, V. In a solid frame both Y bytes equal the colour's Y.
    for (std::size_t i = 0; i < out.size(); i += 4) {
      EXPECT_NEAR(out[i + 0], want.y, 1.0);
      EXPECT_NEAR(out[i + 1], want.u, 1.0);
      EXPECT_NEAR(out[i + 2], want.y, 1.0);
      EXPECT_NEAR(out[i + 3], want.v, 1.0);
    }
  }
  // The ends of the range are exact.
  EXPECT_EQ(bgr_to_yuyv(solid(2, 1, {0, 0, 0})), (std::vector<std::uint8_t>{16, 128, 16, 128}));
  EXPECT_EQ(bgr_to_yuyv(solid(2, 1, {255, 255, 255})), (std::vector<std::uint8_t>{235, 128, 235, 128}));
}

TEST(BgrToYuyv, PairsShareTheMeanChromaAndKeepTheirOwnLuma) {
  cv::Mat m(1, 2, CV_8UC3);
  m.at<cv::Vec3b>(0, 0) = {0, 0, 255};  // red
  m.at<cv::Vec3b>(0, 1) = {255, 0, 0};  // blue
  const std::vector<std::uint8_t> out = bgr_to_yuyv(m);
  // The pair's chroma is compared with bt601 of the averaged colour. (0,0,255) and (255,0,0)
  // average to about (128,0,128).
  const Yuv red = bt601(0, 0, 255), blue = bt601(255, 0, 0), mean = bt601(128, 0, 128);
  EXPECT_NEAR(out[0], red.y, 1.0);
  EXPECT_NEAR(out[2], blue.y, 1.0);
  EXPECT_NEAR(out[1], mean.u, 1.0);
  EXPECT_NEAR(out[3], mean.v, 1.0);
}

// 37 rows by 64 columns of random colours; 64 is even, so every row is whole Y-U-Y-V groups.
TEST(BgrToYuyv, StaysInsideTheLimitedRangeForAnyInput) {
  cv::Mat m(37, 64, CV_8UC3);
  cv::randu(m, 0, 256);
  const std::vector<std::uint8_t> out = bgr_to_yuyv(m);
  // Even bytes are luma, which must stay in 16..235. Odd bytes are chroma, which must stay in
  // 16..240.
  for (std::size_t i = 0; i < out.size(); i += 2) {
    EXPECT_GE(out[i], 16);
    EXPECT_LE(out[i], 235);
    EXPECT_GE(out[i + 1], 16);
    EXPECT_LE(out[i + 1], 240);
  }
}

TEST(BgrToYuyv, OddWidthRepeatsTheLastColumn) {
  cv::Mat m(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
  m.col(2).setTo(cv::Scalar(255, 255, 255));
  // Width 3 becomes 4 so every pixel has a partner. 4 × 2 rows × 2 bytes gives 16 bytes.
  EXPECT_EQ(yuyv_width(3), 4);
  EXPECT_EQ(yuyv_frame_bytes(3, 2), 16u);
  const std::vector<std::uint8_t> out = bgr_to_yuyv(m);
  ASSERT_EQ(out.size(), 16u);
  for (int row = 0; row < 2; ++row) {
    // Each padded row is 4 pixels × 2 bytes = 8 bytes. The white third column is Y at offset 4,
    // and its repeat is at offset 6.
    const std::uint8_t* r = out.data() + 8 * row;
    EXPECT_EQ(r[0], 16);
    EXPECT_EQ(r[2], 16);
    EXPECT_EQ(r[4], 235);  // the white column
    EXPECT_EQ(r[6], 235);  // and its stand-in partner
    EXPECT_EQ(r[5], 128);
    EXPECT_EQ(r[7], 128);
  }
}

TEST(BgrToYuyv, ViewIntoALargerImageConvertsLikeItsCopy) {
  cv::Mat big(120, 160, CV_8UC3);
  cv::randu(big, 0, 256);
  // A 100x80 region at (7,5) of a 160-wide image is not continuous in memory. The conversion must
  // step by the parent's row stride, not assume packed rows.
  const cv::Mat roi = big(cv::Rect(7, 5, 100, 80));
  ASSERT_FALSE(roi.isContinuous());
  EXPECT_EQ(bgr_to_yuyv(roi), bgr_to_yuyv(roi.clone()));
}

TEST(BgrToYuyv, RefusesWhatIsNotAnEightBitBgrFrame) {
  // Empty, one-channel and four-channel Mats are all refused.
  EXPECT_THROW(bgr_to_yuyv(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(bgr_to_yuyv(cv::Mat(4, 4, CV_8UC1)), std::invalid_argument);
  EXPECT_THROW(bgr_to_yuyv(cv::Mat(4, 4, CV_8UC4)), std::invalid_argument);
}

TEST_F(VcamWriterTest, ScanKeepsLoopbackOutputsInNodeOrder) {
  // A capture-only camera is not a loopback output and must be skipped.
  add_node("video0", {"uvcvideo", "Integrated Camera", V4L2_CAP_VIDEO_CAPTURE});
  add_node("video10", {"v4l2 loopback", "OBS Virtual Camera", V4L2_CAP_VIDEO_OUTPUT});
  add_node("video2", {"v4l2 loopback", "Dummy video device", V4L2_CAP_VIDEO_OUTPUT});
  // A loopback node with exclusive caps that another program is already writing to.
  add_node("video3", {"v4l2 loopback", "Busy", V4L2_CAP_VIDEO_CAPTURE});
  ScriptedIo::Node broken;
  broken.query_fails = true;
  add_node("video4", broken);
  // Entries whose names are not "video" followed by digits, and a directory named like one, must
  // all be ignored.
  add_node("videofoo", {});
  add_node("vbi0", {});
  ASSERT_TRUE(QDir(dir_.path()).mkdir("video-dir"));

  const std::vector<LoopbackNode> nodes = list_loopback_outputs(root(), *io_);
  // Only video2 and video10 qualify. video2 comes first because the order is numeric: a plain
  // string sort would put "video10" before "video2".
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].path, path("video2").toStdString());
  EXPECT_EQ(nodes[0].card, "Dummy video device");
  EXPECT_EQ(nodes[1].path, path("video10").toStdString());
  EXPECT_TRUE(output().available());
  EXPECT_TRUE(io_->open_fds.empty()) << "the scan leaves no descriptor open";
}

TEST_F(VcamWriterTest, BackEndChoosesTheNode) {
  add_node("video1", {"v4l2 loopback", "Dummy video device", V4L2_CAP_VIDEO_OUTPUT});
  add_node("video7", {"v4l2 loopback", "OBS Virtual Camera", V4L2_CAP_VIDEO_OUTPUT});
  auto out = output();

  // An empty back-end name takes the first loopback node, video1. "obs" picks the node whose card
  // is "OBS Virtual Camera".
  auto def = out.open(64, 48, 30, "");
  EXPECT_EQ(def->path(), path("video1").toStdString());
  // device() reads as the card name followed by the path in brackets.
  EXPECT_EQ(def->device(), "Dummy video device (" + path("video1") + ")");
  auto obs = out.open(64, 48, 30, "obs");
  EXPECT_EQ(obs->path(), path("video7").toStdString());
  EXPECT_EQ(obs->device(), "OBS Virtual Camera (" + path("video7") + ")");
  try {
    out.open(64, 48, 30, "unitycapture");
    FAIL() << "unitycapture opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not available on Linux"), std::string::npos) << e.what();
  }
  // An unknown back-end name also throws runtime_error.
  EXPECT_THROW(out.open(64, 48, 30, "other"), std::runtime_error);
}

TEST_F(VcamWriterTest, NoLoopbackNodeMeansUnavailableAndOpensFail) {
  add_node("video0", {"uvcvideo", "Integrated Camera", V4L2_CAP_VIDEO_CAPTURE});
  add_node("video1", {"v4l2 loopback", "Dummy video device", V4L2_CAP_VIDEO_OUTPUT});
  auto out = output();
  try {
    out.open(64, 48, 30, "obs");
    FAIL() << "opened without an OBS-labelled node";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("OBS"), std::string::npos) << e.what();
  }
  // With video1 gone only the capture camera is left, so the output reports unavailable and a
  // default open names v4l2loopback in its error.
  io_->nodes.erase("video1");
  EXPECT_FALSE(out.available());
  try {
    out.open(64, 48, 30, "");
    FAIL() << "opened without a loopback node";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("v4l2loopback"), std::string::npos) << e.what();
  }
}

TEST_F(VcamWriterTest, OpenSetsYuyvOutputFormatAndSendWritesOnePicturePerFrame) {
  add_node("video5");
  // A 6x4 frame at 30 fps on the only node, video5.
  auto cam = output().open(6, 4, 30, "");
  ASSERT_EQ(io_->formats.size(), 1u);
  const v4l2_pix_format& pix = io_->formats[0].fmt.pix;
  EXPECT_EQ(io_->formats[0].type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
  EXPECT_EQ(pix.width, 6u);
  EXPECT_EQ(pix.height, 4u);
  EXPECT_EQ(pix.pixelformat, V4L2_PIX_FMT_YUYV);
  EXPECT_EQ(pix.field, V4L2_FIELD_NONE);
  // YUYV uses two bytes per pixel: a 6-pixel row is 12 bytes, and the picture is 6×4×2 = 48.
  EXPECT_EQ(pix.bytesperline, 12u);
  EXPECT_EQ(pix.sizeimage, 6u * 4u * 2u);
  ASSERT_EQ(io_->parms.size(), 1u);
  // S_PARM is requested once even though the script refuses it. Its time per frame must come to
  // 1/30 second.
  const v4l2_fract tpf = io_->parms[0].parm.output.timeperframe;
  EXPECT_DOUBLE_EQ(double(tpf.denominator) / tpf.numerator, 30.0);

  cam->send(solid(6, 4, {0, 0, 255}));  // red
  QByteArray bytes = contents("video5");
  ASSERT_EQ(bytes.size(), 6 * 4 * 2);
  for (int i = 0; i < bytes.size(); i += 4) {
    // Red gives bt601 values of Y 81.5, U 90.2 and V 240; the writer's bytes are 82, 90 and 240.
    EXPECT_EQ(std::uint8_t(bytes[i]), 82);
    EXPECT_EQ(std::uint8_t(bytes[i + 1]), 90);
    EXPECT_EQ(std::uint8_t(bytes[i + 2]), 82);
    EXPECT_EQ(std::uint8_t(bytes[i + 3]), 240);
  }
  cam->send(solid(6, 4, {0, 0, 0}));
  bytes = contents("video5");
  // The node file is not truncated between sends, so the second frame follows the first at byte
  // 48. Its 24 black pixels are 12 repeats of 16,128,16,128.
  ASSERT_EQ(bytes.size(), 2 * 6 * 4 * 2);
  EXPECT_EQ(bytes.mid(48), QByteArray::fromHex("10801080").repeated(12));
}

TEST_F(VcamWriterTest, OddWidthIsCarriedOnTheNextEvenWidth) {
  add_node("video0");
  auto cam = output().open(5, 3, 30, "");
  // Width 5 is requested from the device as 6, and each written row carries 6 pixels: 6×3×2 = 36
  // bytes.
  EXPECT_EQ(io_->formats.at(0).fmt.pix.width, 6u);
  cam->send(solid(5, 3, {255, 255, 255}));
  EXPECT_EQ(contents("video0").size(), 6 * 3 * 2);
}

TEST_F(VcamWriterTest, ShortWritesStillDeliverTheWholePicture) {
  add_node("video0");
  // Forces every write to 7 bytes or fewer. The 32x16 frame is 1024 bytes and only arrives whole
  // if send keeps writing the rest.
  io_->write_chunk = 7;
  auto cam = output().open(32, 16, 30, "");
  cv::Mat frame(16, 32, CV_8UC3);
  cv::randu(frame, 0, 256);
  cam->send(frame);
  const std::vector<std::uint8_t> want = bgr_to_yuyv(frame);
  const QByteArray got = contents("video0");
  ASSERT_EQ(got.size(), int(want.size()));
  EXPECT_EQ(0, std::memcmp(got.constData(), want.data(), want.size()));
}

TEST_F(VcamWriterTest, RefusedNodesPassTheTurnAndTheLastReasonIsReported) {
  ScriptedIo::Node busy;
  busy.open_errno = EBUSY;
  add_node("video0", busy);
  ScriptedIo::Node adjusts;
  adjusts.answer_width = 640;
  add_node("video1", adjusts);
  add_node("video2");
  // video0 fails to open with EBUSY, and video1 answers width 640 when 320 was asked. Both are
  // passed over, and video2 is used.
  auto cam = output().open(320, 240, 30, "");
  EXPECT_EQ(cam->path(), path("video2").toStdString());
  EXPECT_EQ(io_->write_opens, (std::vector<std::string>{"video0", "video1", "video2"}));
  // Only the chosen node stays open; the refused video1, which had opened, must have been closed
  // again.
  EXPECT_EQ(io_->open_fds.size(), 1u) << "only the chosen node stays open";

  cam.reset();
  // Now video2 also refuses the format, so every node fails. The error carries the last node tried
  // and the text of its errno.
  io_->nodes["video2"].s_fmt_errno = EINVAL;
  try {
    output().open(320, 240, 30, "");
    FAIL() << "opened although every node refused";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("video2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::strerror(EINVAL)), std::string::npos) << e.what();
  }
  EXPECT_TRUE(io_->open_fds.empty());
}

TEST_F(VcamWriterTest, SendRefusesWrongFramesAndReportsWriteFailures) {
  add_node("video0");
  auto cam = output().open(8, 8, 30, "");
  // Both an 8x6 frame for an 8x8 camera and a four-channel frame are refused before anything is
  // written, so the node file stays empty.
  EXPECT_THROW(cam->send(solid(8, 6, {1, 2, 3})), std::runtime_error);
  EXPECT_THROW(cam->send(cv::Mat(8, 8, CV_8UC4)), std::runtime_error);
  EXPECT_EQ(contents("video0").size(), 0);

  // A failing write must surface as runtime_error carrying the system's text for the errno.
  io_->write_errno = ENOSPC;
  try {
    cam->send(solid(8, 8, {1, 2, 3}));
    FAIL() << "a failed write was reported as sent";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
  }
}

TEST_F(VcamWriterTest, CloseReleasesTheDescriptorOnceAndLaterSendsFail) {
  add_node("video0");
  auto cam = output().open(8, 8, 30, "");
  EXPECT_EQ(io_->open_fds.size(), 1u);
  const int closes_before = io_->closes;
  cam->close();
  EXPECT_TRUE(io_->open_fds.empty());
  // A second close and the later reset must not close the descriptor again. closes rises by
  // exactly one.
  cam->close();
  EXPECT_THROW(cam->send(solid(8, 8, {0, 0, 0})), std::runtime_error);
  cam.reset();
  EXPECT_EQ(io_->closes, closes_before + 1);

  // Dropping an open camera closes it as well.
  auto other = output().open(8, 8, 30, "");
  EXPECT_EQ(io_->open_fds.size(), 1u);
  // Destroying a camera that is still open releases its descriptor.
  other.reset();
  EXPECT_TRUE(io_->open_fds.empty());
}

TEST_F(VcamWriterTest, PipeStandsInForTheNode) {
  const std::string fifo = path("video3").toStdString();
  // A FIFO, not a regular file. Opening it for writing blocks until a reader opens the other end,
  // so the reader thread starts first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  io_->nodes["video3"] = {};
  const int w = 64, h = 48;
  // Two full 64x48 frames of YUYV bytes are expected.
  const std::size_t want = yuyv_frame_bytes(w, h) * 2;
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    std::uint8_t buf[4096];
    ssize_t n;
    while (got.size() < want && (n = ::read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    ::close(fd);
  });
  {
    auto cam = output().open(w, h, 30, "");
    cam->send(solid(w, h, {255, 0, 0}));  // blue
    cam->send(solid(w, h, {0, 255, 0}));  // green
  }
  reader.join();
  ASSERT_EQ(got.size(), want);
  const std::size_t half = want / 2;
  // Blue gives bt601 values of Y 41.0, U 240 and V 109.8. These are exact here because this is the
  // first frame.
  EXPECT_EQ(got[0], 41);
  EXPECT_EQ(got[1], 240);
  EXPECT_EQ(got[3], 110);
  // The second frame starts at half. Green gives Y 144.6, U 53.8 and V 34.2, allowed one step
  // either way.
  EXPECT_NEAR(got[half], 145, 1);
  EXPECT_NEAR(got[half + 1], 54, 1);
  EXPECT_NEAR(got[half + 3], 34, 1);
}

TEST(VcamSystemIo, RegularFilesAndMissingFoldersOfferNoNode) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile f(dir.filePath("video0"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  // Through the real system calls, the capability query on a plain file fails, so the file named
  // video0 is not listed.
  EXPECT_TRUE(list_loopback_outputs(dir.path().toStdString(), *system_v4l2_io()).empty());
  EXPECT_FALSE(V4l2LoopbackOutput(dir.path().toStdString()).available());
  EXPECT_FALSE(V4l2LoopbackOutput(dir.filePath("missing").toStdString()).available());
  EXPECT_THROW(V4l2LoopbackOutput(dir.path().toStdString()).open(64, 48, 30, ""), std::runtime_error);
}

TEST(VcamComponent, LoadsAsAPluginAndAnswersForThisMachine) {
  QPluginLoader loader(QDir(VELM_COMPONENT_DIR).filePath("velm.vcam_output.so"));
  QObject* obj = loader.instance();
  ASSERT_NE(obj, nullptr) << loader.errorString().toStdString();
  auto* module = qobject_cast<velm::outside::VirtualCameraModule*>(obj);
  ASSERT_NE(module, nullptr);
  // The plugin's answer must match a real scan of /dev on the machine running the test.
  EXPECT_EQ(module->available(), !list_loopback_outputs("/dev", *system_v4l2_io()).empty());
  EXPECT_THROW(module->open(64, 48, 30, "unitycapture"), std::exception);
}
