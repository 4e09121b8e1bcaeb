// The model group of the swapper panel: models folder listing, browsing, device and model
// choice, morph-factor switch.
#include "face_panels/model_list.h"

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>

#include "common/dialogs.h"
#include "face_panels/face_panels.h"
#include "outside/face_engine.h"
#include "outside/lang.h"

namespace velm {

// Both bounds keep odd names whole: a leading-only dot (".dfm") and a trailing dot ("a.", dot 1
// equals size-1) return the name unchanged. For "m.dfm" the last dot is at 1, giving "m".
QString dfm_stem(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const int dot = name.lastIndexOf('.');
  if (dot > 0 && dot < name.size() - 1) return name.left(dot);
  return name;
}

QStringList sorted_dfm_names(const QString& dir) {
  QDir d(dir);
  // The empty-path check must come first, because a QDir built from an empty path refers to the
  // current folder.
  if (dir.isEmpty() || !d.exists()) return {};
  // Hidden and system entries are listed, and so is any entry type whose name ends in ".dfm".
  // NoSort is used because the names are ordered below.
  const QStringList all =
      d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
  QStringList matches;
  for (const QString& n : all)
    if (n.endsWith(".dfm", Qt::CaseInsensitive)) matches << n;
  // Compare whole code points, not UTF-16 units, so names beyond the basic plane sort in place.
  auto key = [](const QString& s) { return s.toLower().toUcs4(); };
  std::sort(matches.begin(), matches.end(), [&](const QString& a, const QString& b) {
    const auto ka = key(a), kb = key(b);
    // Names equal once lower-cased, such as "A.dfm" and "a.dfm", fall back to raw code points. "A"
    // (65) sorts before "a" (97), so the order never depends on the listing.
    if (ka != kb) return ka < kb;
    return a.toUcs4() < b.toUcs4();
  });
  return matches;
}

void refresh_model_list(QComboBox* model_cb, const QString& dir) {
  const QSignalBlocker block(model_cb);  // released on every way out
  model_cb->clear();
  // The placeholder sits at index 0 with empty data. connect_model_choice's check treats empty
  // data as nothing to load, and read_model_choice passes it on as an empty path.
  model_cb->addItem(t("swap_select_model"), QString());
  const QDir d(dir);
  for (const QString& name : sorted_dfm_names(dir))
    model_cb->addItem(dfm_stem(name), QDir::toNativeSeparators(d.filePath(name)));
}

void browse_model(QWidget* parent, QComboBox* model_cb, const QString& dir) {
  const QString path = dialogs().open_file(parent, "选择 DFM", dir, "DFM (*.dfm);;所有(*)");
  if (path.isEmpty()) return;
  for (int i = 0; i < model_cb->count(); ++i) {
    if (model_cb->itemData(i).toString() == path) {
      model_cb->setCurrentIndex(i);
      return;
    }
  }
  // The " *" marks an entry added by the dialog rather than found in the folder, and the next
  // refresh drops it. Unlike a refill, selecting it here emits currentIndexChanged, so the load
  // hook runs.
  model_cb->addItem(dfm_stem(path) + " *", path);
  model_cb->setCurrentIndex(model_cb->count() - 1);
}

ModelChoice read_model_choice(const QComboBox* dev_cb, const QComboBox* model_cb) {
  ModelChoice c;
  c.device = dev_cb->currentText();
  const QVariant d = model_cb->currentData();
  c.path = d.isValid() ? d.toString() : QString();
  return c;
}

void connect_model_choice(QComboBox* model_cb, QObject* context, std::function<void()> on_load) {
  // Tying the connection to `context` ends it when that object is destroyed, even while the combo
  // lives on.
  QObject::connect(model_cb, QOverload<int>::of(&QComboBox::currentIndexChanged), context,
                   [model_cb, on_load = std::move(on_load)](int) {
                     const QVariant d = model_cb->currentData();
                     if (d.isValid() && !d.toString().isEmpty()) on_load();
                   });
}

void set_morph_enabled(QSlider* mf_sl, QDoubleSpinBox* mf_sp, bool on) {
  mf_sl->setEnabled(on);
  mf_sp->setEnabled(on);
  const QString tip = on ? QString() : t("swap_morph_unsupported");
  mf_sl->setToolTip(tip);
  mf_sp->setToolTip(tip);
  // Only the spin box is set to 0.0. A disabled factor therefore reads back as no morphing through
  // any getter that reads the spin box.
  if (!on) mf_sp->setValue(0.0);
}

QStringList available_face_devices() {
  // Any exception from the engine's device query, of whatever type, leaves a list holding only
  // "CPU".
  try {
    return get_available_devices();
  } catch (...) {
    return {"CPU"};
  }
}

}  // namespace velm
