/*
 * Handlers for the source panel's file controls. They ask the shared dialogs for a video file, or
 * an image folder or file, and write the choice into the given line edit. An empty answer from a
 * dialog leaves the edit unchanged. They can also start the program and arguments that
 * show_folder_command gives for an existing folder.
 */
#include "sources/file_choice.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>

#include "common/console.h"
#include "common/dialogs.h"
#include "sources/source_logic.h"

namespace velm {

void on_browse(QWidget* w, QLineEdit* file_edit) {
  const QString p = dialogs().open_file(
      w, QStringLiteral("选择视频文件"), QString(),
      QStringLiteral("视频 (*.mp4 *.avi *.mov *.mkv *.wmv *.flv *.ts *.webm);;所有文件 (*)"));
  if (!p.isEmpty()) file_edit->setText(p);
}

void on_img_browse(QWidget* w, QLineEdit* img_path_edit) {
  // The folder dialog comes first; only when it gives nothing is a single image file offered.
  const QString dir = dialogs().existing_directory(w, QStringLiteral("选择图片文件夹"), QString());
  if (!dir.isEmpty()) {
    img_path_edit->setText(dir);
    return;
  }
  const QString p = dialogs().open_file(
      w, QStringLiteral("选择图片文件"), QString(),
      QStringLiteral("图片 (*.jpg *.jpeg *.png *.bmp *.webp *.tiff *.gif);;所有文件 (*)"));
  if (!p.isEmpty()) img_path_edit->setText(p);
}

bool show_folder(const QString& folder) {
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  const auto [program, args] = show_folder_command(folder);
  // The process is started detached and not waited on; failure to start gives one console line and
  // false.
  if (!QProcess::startDetached(program, args)) {
    console_line(QStringLiteral("[Source] cannot start ") + program);
    return false;
  }
  return true;
}

void on_img_open(QLineEdit* img_path_edit) {
  const QString folder = folder_to_show(img_path_edit->text());
  // An empty result from folder_to_show means nothing is shown.
  if (folder.isEmpty()) return;
  show_folder(folder);
}

}  // namespace velm
