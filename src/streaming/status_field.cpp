#include "streaming/status_field.h"

#include <QLineEdit>
#include <QStyle>

#include "window/styles.h"

namespace velm {

void show_status_field(QLineEdit* field, const QString& text, bool failed, const QString& whole) {
  if (!field) return;
  field->setText(text);
  // setText leaves the cursor at the end, which scrolls a long text so that only its end shows:
  // the reason of a failure comes first, so the field shows the beginning.
  field->setCursorPosition(0);
  field->setToolTip(whole.isEmpty() ? text : whole);
  if (field->property(kFailedProperty).toBool() == failed) return;
  field->setProperty(kFailedProperty, failed);
  // A sheet's attribute selectors are matched when the widget is polished.
  field->style()->unpolish(field);
  field->style()->polish(field);
  field->update();
}

}  // namespace velm
