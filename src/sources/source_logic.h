#pragma once
// The source side's arithmetic and text rules, free of widgets: the resolution table, the
// capture driver list, the image list of a folder, the image fields' texts, index stepping,
// seek targets and the folder that the show-folder button opens.
#include <QSize>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace velm {

// The camera resolution entries, in list order; the last one ("原始") asks for no size.
QStringList camera_resolution_texts();
// The resolution table: displayed text (with U+00D7 between the numbers) -> size.
const std::vector<std::pair<QString, QSize>>& RES_MAP();
// The size for a resolution text; (0, 0) for a text the table does not hold.
QSize res_lookup(const QString& text);

// The capture drivers offered, in list order, as (text, OpenCV back-end code); the first one
// is the default, and also what a list without a current entry stands for.
const std::vector<std::pair<QString, int>>& camera_drivers();
int default_camera_backend();

// The image suffixes (lower case, with the dot) an image folder is searched for.
const QStringList& image_suffixes();
// Whether a file name's suffix, taken from its last dot and lower-cased, is an image suffix. Dots
// at the start of the name do not begin a suffix (".png" has none).
bool has_image_suffix(const QString& name);
// The images of an image source: for an existing folder its direct regular files with an
// image suffix, as full paths, in code-point order; for any other non-empty path a one-element
// list with that path; for an empty path an empty list. `path` is taken as given (trimmed
// by the caller).
QStringList build_image_list(const QString& path);
// Code-point order of two texts (UTF-16 order differs above U+FFFF).
bool codepoint_less(const QString& a, const QString& b);

// Texts of the image group: "ImageIndex  i/last" and "w*h px".
QString image_index_text(int idx, int count);
QString image_size_text(int width, int height);
// The last component of a path (file name with extension).
QString path_file_name(const QString& path);
// One step through an image list of `count` entries, kept within 0 .. count-1, no wrap-around.
int step_image_index(int idx, int count, int delta);

// Seek targets of the transport, from the capture's reported position.
double seek_backward_target(double pos);
double seek_forward_target(double pos);

// The folder the show-folder button opens for the typed path: the path itself when it names an
// existing folder, otherwise its folder part (empty for a bare name). Empty when there is
// nothing to open: an empty path, no folder part, or a folder part that does not exist.
QString folder_to_show(const QString& typed);
// The program and arguments that show `folder` (an existing folder) in the desktop's file
// manager: xdg-open with the folder's file:// URL as its only argument.
std::pair<QString, QStringList> show_folder_command(const QString& folder);

}  // namespace velm
