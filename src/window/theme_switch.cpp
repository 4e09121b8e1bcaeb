// Theme switching between the light and the dark look.
#include "window/theme_switch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QStyle>
#include <QTabWidget>
#include <QToolTip>

#include "app/halvane.h"
#include "outside/lang.h"
#include "window/styles.h"

namespace velm {

namespace {

const char kLookProperty[] = "look";
// Set on a settings page whose widgets still wear the previous look.
const char kStaleProperty[] = "look_stale";

// `selector` keyed to the look: as a descendant of the keyed window, and as the window itself
// (the attribute goes on the last compound, before its pseudo-states and sub-controls).
QString keyed_selector(const QString& selector, const QString& attr) {
  const QString s = selector.trimmed();
  if (s.isEmpty()) return {};
  int last = -1;
  for (int i = s.size() - 1; i >= 0; --i) {
    if (s[i].isSpace() || s[i] == QLatin1Char('>')) {
      last = i;
      break;
    }
  }
  const int start = last + 1;
  int colon = s.indexOf(QLatin1Char(':'), start);
  if (colon < 0) colon = s.size();
  QString self = s;
  self.insert(colon, attr);
  return QStringLiteral("*") + attr + QLatin1Char(' ') + s + QLatin1Char(',') + self;
}

// Restyles `w` and everything below it, parents first, skipping pages that wait for their tab.
void restyle_tree(QWidget* w) {
  if (w->property(kStaleProperty).toBool()) return;
  QStyle* style = w->style();
  style->unpolish(w);
  style->polish(w);
  QEvent changed(QEvent::StyleChange);
  QCoreApplication::sendEvent(w, &changed);
  w->update();
  for (QObject* child : w->children())
    if (child->isWidgetType()) restyle_tree(static_cast<QWidget*>(child));
}

// Shows the tooltips of a looked window's widgets on behalf of the window itself. Qt styles a tip
// with the sheets of the widget that shows it and of all that widget's parents, so a label's own
// "color:#5599ff" or the preview strip's dark background would reach the tip and leave it
// unreadable in one look or the other. Shown for the window, a tip wears the window's sheet alone;
// it still hides as soon as the pointer leaves the widget.
class TooltipRouter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::ToolTip || !o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    QWidget* window = w->window();
    if (window == w || w->toolTip().isEmpty() || !window->property(kLookProperty).isValid()) return false;
    const auto* help = static_cast<QHelpEvent*>(e);
    QToolTip::showText(help->globalPos(), w->toolTip(), window, QRect(w->mapTo(window, QPoint(0, 0)), w->size()),
                       w->toolTipDuration());
    return true;
  }
};

void route_tooltips() {
  static QPointer<TooltipRouter> router;
  if (router || !QCoreApplication::instance()) return;
  router = new TooltipRouter(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(router);
}

}  // namespace

QString keyed_look_sheet(const QString& sheet, const QString& look) {
  QString text = sheet;
  text.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"), QRegularExpression::DotMatchesEverythingOption));
  const QString attr = QStringLiteral("[look=\"") + look + QStringLiteral("\"]");
  QString out;
  int pos = 0;
  while (true) {
    const int open = text.indexOf(QLatin1Char('{'), pos);
    if (open < 0) break;
    const int close = text.indexOf(QLatin1Char('}'), open);
    if (close < 0) break;
    QStringList keyed;
    for (const QString& sel : text.mid(pos, open - pos).split(QLatin1Char(','))) {
      const QString k = keyed_selector(sel, attr);
      if (!k.isEmpty()) keyed << k;
    }
    if (!keyed.isEmpty()) out += keyed.join(QLatin1Char(',')) + text.mid(open, close - open + 1) + QLatin1Char('\n');
    pos = close + 1;
  }
  return out;
}

QString looks_sheet() {
  return keyed_look_sheet(window_sheet(false), look_name(false)) + keyed_look_sheet(window_sheet(true), look_name(true));
}

QString look_name(bool dark) { return dark ? QStringLiteral("dark") : QStringLiteral("light"); }

void apply_initial_look(QWidget* window, bool dark) {
  route_tooltips();
  window->setProperty(kLookProperty, look_name(dark));
  window->setStyleSheet(looks_sheet());
}

void switch_look(QWidget* window, QTabWidget* pages, bool dark) {
  window->setProperty(kLookProperty, look_name(dark));
  if (pages) {
    for (int i = 0; i < pages->count(); ++i)
      if (i != pages->currentIndex()) pages->widget(i)->setProperty(kStaleProperty, true);
    if (!pages->property("look_follows_tabs").toBool()) {
      pages->setProperty("look_follows_tabs", true);
      QObject::connect(pages, &QTabWidget::currentChanged, pages, [pages](int i) {
        QWidget* page = pages->widget(i);
        if (!page || !page->property(kStaleProperty).toBool()) return;
        page->setProperty(kStaleProperty, false);
        restyle_tree(page);
      });
    }
  }
  restyle_tree(window);
}

// Restyles the title labels of the top bar (every label there but the status label, the rate
// read-out and the logo) for the current look.
void restyle_top_bar_titles(QWidget* top_bar, bool dark, const QString* text) {
  if (!top_bar) return;
  for (QLabel* lbl : top_bar->findChildren<QLabel*>()) {
    const QString name = lbl->objectName();
    if (name == QLatin1String("status_lbl") || name == QLatin1String("fps_hdr") ||
        name == QLatin1String("logo_icon"))
      continue;
    if (text) lbl->setText(*text);
    lbl->setStyleSheet(title_style(dark));
  }
}

void Halvane::_toggle_theme() {
  _dark_mode = !_dark_mode;
  switch_look(this, _left_tabs, _dark_mode);
  _theme_btn->setText(_dark_mode ? t("top_light_mode") : t("top_dark_mode"));
  _top_bar->setStyleSheet(_dark_mode ? TOP_BAR_DARK : TOP_BAR_LIGHT);
  restyle_top_bar_titles(_top_bar, _dark_mode, nullptr);
}

}  // namespace velm
