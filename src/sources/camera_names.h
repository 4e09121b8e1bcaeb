#pragma once
// The two sources of camera names that the camera scan merges: the V4L2 capture nodes
// (/dev/videoN, index N, named by the driver's card name) and the names that sysfs gives each
// video4linux node. Both run on the scan thread, touch no widget and never fail.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/camera_entry.h"

namespace velm {

// What VIDIOC_QUERYCAP reports of one node.
struct V4l2Caps {
  std::uint32_t capabilities = 0;
  std::uint32_t device_caps = 0;
  QByteArray card;  // the raw card field, up to its first NUL
};

// Asks one device node for its capabilities. Gives the capabilities, or no value with the reason
// in `error`. The real one opens the node and issues VIDIOC_QUERYCAP.
using V4l2QueryFn = std::function<std::optional<V4l2Caps>(const QString& path, QString* error)>;
std::optional<V4l2Caps> v4l2_query_caps(const QString& path, QString* error);

// Whether a node with these capabilities captures video (the node's own capabilities when the
// driver reports them separately, else the device's).
bool v4l2_is_capture(const V4l2Caps& caps);

// The default name of a camera whose own name cannot be read: "摄像头 " and its index.
QString default_camera_name(int index);

// The capture nodes `<dev_root>/videoN` in ascending N. A node whose card name is not valid UTF-8
// keeps the default name; an empty card name gives an empty name. A node that cannot be opened
// or asked is left out with one "[V4L2 enum] " console line; an unreadable root gives one line
// and an empty list. No nodes at all give an empty list and no line.
CameraEntryList v4l2_camera_list(const QString& dev_root = QStringLiteral("/dev"),
                                 const V4l2QueryFn& query = v4l2_query_caps);

// N of every node `<dev_root>/videoN` that exists and whose capabilities say it captures video,
// ascending. Only nodes that exist are asked; a node that cannot be asked is left out without a
// report (the device list reports it). An unreadable root gives an empty list.
std::vector<int> v4l2_capture_indexes(const QString& dev_root = QStringLiteral("/dev"),
                                      const V4l2QueryFn& query = v4l2_query_caps);

// Index N to the trimmed text of `<sysfs_root>/videoN/name`, for every node that has a non-empty
// one. Anything unreadable is left out without a report.
std::map<int, QString> sysfs_camera_names(
    const QString& sysfs_root = QStringLiteral("/sys/class/video4linux"));

// N for a name "videoN" (N decimal, no sign, no leading zero), else no value.
std::optional<int> video_node_index(const QString& file_name);

}  // namespace velm
