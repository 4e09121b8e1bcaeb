// The state looks of the window sheet drawn on a real X11 display: disabled controls differ from
// enabled ones, checked buttons from unchecked ones, combo and spin boxes show their arrows, and
// the preview toolbar's button texts stand out from the dark strip in both looks, and so does every
// tooltip's text from its box.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>

#include "app/halvane.h"
#include "support/env.h"
#include "support/window_env.h"
#include "window/styles.h"

namespace velm {
namespace {

// Pixels whose colours differ by more than a little between two pictures of the same size.
int differing_pixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return a.width() * a.height();
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) > 24) ++n;
    }
  return n;
}

double luminance(const QColor& c) {
  auto lin = [](double v) {
    v /= 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast any pixel of `img` has against `against`, leaving out a border `margin`
// pixels wide (1 when no pixel is left).
double max_contrast(const QImage& img, const QColor& against, int margin) {
  double best = 1.0;
  for (int y = margin; y < img.height() - margin; ++y)
    for (int x = margin; x < img.width() - margin; ++x) best = std::max(best, contrast(against, img.pixelColor(x, y)));
  return best;
}

// The strongest contrast any pixel of `img` has against the colour at its centre-left edge
// inside the border (the button's face).
double text_contrast(const QImage& img) { return max_contrast(img, img.pixelColor(4, img.height() / 2), 3); }

// A page in one look, holding the controls under test.
struct Page {
  explicit Page(bool dark) {
    root->setStyleSheet(window_sheet(dark));
    auto* lay = new QVBoxLayout(root.get());
    combo->addItems({"One", "Two"});
    spin->setRange(0, 100);
    spin->setValue(50);
    dspin->setRange(0, 1);
    dspin->setValue(0.5);
    check->setText("Virtual camera");
    line->setText("1280");
    slider->setRange(0, 10);
    slider->setValue(5);
    plain->setCheckable(true);
    abtn->setObjectName("abtn");
    abtn->setCheckable(true);
    for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, dspin, check, line, slider, plain, abtn}) {
      w->setFixedSize(140, 28);
      lay->addWidget(w);
    }
    root->resize(200, 360);
    root->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get(), testing::kEventWaitMs));
    testing::pump_events(50);
  }
  QImage shot(QWidget* w) {
    testing::pump_events(30);
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  QComboBox* combo = new QComboBox;
  QSpinBox* spin = new QSpinBox;
  QDoubleSpinBox* dspin = new QDoubleSpinBox;
  QCheckBox* check = new QCheckBox;
  QLineEdit* line = new QLineEdit;
  QSlider* slider = new QSlider(Qt::Horizontal);
  QPushButton* plain = new QPushButton("Record");
  QPushButton* abtn = new QPushButton("Float");
};

TEST(StatesX11, DisabledAndCheckedLooksDifferInBothLooks) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Page p(dark);
    // Disabled against enabled: a clear part of the control changes.
    for (QWidget* w : std::initializer_list<QWidget*>{p.combo, p.spin, p.dspin, p.check, p.line, p.slider, p.abtn}) {
      const QImage on = p.shot(w);
      w->setEnabled(false);
      const QImage off = p.shot(w);
      w->setEnabled(true);
      EXPECT_GT(differing_pixels(on, off), on.width() * on.height() / 20)
          << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
    // Checked against unchecked, for a plain button and a secondary one.
    for (QPushButton* b : {p.plain, p.abtn}) {
      const QImage up = p.shot(b);
      b->setChecked(true);
      const QImage down = p.shot(b);
      b->setChecked(false);
      EXPECT_GT(differing_pixels(up, down), up.width() * up.height() / 5) << b->text().toStdString();
    }
  }
}

TEST(StatesX11, ComboAndSpinBoxesDrawTheirArrows) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Page p(dark);
    // The right end of each box (where the arrows sit) is not a blank face: it holds pixels of
    // a colour other than the box's background, and an empty box shows them too.
    p.line->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{p.combo, p.spin, p.dspin}) {
      const QImage img = p.shot(w);
      const QColor face = img.pixelColor(img.width() / 2, 3);
      int marks = 0;
      for (int y = 4; y < img.height() - 4; ++y)
        for (int x = img.width() - 14; x < img.width() - 3; ++x)
          if (contrast(face, img.pixelColor(x, y)) > 2.0) ++marks;
      EXPECT_GE(marks, 8) << w->metaObject()->className();
    }
  }
}

TEST(StatesX11, PreviewToolbarTextsReadableOnTheStrip) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    testing::WindowEnv env;
    Halvane w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testing::kEventWaitMs));
    if (dark) w._theme_btn->click();
    testing::pump_events(100);
    for (QPushButton* b : {w.orig_btn, w._float_btn}) {
      EXPECT_GE(text_contrast(b->grab().toImage()), 4.5) << b->text().toStdString();
      b->setChecked(true);
      testing::pump_events(50);
      EXPECT_GE(text_contrast(b->grab().toImage()), 4.5) << b->text().toStdString() << " checked";
      b->setChecked(false);
    }
    // The topmost button is disabled until the floating preview shows: it looks dimmer.
    const QImage dim = w._topmost_btn->grab().toImage();
    w._topmost_btn->setEnabled(true);
    testing::pump_events(50);
    const QImage lit = w._topmost_btn->grab().toImage();
    EXPECT_GT(text_contrast(lit), text_contrast(dim));
  }
}

// The colour most pixels of `img` have (a tooltip's box).
QColor commonest(const QImage& img) {
  std::map<QRgb, int> seen;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ++seen[img.pixel(x, y) | 0xFF000000u];
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, n] : seen)
    if (n > most) {
      best = rgb;
      most = n;
    }
  return QColor::fromRgb(best);
}

// Asks `owner` for its tooltip as hovering does (a help event at its centre, offered to the
// application's filters and then to the widget and its parents), and returns a picture of the tip
// (empty when none showed). The tip is then thrown away, so that the next one is made afresh.
QImage tooltip_of(QWidget* owner) {
  const QPoint at = owner->rect().center();
  QHelpEvent hover(QEvent::ToolTip, at, owner->mapToGlobal(at));
  QCoreApplication::sendEvent(owner, &hover);
  QWidget* tip = nullptr;
  testing::wait_until([&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
    return tip != nullptr;
  });
  if (!tip) return {};
  const QImage img = tip->grab().toImage().convertToFormat(QImage::Format_RGB32);
  delete tip;
  return img;
}

// Every tooltip the window shows, on every page of the settings column, the top bar's and the
// preview toolbar's included: its text stands out from its box in both looks.
TEST(StatesX11, EveryTooltipReadableInBothLooks) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    testing::WindowEnv env;
    Halvane w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testing::kEventWaitMs));
    if (dark) w._theme_btn->click();
    testing::pump_events(100);
    std::set<QWidget*> checked;
    for (int tab = 0; tab < w._left_tabs->count(); ++tab) {
      w._left_tabs->setCurrentIndex(tab);
      testing::pump_events(50);
      for (QWidget* owner : w.findChildren<QWidget*>()) {
        if (owner->toolTip().isEmpty() || !owner->isVisible()) continue;
        const QImage tip = tooltip_of(owner);
        const std::string name = owner->metaObject()->className() + std::string(" ") +
                                 owner->objectName().toStdString() + " \"" + owner->toolTip().toStdString() + "\"";
        ASSERT_FALSE(tip.isNull()) << name;
        const QColor box = commonest(tip);
        EXPECT_GE(max_contrast(tip, box, 0), 4.5) << name << " on " << box.name().toStdString();
        checked.insert(owner);
      }
    }
    // The top bar's and the preview toolbar's tips were among them.
    for (QWidget* must : std::initializer_list<QWidget*>{w._theme_btn, w._lang_btn, w.orig_btn, w._preview_save_btn})
      EXPECT_EQ(checked.count(must), 1u) << must->toolTip().toStdString();
  }
}

}  // namespace
}  // namespace velm
