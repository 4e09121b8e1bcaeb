// Language switching: the choice is saved through the translation table and the window is
// re-texted at once.
#include <QLabel>
#include <QStatusBar>

#include "app/halvane.h"
#include "app/startup.h"
#include "outside/lang.h"
#include "window/button_fit.h"

namespace velm {

void restyle_top_bar_titles(QWidget* top_bar, bool dark, const QString* text);

void Halvane::_toggle_language() {
  const QString cur = get_language();
  _change_language(cur == QLatin1String("zh") ? QStringLiteral("en") : QStringLiteral("zh"));
}

void Halvane::_change_language(const QString& lang) {
  save_language_setting(lang, config_path());
  _apply_language_to_ui(lang);
}

void Halvane::_apply_language_to_ui(const QString& lang) {
  // The start hint in the status bar follows the language while it is still shown.
  const QString old_hint = t("status_init_hint");
  set_language(lang);
  _lang_btn->setText(lang == QLatin1String("zh") ? QStringLiteral("中文") : QStringLiteral("English"));
  setWindowTitle(t("app_title") + VX);
  const QString title = t("top_title");
  restyle_top_bar_titles(_top_bar, _dark_mode, &title);
  _theme_btn->setText(_dark_mode ? t("top_dark_mode") : t("top_light_mode"));
  // A run keeps saying that it runs; its colour stays as the run start set it.
  status_lbl->setText(_running ? t("status_running") : QStringLiteral("● ") + t("status_ready"));
  start_btn->setText(t("top_start"));
  stop_btn->setText(t("top_stop"));
  for (int i = 0; i < settings_tab_count(); ++i)
    if (i < _left_tabs->count()) _left_tabs->setTabText(i, t(settings_tab_key(i)));
  refresh_ui_tree(this);
  if (statusBar()->currentMessage() == old_hint) statusBar()->showMessage(t("status_init_hint"));
  fit_button_texts(this);
  fit_label_texts(this);
  fit_tab_titles(_left_tabs);
}

}  // namespace velm
