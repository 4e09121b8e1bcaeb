#pragma once
// The one way the window shows message boxes and file dialogs. The real implementation shows
// Qt dialogs with plain text; tests install a recorder that answers without blocking.
#include <QString>
#include <QStringList>
#include <deque>
#include <mutex>
#include <vector>

class QWidget;

namespace velm {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void information(QWidget* parent, const QString& title, const QString& text);
  virtual void warning(QWidget* parent, const QString& title, const QString& text);
  virtual void critical(QWidget* parent, const QString& title, const QString& text);
  // Each returns the chosen path, or an empty text when the operator cancelled.
  virtual QString open_file(QWidget* parent, const QString& title, const QString& dir,
                            const QString& filter);
  virtual QString existing_directory(QWidget* parent, const QString& title, const QString& dir);
  virtual QString save_file(QWidget* parent, const QString& title, const QString& dir,
                            const QString& filter);
};

// The dialogs in force (the real ones unless a test installed others).
Dialogs& dialogs();
// Installs `d` (not owned; nullptr restores the real dialogs). Returns the previous one.
Dialogs* set_dialogs(Dialogs* d);

// Test double: records every box and answers file dialogs from a queue (empty text when the
// queue is empty, as if cancelled).
class RecordingDialogs final : public Dialogs {
 public:
  struct Entry {
    QString kind;  // "information", "warning", "critical", "open_file", "existing_directory", "save_file"
    QString title;
    QString text;  // message text, or the dialog's filter / start folder
  };
  void information(QWidget*, const QString& title, const QString& text) override;
  void warning(QWidget*, const QString& title, const QString& text) override;
  void critical(QWidget*, const QString& title, const QString& text) override;
  QString open_file(QWidget*, const QString& title, const QString& dir, const QString& filter) override;
  QString existing_directory(QWidget*, const QString& title, const QString& dir) override;
  QString save_file(QWidget*, const QString& title, const QString& dir, const QString& filter) override;

  void queue_answer(const QString& path);
  std::vector<Entry> entries() const;
  void clear();

 private:
  void add(const QString& kind, const QString& title, const QString& text);
  QString next_answer();
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::deque<QString> answers_;
};

// Installs a RecordingDialogs for the lifetime of this object.
class ScopedRecordingDialogs final {
 public:
  ScopedRecordingDialogs() : previous_(set_dialogs(&rec_)) {}
  ~ScopedRecordingDialogs() { set_dialogs(previous_); }
  ScopedRecordingDialogs(const ScopedRecordingDialogs&) = delete;
  ScopedRecordingDialogs& operator=(const ScopedRecordingDialogs&) = delete;
  RecordingDialogs* operator->() { return &rec_; }
  RecordingDialogs& get() { return rec_; }

 private:
  RecordingDialogs rec_;
  Dialogs* previous_;
};

}  // namespace velm
