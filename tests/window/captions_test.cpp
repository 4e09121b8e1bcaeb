// Every caption of the window shows its whole text in both languages, also after a language
// switch, and every settings tab can be reached at the window's default size.
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "app/halvane.h"
#include "support/env.h"
#include "support/window_env.h"
#include "window/button_fit.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

using testing::WindowEnv;

// The shown labels (on every settings tab in turn) whose text is wider than the room inside them.
QStringList cut_captions(Halvane& w) {
  QStringList out;
  const int current = w._left_tabs->currentIndex();
  for (int tab = 0; tab < w._left_tabs->count(); ++tab) {
    w._left_tabs->setCurrentIndex(tab);
    testing::pump_events(20);
    for (QLabel* l : w.findChildren<QLabel*>()) {
      if (!l->isVisible()) continue;
      const int need = label_text_need(l);
      if (need == 0) continue;
      if (need > l->width())
        out << QString("tab %1: \"%2\" (%3 > %4)").arg(tab).arg(l->text()).arg(need).arg(l->width());
    }
  }
  w._left_tabs->setCurrentIndex(current);
  return out;
}

// Tab titles that lie outside the tab bar with the tab bar scrolled to its start.
QStringList hidden_tabs(Halvane& w) {
  QStringList out;
  QTabBar* bar = w._left_tabs->tabBar();
  for (int i = 0; i < bar->count(); ++i)
    if (!bar->rect().contains(bar->tabRect(i))) out << bar->tabText(i);
  return out;
}

TEST(Captions, EveryCaptionFitsInBothLanguagesAndAfterSwitching) {
  WindowEnv env;  // starts in "zh"
  Halvane w;
  w.show();
  testing::pump_events(50);
  for (const char* step : {"zh", "en", "zh", "en"}) {
    SCOPED_TRACE(step);
    if (get_language() != QLatin1String(step)) w._lang_btn->click();
    testing::pump_events(50);
    ASSERT_EQ(get_language(), QLatin1String(step));
    const QStringList cut = cut_captions(w);
    EXPECT_TRUE(cut.isEmpty()) << cut.join("\n").toStdString();
    const QStringList hidden = hidden_tabs(w);
    EXPECT_TRUE(hidden.isEmpty()) << hidden.join(", ").toStdString();
  }
}

TEST(Captions, GrowToTheirTextAndBackToTheBuiltWidth) {
  QWidget page;
  QLabel* kit = _lbl("Crop", 70);
  QLabel* bounded = new QLabel("Short");
  bounded->setMaximumWidth(60);
  QLabel* free_label = new QLabel("Not bounded at all");
  for (QLabel* l : {kit, bounded, free_label}) l->setParent(&page);

  fit_label_texts(&page);
  EXPECT_EQ(kit->minimumWidth(), 70);
  EXPECT_EQ(kit->maximumWidth(), 70);
  EXPECT_EQ(bounded->maximumWidth(), 60);

  kit->setText("Interpolation used when pasting the face back");
  bounded->setText("A much longer text than sixty pixels");
  fit_label_texts(&page);
  EXPECT_GE(kit->minimumWidth(), label_text_need(kit));
  EXPECT_EQ(kit->minimumWidth(), kit->maximumWidth());  // still a fixed caption
  EXPECT_GE(bounded->maximumWidth(), label_text_need(bounded));
  EXPECT_EQ(bounded->minimumWidth(), 0);
  EXPECT_EQ(free_label->maximumWidth(), QWIDGETSIZE_MAX);

  kit->setText("Crop");
  bounded->setText("Short");
  fit_label_texts(&page);
  EXPECT_EQ(kit->minimumWidth(), 70);
  EXPECT_EQ(kit->maximumWidth(), 70);
  EXPECT_EQ(bounded->maximumWidth(), 60);
}

}  // namespace
}  // namespace velm
