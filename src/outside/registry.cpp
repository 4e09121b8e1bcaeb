/*
 * Keeps one process-wide table from component names to QObject instances, guarded by a single
 * mutex that every method takes. bind_object first answers from that table; otherwise it walks the
 * search folders in order, loads the first "<name>.so" that yields an instance, records it and
 * counts the load. register_component and unregister_component edit the same table directly, so a
 * registered object shadows any plugin file of that name.
 */
#include "outside/registry.h"

#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>

namespace velm::outside {

Registry& Registry::instance() {
  static Registry* r = new Registry();  // lives as long as the process: components are never unloaded
  return *r;
}

QStringList Registry::search_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return search_path_;
}

void Registry::set_search_path(const QStringList& dirs) {
  std::lock_guard<std::mutex> lock(mutex_);
  search_path_ = dirs;
}

void Registry::prepend_search_path(const QString& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  search_path_.prepend(dir);
}

QObject* Registry::bind_object(const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bound_.find(name);
  // The table is consulted before the name check, so an object registered under any name, even an
  // empty one or one with '/', is returned.
  if (it != bound_.end()) return it->second;
  // A name with '/' or a leading '.' is refused before any path is built from it.
  if (name.isEmpty() || name.contains('/') || name.startsWith('.'))
    throw BindError(("invalid component name: " + name).toStdString());
  QString last_error;
  for (const QString& dir : search_path_) {
    const QString file = QDir(dir).filePath(name + ".so");
    if (!QFileInfo(file).isFile()) continue;
    QPluginLoader loader(file);
    QObject* obj = loader.instance();
    if (!obj) {
      last_error = loader.errorString();
      continue;
    }
    // Only successful file loads are counted; register_component never changes this count.
    ++loads_[name];
    bound_[name] = obj;
    return obj;
  }
  // A file that existed but failed wins over "not found": with folders A (bad file) and B (no
  // file), the message carries A's loader error.
  if (!last_error.isEmpty())
    throw BindError(("cannot load component " + name + ": " + last_error).toStdString());
  throw BindError(("component not found: " + name).toStdString());
}

QObject* Registry::bound_object(const QString& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bound_.find(name);
  return it == bound_.end() ? nullptr : it->second;
}

void Registry::register_component(const QString& name, QObject* component) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_[name] = component;
}

void Registry::unregister_component(const QString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the table entry goes, so a later bind_object searches the path again and, on success,
  // counts one more load.
  bound_.erase(name);
}

int Registry::load_count(const QString& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = loads_.find(name);
  return it == loads_.end() ? 0 : it->second;
}

}  // namespace velm::outside
