#pragma once
// The swapper panel's model group: the device choice, the model list filled from the models
// folder, picking a model file by dialog, the current ModelChoice and the morph-factor switch.
#include <QString>
#include <QStringList>
#include <functional>

#include "face_panels/face_records.h"

class QComboBox;
class QDoubleSpinBox;
class QObject;
class QSlider;
class QWidget;

namespace velm {

// A file name or path without its last extension ("a.b.dfm" -> "a.b"; ".dfm" stays ".dfm").
QString dfm_stem(const QString& path);

// Names of the entries directly in `dir` whose names end in ".dfm" in any case, ordered by
// their lower-cased names code point by code point (ties by the names themselves). Empty when
// the folder is missing or cannot be listed.
QStringList sorted_dfm_names(const QString& dir);

// Fills `model_cb` with the placeholder (data "") and one entry (stem, full path) per model in
// `dir`, with the combo's signals blocked: the placeholder ends current and no index change is
// emitted.
void refresh_model_list(QComboBox* model_cb, const QString& dir);

// Asks for a model file (the dialog starts in `dir`); selects the entry that carries the picked
// path, or appends ("stem *", path) and selects it. A cancelled dialog changes nothing.
void browse_model(QWidget* parent, QComboBox* model_cb, const QString& dir);

// The device choice's current text and the model choice's current data ("" when none).
ModelChoice read_model_choice(const QComboBox* dev_cb, const QComboBox* model_cb);

// The model-choice hook: runs `on_load` whenever the model choice gets a new current entry that
// carries a path (a refill, which blocks the signals, and the placeholder load nothing). The
// connection lives as long as `context`.
void connect_model_choice(QComboBox* model_cb, QObject* context, std::function<void()> on_load);

// Switches the morph-factor pair on or off; off also puts the factor to 0.0.
void set_morph_enabled(QSlider* mf_sl, QDoubleSpinBox* mf_sp, bool on);

}  // namespace velm
