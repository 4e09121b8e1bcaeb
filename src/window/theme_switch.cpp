// Theme switching between the light and the dark style sheet.
#include <QLabel>

#include "app/halvane.h"
#include "outside/lang.h"
#include "window/styles.h"

namespace velm {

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
  setStyleSheet(window_sheet(_dark_mode));
  _theme_btn->setText(_dark_mode ? t("top_light_mode") : t("top_dark_mode"));
  _top_bar->setStyleSheet(_dark_mode ? TOP_BAR_DARK : TOP_BAR_LIGHT);
  restyle_top_bar_titles(_top_bar, _dark_mode, nullptr);
}

}  // namespace velm
