#include "window/button_fit.h"

#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace velm {

namespace {

int text_room(QPushButton* b) {
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = b->text();
  return b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
}

}  // namespace

void fit_button_texts(QWidget* root) {
  if (!root) return;
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (b->text().isEmpty()) continue;
    b->ensurePolished();
    const int need = b->fontMetrics().horizontalAdvance(b->text());
    if (need <= text_room(b)) continue;
    if (!b->styleSheet().contains(QLatin1String("padding-left:0px"))) {
      b->setStyleSheet(b->styleSheet() + QStringLiteral("padding-left:0px;padding-right:0px;"));
      b->ensurePolished();
    }
    const int room = text_room(b);
    if (need > room && b->minimumWidth() == b->maximumWidth())
      b->setFixedWidth(b->width() + need - room);
  }
}

}  // namespace velm
