#pragma once
// Binds outside components by name on first use. A component is a Qt plugin file
// "<name>.so" found in the first folder of the component search path that holds one; tests
// register in-process objects under the same names. A failed bind throws BindError, which is a
// failure of the call that needed the component.
#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velm::outside {

class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Registry final {
 public:
  static Registry& instance();

  QStringList search_path() const;
  void set_search_path(const QStringList& dirs);
  // Puts `dir` at the front, also when it is already in the list.
  void prepend_search_path(const QString& dir);

  // The component bound under `name`, loading it from the search path on first use.
  QObject* bind_object(const QString& name);
  // The component only when something already bound it; never loads (nullptr otherwise).
  QObject* bound_object(const QString& name) const;

  template <class I>
  I* bind(const QString& name) {
    I* i = qobject_cast<I*>(bind_object(name));
    if (!i) throw BindError(("component " + name + " does not offer the expected interface").toStdString());
    return i;
  }
  template <class I>
  I* find_bound(const QString& name) const {
    return qobject_cast<I*>(bound_object(name));
  }

  // Registers an object (not owned) under `name`, as if it had been bound.
  void register_component(const QString& name, QObject* component);
  void unregister_component(const QString& name);
  // How many times a component file was loaded (for tests: binding happens once).
  int load_count(const QString& name) const;

 private:
  Registry() = default;
  mutable std::mutex mutex_;
  QStringList search_path_;
  std::map<QString, QObject*> bound_;
  std::map<QString, int> loads_;
};

}  // namespace velm::outside
