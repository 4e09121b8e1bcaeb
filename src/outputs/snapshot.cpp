// PNG snapshot of the frame the embedded preview shows last.
#include <QDateTime>
#include <chrono>
#include <QDir>
#include <QFileInfo>
#include <QStatusBar>
#include <opencv2/imgcodecs.hpp>

#include "app/halvane.h"
#include "app/startup.h"
#include "outputs/recording_files.h"
#include "outside/lang.h"

namespace velm {

void Halvane::_on_save() {
  const cv::Mat frame = _preview ? _preview->_last_bgr : cv::Mat();
  if (frame.empty()) {
    statusBar()->showMessage(t("status_no_frame"));
    return;
  }
  const QString dir = _get_save_dir ? _get_save_dir() : OUT_DIR;
  QDir().mkdir(dir);  // the folder itself only, not missing parents
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const qint64 us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(us / 1000);
  const QString name = snapshot_file_name(now, static_cast<int>(us % 1000000));
  const QString path = QDir(dir).filePath(name);
  bool ok = false;
  try {
    ok = cv::imwrite(path.toStdString(), frame);
  } catch (const cv::Exception&) {
    ok = false;
  }
  // A snapshot that could not be written is reported as such, never as saved.
  if (!ok || !QFileInfo(path).isFile()) {
    statusBar()->showMessage(tf("status_save_failed", path));
    return;
  }
  statusBar()->showMessage(tf("status_saving", name, dir));
}

}  // namespace velm
