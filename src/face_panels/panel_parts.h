#pragma once
// Building blocks shared by the face settings panels: the page frame every panel uses and the role tag by
// which tests and the window find a panel's widgets without widening the handles.
#include <QString>
#include <QScrollArea>
#include <QVariant>
#include <QWidget>
#include <string>

class QComboBox;
class QGroupBox;
class QVBoxLayout;

namespace velm {

// Dynamic property naming a widget's role inside its panel ("thr_sp", "browse_btn", ...).
inline constexpr const char* kPanelRoleProp = "velm_role";

template <class W>
W* tag_role(W* w, const char* role) {
  w->setProperty(kPanelRoleProp, QString::fromLatin1(role));
  return w;
}

// The first widget below `root` tagged with `role`, or nullptr.
template <class W>
W* find_role(QWidget* root, const QString& role) {
  if (!root) return nullptr;
  for (W* w : root->findChildren<W*>())
    if (w->property(kPanelRoleProp).toString() == role) return w;
  return nullptr;
}

// A panel widget with a vertical layout of margins 6 and spacing 5.
struct PanelFrame {
  QWidget* w;
  QVBoxLayout* lay;
};
PanelFrame make_panel_frame();

// A group box titled `title` with its own vertical layout of the given spacing (negative keeps
// the default), added to `lay`.
std::pair<QGroupBox*, QVBoxLayout*> add_group(QVBoxLayout* lay, const QString& title, int spacing);

// The item data of a combo's current entry as text; `fallback` when there is no current entry
// or its data is empty.
std::string current_data_text(const QComboBox* cb, const char* fallback);

}  // namespace velm
