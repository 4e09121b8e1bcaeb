#pragma once
// File names and rates of snapshots and recordings.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace velm {

// "frame_YYYYMMDD_HHMMSS_ffffff.png" (microseconds; Qt keeps milliseconds, so the last three
// digits are zero unless `micros` is given).
QString snapshot_file_name(const QDateTime& when, int micros = -1);
// "rec_YYYYMMDD_HHMMSS.mp4".
QString recording_file_name(const QDateTime& when);
// `dir`/`name`, or, when that file exists already or is in `taken` (paths of files about to be
// written, in QDir::cleanPath form), `dir`/"<stem>_2.mp4", "_3", ... the first name that is free,
// so a recording never replaces an earlier one.
QString free_file_path(const QString& dir, const QString& name, const QStringList& taken = {});
// The recording's frame rate from the number of results in the last 2 s: n * 0.5 when n >= 2,
// else 30; never below 5.
double recording_fps(int results_in_last_2s);

}  // namespace velm
