/*
 * Widens or unpads widgets so that translated texts show whole. fit_button_texts measures each
 * button's text against the style's content rectangle. It first strips horizontal padding and
 * grows a fixed width only if that is still not enough. fit_label_texts uses label_text_need. On a
 * bounded label's first growth it stores the built width in dynamic properties, so later calls,
 * such as after a language switch, measure against that width and can shrink back to it.
 * fit_tab_titles moves the splitter so that the tab bar's preferred width fits, never taking the
 * other side below its minimum.
 */
#include "window/button_fit.h"

#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <algorithm>
#include <QStyle>
#include <QStyleOptionButton>

namespace velm {

namespace {

// Width the current style leaves for the button's text inside its frame and padding.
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
    // The padding rule is appended only once, so repeated calls do not keep lengthening the sheet.
    if (!b->styleSheet().contains(QLatin1String("padding-left:0px"))) {
      b->setStyleSheet(b->styleSheet() + QStringLiteral("padding-left:0px;padding-right:0px;"));
      b->ensurePolished();
    }
    const int room = text_room(b);
    // Only buttons with equal minimum and maximum widths are widened. Example: width 68, need 70
    // and room 60 give setFixedWidth(78).
    if (need > room && b->minimumWidth() == b->maximumWidth())
      b->setFixedWidth(b->width() + need - room);
  }
}

int label_text_need(QLabel* l) {
  // Zero means no single-line need: wrapped and rich-text labels do not lay out as one measured
  // line.
  if (!l || l->wordWrap() || l->text().isEmpty()) return 0;
  if (l->textFormat() == Qt::RichText ||
      (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text())))
    return 0;
  l->ensurePolished();
  const QFontMetrics fm = l->fontMetrics();
  int text = 0;
  for (const QString& line : l->text().split(QLatin1Char('\n')))
    text = std::max(text, fm.horizontalAdvance(line));
  // What the label keeps around its text: frame and contents margins, its margin, and the indent
  // it takes by default when it has a frame.
  const QMargins m = l->contentsMargins();
  int indent = l->indent();
  // A negative indent is Qt's automatic one: half the width of an 'x' when the label has a frame,
  // otherwise none.
  if (indent < 0) indent = l->frameWidth() > 0 ? fm.horizontalAdvance(QLatin1Char('x')) / 2 : 0;
  // The indent counts only for left or right alignment.
  const bool indented = (l->alignment() & (Qt::AlignLeft | Qt::AlignRight)) != 0;
  return text + m.left() + m.right() + 2 * l->margin() + (indented ? indent : 0);
}

void fit_label_texts(QWidget* root) {
  if (!root) return;
  static const char* kBuiltMin = "velm_built_min_width";
  static const char* kBuiltMax = "velm_built_max_width";
  for (QLabel* l : root->findChildren<QLabel*>()) {
    // The width the builder gave the label, remembered the first time it had to grow.
    const QVariant built_min = l->property(kBuiltMin);
    const QVariant built_max = l->property(kBuiltMax);
    const int base_min = built_min.isValid() ? built_min.toInt() : l->minimumWidth();
    const int base_max = built_max.isValid() ? built_max.toInt() : l->maximumWidth();
    if (base_max >= QWIDGETSIZE_MAX) continue;  // not bounded: the layout gives it its text's width
    const int need = label_text_need(l);
    const int want_max = std::max(base_max, need);
    // A label built with a fixed width stays fixed at the new width, while a range keeps its built
    // minimum. Example: built 80..80 with need 95 becomes 95..95; a later need of 60 returns it to
    // 80..80.
    const int want_min = base_min == base_max ? want_max : base_min;
    if (want_max == l->maximumWidth() && want_min == l->minimumWidth()) continue;
    // The built widths are recorded only once, so the base stays the builder's width across every
    // later switch.
    if (!built_max.isValid()) {
      l->setProperty(kBuiltMin, base_min);
      l->setProperty(kBuiltMax, base_max);
    }
    l->setMinimumWidth(want_min);
    l->setMaximumWidth(want_max);
  }
}

void fit_tab_titles(QTabWidget* tabs) {
  if (!tabs) return;
  auto* splitter = qobject_cast<QSplitter*>(tabs->parentWidget());
  // Acts only on the built layout: the tabs as the first of exactly two splitter panes.
  if (!splitter || splitter->count() != 2 || splitter->widget(0) != tabs) return;
  QTabBar* bar = tabs->tabBar();
  bar->ensurePolished();
  constexpr int kPaneRoom = 8;  // the pane's frame and the tab bar's inset
  const int need = bar->sizeHint().width() + kPaneRoom;
  const QList<int> sizes = splitter->sizes();
  const bool laid_out = splitter->isVisible() && sizes.size() == 2;
  // Before the splitter is shown its sizes are not reliable, so the builder's 560/940 split is
  // used.
  const int left = laid_out ? sizes[0] : 560;
  const int right = laid_out ? sizes[1] : 940;
  QWidget* other = splitter->widget(1);
  const int right_min = std::max(other->minimumWidth(), other->minimumSizeHint().width());
  // Growth is capped by what the right pane can give. Example: need 620, left 560, right 940 with
  // minimum 600 gives min(60, 340) = 60, so the split becomes 620/880.
  const int grow = std::min(need - left, right - right_min);
  if (grow > 0) splitter->setSizes({left + grow, right - grow});
  else if (!laid_out) splitter->setSizes({left, right});
}

}  // namespace velm
