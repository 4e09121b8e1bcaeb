#pragma once
// The file side of the source panel: the video and image dialogs that fill the path fields and
// the button that shows the image folder in the desktop's file manager.
#include <QString>

class QLineEdit;
class QWidget;

namespace velm {

// Video dialog: a chosen path replaces the text of `file_edit`; cancel changes nothing.
void on_browse(QWidget* w, QLineEdit* file_edit);
// Image folder dialog, then (when that is cancelled) the image file dialog; the first path
// chosen replaces the text of `img_path_edit`.
void on_img_browse(QWidget* w, QLineEdit* img_path_edit);
// Shows the folder of the typed image path (see folder_to_show); does nothing when there is
// no existing folder to show.
void on_img_open(QLineEdit* img_path_edit);
// Starts the file manager on `folder` as a detached child with an argument vector. Returns
// whether the child could be started; an empty or missing folder starts nothing.
bool show_folder(const QString& folder);

}  // namespace velm
