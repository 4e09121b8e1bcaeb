// The window drawn on a real X11 display in both looks and both languages: the top bar takes the
// look's gradient and no button cuts its text. With VELM_SHOT_DIR set, each combination is saved
// there as a PNG for a look by eye.
#include <QAbstractButton>
#include <QDir>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "app/halvane.h"
#include "support/env.h"
#include "support/window_env.h"

namespace velm {
namespace {

bool near(const QColor& a, const QColor& b, int tol = 24) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

// Buttons on the visible pages whose text is wider than the room inside them.
QStringList cut_buttons(QWidget* root) {
  QStringList out;
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (!b->isVisible() || b->text().isEmpty()) continue;
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    const int room = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
    const int need = b->fontMetrics().horizontalAdvance(b->text());
    if (need > room) out << QString("%1 (%2 > %3)").arg(b->text()).arg(need).arg(room);
  }
  return out;
}

TEST(LooksX11, FourCombinationsDrawTheirLookWithUncutButtons) {
  const QString shot_dir = qEnvironmentVariable("VELM_SHOT_DIR");
  for (bool dark : {false, true}) {
    for (const char* lang : {"zh", "en"}) {
      SCOPED_TRACE(std::string(dark ? "dark " : "light ") + lang);
      testing::WindowEnv env;
      Halvane w;
      w.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testing::kEventWaitMs));
      testing::pump_events(100);
      // As the operator does it: through the top bar's buttons on the shown window.
      if (QString(lang) != "zh") w._lang_btn->click();
      if (dark) w._theme_btn->click();
      testing::pump_events(200);
      for (int tab = 0; tab < w._left_tabs->count(); ++tab) {
        w._left_tabs->setCurrentIndex(tab);
        testing::pump_events(50);
        const QStringList cut = cut_buttons(&w);
        EXPECT_TRUE(cut.isEmpty()) << "tab " << tab << ": " << cut.join(", ").toStdString();
        if (!shot_dir.isEmpty())
          w.grab().save(QDir(shot_dir).filePath(
              QString("window_%1_%2_tab%3.png").arg(dark ? "dark" : "light", lang).arg(tab, 2, 10, QChar('0'))));
      }
      w._left_tabs->setCurrentIndex(0);
      testing::pump_events(50);
      const QImage bar = w._top_bar->grab().toImage();
      EXPECT_TRUE(near(bar.pixelColor(bar.width() / 2, 2),
                       dark ? QColor("#0a0a23") : QColor("#dadafa")))
          << bar.pixelColor(bar.width() / 2, 2).name().toStdString();
      const QImage page = w.grab().toImage();
      // The settings column shows the look's page colour.
      const QPoint probe = w._left_tabs->mapTo(&w, QPoint(w._left_tabs->width() / 2, w._left_tabs->height() - 4));
      EXPECT_TRUE(near(page.pixelColor(probe), dark ? QColor("#0c0c18") : QColor("#f2f2fa"), 40))
          << page.pixelColor(probe).name().toStdString();
    }
  }
}

}  // namespace
}  // namespace velm
