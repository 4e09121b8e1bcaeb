/*
 * Provides the pieces every face panel is assembled from. A panel first takes make_panel_frame's
 * widget and layout, then calls add_group once per section and fills the returned layout with
 * rows. Combo entries whose item data holds a key are read back with current_data_text and its
 * fallback.
 */
#include "face_panels/panel_parts.h"

#include <QComboBox>
#include <QGroupBox>
#include <QVBoxLayout>

namespace velm {

PanelFrame make_panel_frame() {
  auto* w = new QWidget;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(6, 6, 6, 6);
  lay->setSpacing(5);
  return {w, lay};
}

std::pair<QGroupBox*, QVBoxLayout*> add_group(QVBoxLayout* lay, const QString& title, int spacing) {
  auto* grp = new QGroupBox(title);
  auto* g = new QVBoxLayout(grp);
  if (spacing >= 0) g->setSpacing(spacing);
  lay->addWidget(grp);
  return {grp, g};
}

std::string current_data_text(const QComboBox* cb, const char* fallback) {
  const QVariant d = cb->currentData();
  const QString s = d.isValid() ? d.toString() : QString();
  return s.isEmpty() ? std::string(fallback) : s.toStdString();
}

}  // namespace velm
