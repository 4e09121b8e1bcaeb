/*
 * Routes message boxes and file dialogs through one replaceable Dialogs object. dialogs() returns
 * the installed object or the real one, and set_dialogs swaps it without taking ownership.
 * RecordingDialogs logs each call as a (kind, title, text) entry under its mutex and answers file
 * dialogs from a first-in, first-out queue.
 */
#include "common/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace velm {
namespace {
Dialogs g_real;
// Null means the real dialogs are in force. The pointer is read and written without a lock, so
// installing dialogs belongs on the thread that shows them.
Dialogs* g_current = nullptr;

// exec blocks in a local event loop until the box is closed.
void show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
  // Texts can come from outside the window (error messages, file names): never rich text.
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}
}  // namespace

void Dialogs::information(QWidget* parent, const QString& title, const QString& text) {
  show_box(QMessageBox::Information, parent, title, text);
}
void Dialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  show_box(QMessageBox::Warning, parent, title, text);
}
void Dialogs::critical(QWidget* parent, const QString& title, const QString& text) {
  show_box(QMessageBox::Critical, parent, title, text);
}
QString Dialogs::open_file(QWidget* parent, const QString& title, const QString& dir,
                           const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, dir, filter);
}
QString Dialogs::existing_directory(QWidget* parent, const QString& title, const QString& dir) {
  return QFileDialog::getExistingDirectory(parent, title, dir);
}
QString Dialogs::save_file(QWidget* parent, const QString& title, const QString& dir,
                           const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, dir, filter);
}

Dialogs& dialogs() { return g_current ? *g_current : g_real; }

Dialogs* set_dialogs(Dialogs* d) {
  Dialogs* old = g_current;
  g_current = d;
  return old;
}

// Each call appends one entry, so a test can check both the order and the count of the boxes
// shown.
void RecordingDialogs::add(const QString& kind, const QString& title, const QString& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({kind, title, text});
}
// An empty queue gives an empty text, which callers treat as a cancelled dialog.
QString RecordingDialogs::next_answer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (answers_.empty()) return QString();
  QString a = answers_.front();
  answers_.pop_front();
  return a;
}
void RecordingDialogs::information(QWidget*, const QString& title, const QString& text) {
  add("information", title, text);
}
void RecordingDialogs::warning(QWidget*, const QString& title, const QString& text) {
  add("warning", title, text);
}
void RecordingDialogs::critical(QWidget*, const QString& title, const QString& text) {
  add("critical", title, text);
}
// The open and save dialogs record their filter as the entry text; existing_directory records its
// start folder.
QString RecordingDialogs::open_file(QWidget*, const QString& title, const QString& dir,
                                    const QString& filter) {
  add("open_file", title, filter);
  return next_answer();
}
QString RecordingDialogs::existing_directory(QWidget*, const QString& title, const QString& dir) {
  add("existing_directory", title, dir);
  return next_answer();
}
QString RecordingDialogs::save_file(QWidget*, const QString& title, const QString& dir,
                                    const QString& filter) {
  add("save_file", title, filter);
  return next_answer();
}
void RecordingDialogs::queue_answer(const QString& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(path);
}
std::vector<RecordingDialogs::Entry> RecordingDialogs::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}
// Empties both the log and any queued answers not yet used, so one test's leftovers do not answer
// the next.
void RecordingDialogs::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  answers_.clear();
}

}  // namespace velm
