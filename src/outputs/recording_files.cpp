/*
 * Builds time-stamped file names for snapshots and recordings, picks a path in a folder that
 * neither an existing file nor a pending write holds, and derives a recording's frame rate from
 * how many results came recently.
 */
#include "outputs/recording_files.h"

#include <QDir>
#include <QFileInfo>

namespace velm {

QString snapshot_file_name(const QDateTime& when, int micros) {
  // Without micros, the milliseconds are scaled up and zero-padded: 37 ms becomes "037000".
  const int us = micros >= 0 ? micros : when.time().msec() * 1000;
  return "frame_" + when.toString("yyyyMMdd_HHmmss") + "_" + QString("%1").arg(us, 6, 10, QChar('0')) + ".png";
}

QString recording_file_name(const QDateTime& when) {
  return "rec_" + when.toString("yyyyMMdd_HHmmss") + ".mp4";
}

QString free_file_path(const QString& dir, const QString& name, const QStringList& taken) {
  const QDir d(dir);
  const auto is_free = [&taken](const QString& path) {
    return !QFileInfo::exists(path) && !taken.contains(QDir::cleanPath(path));
  };
  QString path = d.filePath(name);
  if (is_free(path)) return path;
  const QFileInfo fi(name);
  const QString stem = fi.completeBaseName();
  const QString suffix = fi.suffix().isEmpty() ? QString() : "." + fi.suffix();
  // Counts up from 2 with no upper bound: with "rec.mp4" taken it tries "rec_2.mp4", then
  // "rec_3.mp4".
  for (int i = 2;; ++i) {
    path = d.filePath(stem + "_" + QString::number(i) + suffix);
    if (is_free(path)) return path;
  }
}

double recording_fps(int n) {
  double fps = n >= 2 ? n * 0.5 : 30.0;
  return fps < 5.0 ? 5.0 : fps;
}

}  // namespace velm
