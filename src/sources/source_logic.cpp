/*
 * The widget-free rules of the source side: resolution and driver tables, folder scanning for
 * images in code-point order, image-field texts, index stepping, seek targets and the folder and
 * command for showing a folder.
 */
#include "sources/source_logic.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <opencv2/videoio.hpp>

namespace velm {

QStringList camera_resolution_texts() {
  QStringList out;
  for (const auto& e : RES_MAP()) out << e.first;
  out << QStringLiteral("原始");
  return out;
}

// Built once on first use and shared by reference; the displayed texts double as the keys for
// res_lookup.
const std::vector<std::pair<QString, QSize>>& RES_MAP() {
  static const std::vector<std::pair<QString, QSize>> map = {
      {QStringLiteral("320×240"), QSize(320, 240)},    {QStringLiteral("640×480"), QSize(640, 480)},
      {QStringLiteral("720×480"), QSize(720, 480)},    {QStringLiteral("1280×720"), QSize(1280, 720)},
      {QStringLiteral("1280×960"), QSize(1280, 960)},  {QStringLiteral("1366×768"), QSize(1366, 768)},
      {QStringLiteral("1920×1080"), QSize(1920, 1080)},
  };
  return map;
}

QSize res_lookup(const QString& text) {
  for (const auto& e : RES_MAP())
    if (e.first == text) return e.second;
  return QSize(0, 0);
}

// V4L2 comes first, matching default_camera_backend.
const std::vector<std::pair<QString, int>>& camera_drivers() {
  static const std::vector<std::pair<QString, int>> drivers = {
      {QStringLiteral("V4L2"), cv::CAP_V4L2},
      {QStringLiteral("Compatible"), cv::CAP_ANY},
      {QStringLiteral("GStreamer"), cv::CAP_GSTREAMER},
  };
  return drivers;
}

int default_camera_backend() { return cv::CAP_V4L2; }

const QStringList& image_suffixes() {
  static const QStringList s = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tiff", ".gif"};
  return s;
}

// Example: "a.png" has its dot at index 1 and no leading dots, so ".png" is checked; "..png" has
// two leading dots and its last dot at 1, so it has no suffix; "noext" gives index -1 and is
// rejected.
bool has_image_suffix(const QString& name) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  // Leading dots do not start a suffix: ".png" is a name without one.
  int lead = 0;
  while (lead < name.size() && name[lead] == QLatin1Char('.')) ++lead;
  if (dot < lead) return false;
  return image_suffixes().contains(name.mid(dot).toLower());
}

bool codepoint_less(const QString& a, const QString& b) {
  // UTF-8 byte order is code-point order.
  return a.toUtf8() < b.toUtf8();
}

// Hidden and system entries are listed too; each name is filtered by suffix, then checked as a
// regular file, so broken links and folders named like images are left out.
QStringList build_image_list(const QString& path) {
  if (path.isEmpty()) return {};
  const QFileInfo info(path);
  if (!info.isDir()) return {path};
  const QDir dir(path);
  QStringList out;
  const QStringList names =
      dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QString& name : names) {
    if (!has_image_suffix(name)) continue;
    const QString full = dir.filePath(name);
    // Regular files only (a link counts when it leads to one).
    if (!QFileInfo(full).isFile()) continue;
    out << full;
  }
  // Every path shares the folder prefix, so sorting full paths orders them by file name.
  std::sort(out.begin(), out.end(), codepoint_less);
  return out;
}

QString image_index_text(int idx, int count) {
  // The second number is the last index: image 0 of 5 reads "ImageIndex  0/4".
  return QStringLiteral("ImageIndex  %1/%2").arg(idx).arg(count - 1);
}

QString image_size_text(int width, int height) {
  return QStringLiteral("%1*%2 px").arg(width).arg(height);
}

QString path_file_name(const QString& path) {
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash + 1);
}

// Example: idx 4, count 5, delta +1 gives 5, clamped to 4; an empty list always gives 0.
int step_image_index(int idx, int count, int delta) {
  if (count <= 0) return 0;
  return std::clamp(idx + delta, 0, count - 1);
}

// A jump back of 30 from pos 12 would give -18, which is held at 0.
double seek_backward_target(double pos) {
  const double t = pos - 30;
  return t > 0 ? t : 0.0;
}

double seek_forward_target(double pos) { return pos + 30; }

QString folder_to_show(const QString& typed) {
  const QString path = typed.trimmed();
  if (path.isEmpty()) return {};
  if (QFileInfo(path).isDir()) return path;
  // The folder part: everything before the last component, "/" for a file in the root.
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return {};
  // Keeps the slash so a file in the root gives "/"; trailing slashes are then chopped down to one
  // character, so "a//b.txt" gives "a".
  QString folder = path.left(slash + 1);
  while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  if (!QFileInfo(folder).isDir()) return {};
  return folder;
}

std::pair<QString, QStringList> show_folder_command(const QString& folder) {
  const QString abs = QFileInfo(folder).absoluteFilePath();
  const QString url = QUrl::fromLocalFile(abs).toString(QUrl::FullyEncoded);
  return {QStringLiteral("xdg-open"), {url}};
}

}  // namespace velm
