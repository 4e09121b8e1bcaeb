// Camera names on Linux: the V4L2 capture nodes and their sysfs names.
#include "sources/camera_names.h"

#include <QDir>
#include <QFile>
#include <QTextCodec>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/console.h"

namespace velm {
namespace {

// Owns one file descriptor.
class Fd final {
 public:
  // A negative descriptor, as from a failed open, is held but never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so the descriptor is closed exactly once.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace

std::optional<V4l2Caps> v4l2_query_caps(const QString& path, QString* error) {
  // Fd closes the descriptor on every return below; O_CLOEXEC keeps it from being inherited by
  // started processes.
  Fd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (error) *error = errno_text(errno);
    return std::nullopt;
  }
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof cap);
  int rc;
  // A call interrupted by a signal (EINTR) is retried rather than reported.
  do {
    rc = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (error) *error = QStringLiteral("VIDIOC_QUERYCAP: ") + errno_text(errno);
    return std::nullopt;
  }
  V4l2Caps out;
  out.capabilities = cap.capabilities;
  out.device_caps = cap.device_caps;
  const char* card = reinterpret_cast<const char*>(cap.card);
  // The card field is fixed-size and may lack a terminating NUL, so strnlen stops at the field's
  // end.
  out.card = QByteArray(card, static_cast<int>(::strnlen(card, sizeof cap.card)));
  return out;
}

bool v4l2_is_capture(const V4l2Caps& caps) {
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone; a node whose device
  // captures but whose own caps lack VIDEO_CAPTURE gives false.
  const std::uint32_t own =
      (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  return (own & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

QString default_camera_name(int index) {
  return QStringLiteral("摄像头 ") + QString::number(index);
}

std::optional<int> video_node_index(const QString& file_name) {
  static const QString prefix = QStringLiteral("video");
  if (!file_name.startsWith(prefix)) return std::nullopt;
  // Examples: "video12" gives 12; "video", "video01" and "video1a" give no value. At most nine
  // digits keeps toInt within int range.
  const QStringRef digits = file_name.midRef(prefix.size());
  if (digits.isEmpty() || digits.size() > 9) return std::nullopt;
  if (digits.size() > 1 && digits.at(0) == QLatin1Char('0')) return std::nullopt;
  for (QChar c : digits)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  return digits.toInt();
}

namespace {

// videoN entries of a folder, ascending N. Gives false when the folder cannot be listed.
bool video_nodes(const QString& root, std::vector<std::pair<int, QString>>* out) {
  QDir dir(root);
  // False, unlike an empty list, tells callers the folder itself could not be listed.
  if (!dir.exists() || !dir.isReadable()) return false;
  const QStringList names =
      dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QString& n : names)
    if (auto idx = video_node_index(n)) out->emplace_back(*idx, dir.filePath(n));
  // Needed because the listing is unsorted; leading zeros are refused, so no two names give the
  // same N.
  std::sort(out->begin(), out->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

// The card name as UTF-8 text, or no value when the bytes are not valid UTF-8. The field has a
// fixed size, so a character cut at its end is dropped rather than refused.
std::optional<QString> decode_card(const QByteArray& card) {
  QTextCodec* codec = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
  const QString text = codec->toUnicode(card.constData(), card.size(), &state);
  if (state.invalidChars > 0) return std::nullopt;
  return text;
}

}  // namespace

CameraEntryList v4l2_camera_list(const QString& dev_root, const V4l2QueryFn& query) {
  CameraEntryList result;
  std::vector<std::pair<int, QString>> nodes;
  if (!video_nodes(dev_root, &nodes)) {
    console_line(QStringLiteral("[V4L2 enum] cannot list ") + dev_root);
    return result;
  }
  for (const auto& [index, path] : nodes) {
    QString error;
    // An empty query function counts as a failure with empty error text, so every node gets a
    // console line.
    const std::optional<V4l2Caps> caps = query ? query(path, &error) : std::nullopt;
    if (!caps) {
      console_line(QStringLiteral("[V4L2 enum] ") + path + QStringLiteral(": ") + error);
      continue;
    }
    // Nodes that answer but do not capture are dropped without a line.
    if (!v4l2_is_capture(*caps)) continue;
    CameraEntry e;
    e.index = index;
    // Invalid UTF-8 on node 3 gives "摄像头 3"; an empty card decodes to an empty string and stays
    // empty.
    e.name = decode_card(caps->card).value_or(default_camera_name(index));
    result.push_back(e);
  }
  return result;
}

std::vector<int> v4l2_capture_indexes(const QString& dev_root, const V4l2QueryFn& query) {
  std::vector<int> out;
  std::vector<std::pair<int, QString>> nodes;
  // Without a query function nothing is listed or opened.
  if (!query || !video_nodes(dev_root, &nodes)) return out;
  for (const auto& [index, path] : nodes) {
    QString error;
    const std::optional<V4l2Caps> caps = query(path, &error);
    // A failed query is dropped silently here, unlike in v4l2_camera_list.
    if (caps && v4l2_is_capture(*caps)) out.push_back(index);
  }
  return out;
}

std::map<int, QString> sysfs_camera_names(const QString& sysfs_root) {
  std::map<int, QString> names;
  std::vector<std::pair<int, QString>> nodes;
  if (!video_nodes(sysfs_root, &nodes)) return names;
  for (const auto& [index, dir] : nodes) {
    QFile f(dir + QStringLiteral("/name"));
    if (!f.open(QIODevice::ReadOnly)) continue;
    // Reads at most 4096 bytes; trimming drops the trailing newline, and a name that is empty
    // afterwards is left out.
    const QString name = QString::fromUtf8(f.read(4096)).trimmed();
    if (!name.isEmpty()) names[index] = name;
  }
  return names;
}

}  // namespace velm
