// The look switch: the keyed sheet's text, and, on real windows, that a switch draws exactly what
// putting the look's whole sheet on the window draws, on the shown page and on pages chosen later.
#include <QImage>
#include <QLabel>
#include <QTabWidget>
#include <gtest/gtest.h>

#include "app/halvane.h"
#include "outside/lang.h"
#include "support/env.h"
#include "support/window_env.h"
#include "window/styles.h"
#include "window/theme_switch.h"

namespace velm {
namespace {

using testing::WindowEnv;

TEST(ThemeSwitchSheet, EverySelectorIsKeyedAsDescendantAndAsTheWindowItself) {
  const QString sheet = QStringLiteral(
      "\nQMainWindow,QWidget{background:#000;}\n/* note */QTabWidget#left_tabs QTabBar::tab:selected{color:#111;}\n"
      "QWidget > QLabel{color:#222;}\n");
  EXPECT_EQ(keyed_look_sheet(sheet, "dark"),
            "*[look=\"dark\"] QMainWindow,QMainWindow[look=\"dark\"],*[look=\"dark\"] QWidget,QWidget[look=\"dark\"]"
            "{background:#000;}\n"
            "*[look=\"dark\"] QTabWidget#left_tabs QTabBar::tab:selected,"
            "QTabWidget#left_tabs QTabBar[look=\"dark\"]::tab:selected{color:#111;}\n"
            "*[look=\"dark\"] QWidget > QLabel,QWidget > QLabel[look=\"dark\"]{color:#222;}\n");
  // Both looks, each rule once per look.
  const QString both = looks_sheet();
  EXPECT_EQ(both.count('{'), window_sheet(false).count('{') + window_sheet(true).count('{'));
  EXPECT_EQ(look_name(true), "dark");
  EXPECT_EQ(look_name(false), "light");
}

// What the window looked like when a switch put the look's whole sheet on it.
void old_switch(Halvane& w, bool dark) {
  w._dark_mode = dark;
  w.setStyleSheet(window_sheet(dark));
  w._theme_btn->setText(dark ? t("top_light_mode") : t("top_dark_mode"));
  w._top_bar->setStyleSheet(dark ? TOP_BAR_DARK : TOP_BAR_LIGHT);
  for (QLabel* lbl : w._top_bar->findChildren<QLabel*>()) {
    const QString name = lbl->objectName();
    if (name != "status_lbl" && name != "fps_hdr" && name != "logo_icon") lbl->setStyleSheet(title_style(dark));
  }
}

// The window's picture once its layout has settled (two grabs in a row agree).
QImage shot(Halvane& w) {
  QImage last;
  for (int i = 0; i < 40; ++i) {
    testing::pump_events(20);
    QImage now = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

TEST(ThemeSwitchLook, SwitchDrawsWhatTheWholeSheetDrawsOnEveryPage) {
  WindowEnv env;
  Halvane fresh;  // the light look as constructed
  Halvane ours;
  Halvane old;
  for (Halvane* w : {&fresh, &ours, &old}) {
    w->_timer->stop();
    w->resize(1500, 860);
    w->show();
  }
  ASSERT_TRUE(shot(ours) == shot(fresh));

  ours._toggle_theme();
  old_switch(old, true);
  EXPECT_EQ(ours.property("look").toString(), "dark");
  EXPECT_TRUE(shot(ours) == shot(old)) << "dark, first page";

  // Pages that were hidden during the switch take the look when their tab is chosen.
  for (const int tab : {3, 1, 9}) {
    ours._left_tabs->setCurrentIndex(tab);
    old._left_tabs->setCurrentIndex(tab);
    EXPECT_TRUE(shot(ours) == shot(old)) << "dark, tab " << tab;
  }

  // Back to light, as the whole light sheet put back on the window draws it, also for pages
  // never seen dark; and the shown page as a fresh window draws it.
  ours._toggle_theme();
  old_switch(old, false);
  EXPECT_EQ(ours.property("look").toString(), "light");
  EXPECT_TRUE(shot(ours) == shot(old)) << "light again, tab 9";
  for (const int tab : {0, 5}) {
    ours._left_tabs->setCurrentIndex(tab);
    old._left_tabs->setCurrentIndex(tab);
    EXPECT_TRUE(shot(ours) == shot(old)) << "light again, tab " << tab;
  }
  fresh._left_tabs->setCurrentIndex(5);
  testing::pump_events(50);
  const auto page_of = [](Halvane& w) { return w._left_tabs->currentWidget()->grab().toImage(); };
  EXPECT_TRUE(page_of(ours) == page_of(fresh)) << "tab 5 page";
}

}  // namespace
}  // namespace velm
