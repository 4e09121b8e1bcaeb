#pragma once
// The About box of the main window.
class QDialog;
class QWidget;

namespace velm {

// The dialog the "ⓘ" button runs modally: title, version, copyright, author, disclaimer, notice
// and an OK button that accepts it.
QDialog* make_about_dialog(QWidget* parent);

}  // namespace velm
