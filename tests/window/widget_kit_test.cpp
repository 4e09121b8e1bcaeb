/*
 * Tests the widget kit's builders: the real and integer slider/spin-box pairs, which must track
 * each other without echoing a change back, plus headings, separators, captions, rows, scroll
 * areas and combo boxes. The builders hand back raw widgets, so each test gives them an owner,
 * through unique_ptr or a host layout, before checking them. The pair tests use QSignalSpy counts
 * to prove that a change on one side moves the other side silently.
 */
#include "window/widget_kit.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <gtest/gtest.h>
#include <memory>

namespace velm {
namespace {

// Owns both widgets from _sf, so each case frees them. Members are destroyed in reverse order, so
// the spin box goes first.
struct Pair {
  std::unique_ptr<QSlider> sl;
  std::unique_ptr<QDoubleSpinBox> sp;
};
// Wraps the raw pair from _sf into owning pointers.
Pair make_sf(double mn, double mx, double step, int dec, double val) {
  auto [sl, sp] = _sf(mn, mx, step, dec, val);
  return {std::unique_ptr<QSlider>(sl), std::unique_ptr<QDoubleSpinBox>(sp)};
}

TEST(WidgetKit, RealPairBuildTable) {
  struct Case {
    double mn, mx, step;
    int dec;
    double val;
    // The slider counts in steps, and the value is truncated toward zero. For example, -0.29 /
    // 0.01 gives -28, not the -29 that floor would give.
    int sl_min, sl_max, sl_val;
  } cases[] = {
      {0.01, 1.0, 0.01, 2, 0.5, 1, 100, 50},
      {0, 120, 1, 0, 0, 0, 120, 0},
      {0.0, 1.0, 0.01, 2, 0.29, 0, 100, 28},   // 28.999999999999996 truncated
      {-1.0, 1.0, 0.01, 2, -0.29, -100, 100, -28},
      {0.1, 8.0, 0.1, 1, 2.2, 1, 80, 22},
      {-0.5, 0.5, 0.005, 3, 0.0, -500, 500, 0},
      {0.01, 4.0, 0.02, 2, 1.0, 1, 400, 100},
  };
  for (const Case& c : cases) {
    Pair p = make_sf(c.mn, c.mx, c.step, c.dec, c.val);
    EXPECT_EQ(p.sl->minimum(), c.sl_min) << c.val;
    EXPECT_EQ(p.sl->maximum(), c.sl_max) << c.val;
    EXPECT_EQ(p.sl->value(), c.sl_val) << c.val;
    EXPECT_EQ(p.sl->orientation(), Qt::Horizontal);
    EXPECT_DOUBLE_EQ(p.sp->minimum(), c.mn);
    EXPECT_DOUBLE_EQ(p.sp->maximum(), c.mx);
    EXPECT_DOUBLE_EQ(p.sp->singleStep(), c.step);
    EXPECT_EQ(p.sp->decimals(), c.dec);
    EXPECT_DOUBLE_EQ(p.sp->value(), c.val);
  }
}

TEST(WidgetKit, RealPairKeepsInStepWithoutEcho) {
  Pair p = make_sf(0.0, 1.0, 0.01, 2, 0.5);
  QSignalSpy sl_spy(p.sl.get(), &QSlider::valueChanged);
  QSignalSpy sp_spy(p.sp.get(), QOverload<double>::of(&QDoubleSpinBox::valueChanged));
  // 0.57 / 0.01 is 56.99999999999999, so the slider lands on 56. Only the spin box emits.
  p.sp->setValue(0.57);
  EXPECT_EQ(p.sl->value(), 56);  // truncation, not rounding
  EXPECT_EQ(sl_spy.count(), 0);
  EXPECT_EQ(sp_spy.count(), 1);
  // Moving the slider sets the spin box to 57 × 0.01 without a second spin-box signal. The slider
  // therefore stays at 57 and is not recomputed to 56.
  p.sl->setValue(57);
  EXPECT_DOUBLE_EQ(p.sp->value(), 0.57);
  EXPECT_EQ(p.sl->value(), 57);  // no echo back
  EXPECT_EQ(sl_spy.count(), 1);
  EXPECT_EQ(sp_spy.count(), 1);
  // 0.58 / 0.01 truncates to 57, so the slider does not move.
  p.sp->setValue(0.58);
  EXPECT_EQ(p.sl->value(), 57);
  // The spin box clamps to its maximum of 1.0, and the slider follows to 1.0 / 0.01 = 100.
  p.sp->setValue(5.0);  // held at the end of the range
  EXPECT_DOUBLE_EQ(p.sp->value(), 1.0);
  EXPECT_EQ(p.sl->value(), 100);
}

TEST(WidgetKit, IntPairKeepsInStepWithoutEcho) {
  auto [sl_raw, sp_raw] = _si(-40, 40, 5);
  std::unique_ptr<QSlider> sl(sl_raw);
  std::unique_ptr<QSpinBox> sp(sp_raw);
  EXPECT_EQ(sl->minimum(), -40);
  EXPECT_EQ(sp->maximum(), 40);
  EXPECT_EQ(sl->value(), 5);
  EXPECT_EQ(sp->value(), 5);
  QSignalSpy sl_spy(sl.get(), &QSlider::valueChanged);
  QSignalSpy sp_spy(sp.get(), QOverload<int>::of(&QSpinBox::valueChanged));
  sl->setValue(-7);
  EXPECT_EQ(sp->value(), -7);
  EXPECT_EQ(sp_spy.count(), 0);
  sp->setValue(12);
  EXPECT_EQ(sl->value(), 12);
  EXPECT_EQ(sl_spy.count(), 1);
}

// Passes if neither setValue reaches the widget already deleted; there is nothing else to check.
TEST(WidgetKit, PairTornDownInEitherOrderLeavesNoConnection) {
  {
    auto [sl, sp] = _sf(0, 1, 0.1, 1, 0.5);
    delete sp;
    sl->setValue(3);  // must not touch the deleted spin box
    delete sl;
  }
  {
    auto [sl, sp] = _si(0, 10, 1);
    delete sl;
    sp->setValue(4);
    delete sp;
  }
  SUCCEED();
}

TEST(WidgetKit, CaptionsHeadingsAndSeparator) {
  std::unique_ptr<QLabel> hd(_hd("Heading"));
  EXPECT_EQ(hd->objectName(), "hd");
  EXPECT_EQ(hd->text(), "Heading");
  std::unique_ptr<QFrame> sep(_sep());
  EXPECT_EQ(sep->objectName(), "sep");
  EXPECT_EQ(sep->frameShape(), QFrame::HLine);
  EXPECT_EQ(sep->maximumHeight(), 1);
  EXPECT_EQ(sep->minimumHeight(), 1);
  std::unique_ptr<QLabel> lbl(_lbl("Cap"));
  // With no width given, a caption is fixed at 70 pixels.
  EXPECT_EQ(lbl->width(), 70);
  EXPECT_EQ(lbl->minimumWidth(), 70);
  EXPECT_EQ(lbl->styleSheet(), "color:#7878a8;font-size:11px;");
  // An explicit width replaces the default 70.
  std::unique_ptr<QLabel> lbl2(_lbl("Cap", 56));
  EXPECT_EQ(lbl2->maximumWidth(), 56);
}

TEST(WidgetKit, RowAndGroupRowLayouts) {
  QWidget host;
  auto* outer = new QVBoxLayout(&host);
  auto* edit = new QLabel("w");
  QHBoxLayout* row = _row("Caption", edit);
  outer->addLayout(row);
  ASSERT_EQ(row->count(), 2);
  EXPECT_EQ(row->spacing(), 4);
  auto* cap = qobject_cast<QLabel*>(row->itemAt(0)->widget());
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->text(), "Caption");
  EXPECT_EQ(cap->maximumWidth(), 70);
  EXPECT_EQ(row->itemAt(1)->widget(), edit);
  EXPECT_EQ(row->stretch(0), 0);
  EXPECT_EQ(row->stretch(1), 0);

  auto [sl, sp] = _si(0, 10, 3);
  const int before = outer->count();
  // Adds two items to outer: a heading label, then a row in which the slider takes stretch 1 and
  // the spin box takes stretch 0.
  _grp_row(outer, "Head", sl, sp);
  ASSERT_EQ(outer->count(), before + 2);
  auto* head = qobject_cast<QLabel*>(outer->itemAt(before)->widget());
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->objectName(), "hd");
  auto* inner = qobject_cast<QHBoxLayout*>(outer->itemAt(before + 1)->layout());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->itemAt(0)->widget(), sl);
  EXPECT_EQ(inner->itemAt(1)->widget(), sp);
  EXPECT_EQ(inner->stretch(0), 1);
  EXPECT_EQ(inner->stretch(1), 0);
}

TEST(WidgetKit, ScrollAndCombo) {
  auto* page = new QWidget;
  std::unique_ptr<QScrollArea> s(_scroll(page));
  EXPECT_TRUE(s->widgetResizable());
  EXPECT_EQ(s->widget(), page);
  // An empty list gives an empty combo box.
  std::unique_ptr<QComboBox> empty(_combo({}));
  EXPECT_EQ(empty->count(), 0);
  // With items, the first one is selected.
  std::unique_ptr<QComboBox> rot(_combo({"0°", "90°", "180°", "270°"}));
  ASSERT_EQ(rot->count(), 4);
  EXPECT_EQ(rot->itemText(3), "270°");
  EXPECT_EQ(rot->currentIndex(), 0);
}

}  // namespace
}  // namespace velm
