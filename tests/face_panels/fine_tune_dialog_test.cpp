// The fine-tune dialog: fresh at the defaults on first opening and after a close, the same
// dialog while it is open, the reset, the echoing slider coupling and the dark sheet.
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "face_panels/face_panels.h"
#include "face_panels/fine_tune_dialog.h"
#include "face_panels/panel_test_util.h"
#include "outside/lang.h"

namespace velm {
namespace {

using testing::Page;
using testing::role;

// Handed to the panel builder as the dialog's style sheet; FirstOpeningAtDefaults expects the
// dialog's styleSheet() to equal this exact string.
const char* const kDark = "QDialog{background:#101020;}";

struct Panel {
  // Members initialise in declaration order, so tmp exists before h's initialiser builds a path
  // inside it. That folder is never created, which leaves the model list at its placeholder. page
  // then owns the panel widget and, being destroyed first, deletes it before h and tmp go.
  Panel() : h(_panel_swapper({"CPU"}, tmp.filePath("absent"), kDark)), page(h.page) {
    fine = role<QPushButton>(h.page, "fine_btn");
  }
  // Searches every descendant of the panel page and returns the first dialog currently shown, or
  // nullptr, so a hidden dialog still parented to the page is skipped.
  QDialog* visible_dialog() const {
    for (QDialog* d : h.page->findChildren<QDialog*>())
      if (d->isVisible()) return d;
    return nullptr;
  }
  QTemporaryDir tmp;
  SwapperPanelHandles h;
  Page page;
  QPushButton* fine;
};

struct Row {
  QSlider* sl;
  QDoubleSpinBox* sp;
};
// The four rows of a dialog, in order: each QHBoxLayout holding a label, slider and spin box.
std::vector<Row> rows(QDialog* d) {
  std::vector<Row> out;
  // A layout with other than three items is passed over, as is one whose second and third items
  // are not a slider and a double spin box, so button rows and outer layouts never become rows.
  for (QHBoxLayout* h : d->findChildren<QHBoxLayout*>()) {
    if (h->count() != 3) continue;
    auto* sl = qobject_cast<QSlider*>(h->itemAt(1)->widget());
    auto* sp = qobject_cast<QDoubleSpinBox*>(h->itemAt(2)->widget());
    if (sl && sp) out.push_back({sl, sp});
  }
  return out;
}

TEST(FineTuneDialog, FirstOpeningAtDefaults) {
  Panel p;
  ASSERT_TRUE(p.fine);
  EXPECT_EQ(p.fine->text(), t("blend_fine_tune_btn"));
  EXPECT_EQ(p.fine->objectName(), "abtn");
  EXPECT_EQ(p.h.page->findChild<QDialog*>(), nullptr);
  p.fine->click();
  QDialog* d = p.visible_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->isModal());
  EXPECT_EQ(d->windowTitle(), t("finetune_title"));
  EXPECT_EQ(d->styleSheet(), kDark);
  EXPECT_EQ(d->minimumWidth(), 340);
  const std::vector<Row> r = rows(d);
  ASSERT_EQ(r.size(), 4u);
  // In this table each slider range is its spin range times 100: rotation -45..45 maps to
  // -4500..4500, and scale 0.5..2.0 at value 1.0 maps to 50..200 at 100.
  struct Want {
    const char* role;
    double mn, mx, val, step;
    int dec, sl_min, sl_max, sl_val;
  } want[] = {
      {"spx", -1.0, 1.0, 0.0, 0.01, 2, -100, 100, 0},
      {"spy", -1.0, 1.0, 0.0, 0.01, 2, -100, 100, 0},
      {"spsc", 0.5, 2.0, 1.0, 0.01, 2, 50, 200, 100},
      {"sprt", -45.0, 45.0, 0.0, 0.5, 1, -4500, 4500, 0},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i].sp, role<QDoubleSpinBox>(d, want[i].role));
    EXPECT_DOUBLE_EQ(r[i].sp->minimum(), want[i].mn);
    EXPECT_DOUBLE_EQ(r[i].sp->maximum(), want[i].mx);
    EXPECT_DOUBLE_EQ(r[i].sp->value(), want[i].val);
    EXPECT_DOUBLE_EQ(r[i].sp->singleStep(), want[i].step);
    EXPECT_EQ(r[i].sp->decimals(), want[i].dec);
    EXPECT_EQ(r[i].sl->minimum(), want[i].sl_min) << want[i].role;
    EXPECT_EQ(r[i].sl->maximum(), want[i].sl_max) << want[i].role;
    EXPECT_EQ(r[i].sl->value(), want[i].sl_val) << want[i].role;
  }
  d->close();
}

TEST(FineTuneDialog, SameDialogWhileOpenFreshAfterClose) {
  Panel p;
  p.fine->click();
  // A QPointer clears itself when the dialog is deleted, which the isNull check after the deferred
  // deletions relies on instead of a dangling pointer.
  QPointer<QDialog> first = p.visible_dialog();
  ASSERT_TRUE(first);
  role<QDoubleSpinBox>(first, "spx")->setValue(0.4);
  p.fine->click();
  EXPECT_EQ(p.visible_dialog(), first.data());
  EXPECT_DOUBLE_EQ(role<QDoubleSpinBox>(first, "spx")->value(), 0.4);

  // Close through the button box: hidden, values kept in the hidden dialog.
  first->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
  EXPECT_FALSE(first->isVisible());
  EXPECT_DOUBLE_EQ(role<QDoubleSpinBox>(first, "spx")->value(), 0.4);

  // After a close, the click builds a new dialog at the defaults instead of reshowing the hidden
  // one.
  p.fine->click();
  QDialog* second = p.visible_dialog();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first.data());
  EXPECT_DOUBLE_EQ(role<QDoubleSpinBox>(second, "spx")->value(), 0.0);
  // The replaced dialog is released.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The release is deferred, so flushing DeferredDelete events is what lets first become null and
  // the page's dialog count drop to one.
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(p.h.page->findChildren<QDialog*>().size(), 1);
  second->close();
}

TEST(FineTuneDialog, ResetReturnsToDefaults) {
  Panel p;
  p.fine->click();
  QDialog* d = p.visible_dialog();
  ASSERT_NE(d, nullptr);
  const std::vector<Row> r = rows(d);
  ASSERT_EQ(r.size(), 4u);
  // Two rows are moved by spin box and one by slider. -0.7 puts slider 0 at -70, slider 33 puts
  // spin 1 at 0.33, and 12.5 puts the rotation slider at 1250.
  r[0].sp->setValue(-0.7);
  r[1].sl->setValue(33);
  r[2].sp->setValue(1.8);
  r[3].sp->setValue(12.5);
  EXPECT_EQ(r[0].sl->value(), -70);
  EXPECT_DOUBLE_EQ(r[1].sp->value(), 0.33);
  EXPECT_EQ(r[3].sl->value(), 1250);
  role<QPushButton>(d, "finetune_reset")->click();
  const double sp_want[] = {0, 0, 1, 0};
  const int sl_want[] = {0, 0, 100, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(r[i].sp->value(), sp_want[i]);
    EXPECT_EQ(r[i].sl->value(), sl_want[i]);
  }
  d->close();
}

// Unblocked coupling: an echo comes back once and settles where the reduced value puts it.
TEST(FineTuneDialog, RowCouplingEchoesAndSettles) {
  QWidget host;
  // The arguments are label, range, start value, step and decimals; the returned layout holds
  // label, slider and spin box at items 0, 1 and 2.
  auto [row, sp] = _frow("旋  转", -45, 45, 0.0, 0.5, 1);
  host.setLayout(row);
  auto* sl = qobject_cast<QSlider*>(row->itemAt(1)->widget());
  auto* lbl = qobject_cast<QLabel*>(row->itemAt(0)->widget());
  ASSERT_TRUE(sl && lbl);
  EXPECT_EQ(lbl->text(), "旋  转");
  EXPECT_EQ(lbl->maximumWidth(), 60);
  struct Case {
    int slider;
    double spin;
    int slider_after;
  } cases[] = {
      {1234, 12.3, 1230},   // 12.34 shown with one decimal; the echo pulls the slider back
      {1250, 12.5, 1250},   // exact: no echo change
      {-4499, -45.0, -4500},
      {7, 0.1, 10},
  };
  // A slider move sets the spin to slider / 100, the spin rounds to one decimal, and the change
  // comes back as trunc(spin × 100). So 1234 shows 12.3 and returns 1230, -4499 rounds to -45.0
  // and returns -4500, and 7 shows 0.1 and returns 10.
  for (const Case& c : cases) {
    sl->setValue(c.slider);
    EXPECT_DOUBLE_EQ(sp->value(), c.spin) << c.slider;
    EXPECT_EQ(sl->value(), c.slider_after) << c.slider;
  }
  sp->setValue(0.29);  // spin first: 0.3 with one decimal, slider trunc(30.000000000000004)
  EXPECT_DOUBLE_EQ(sp->value(), 0.3);
  EXPECT_EQ(sl->value(), 30);
}

TEST(FineTuneDialog, DefaultsOfTheRowBuilder) {
  QWidget host;
  auto [row, sp] = _frow("X 偏移", -1.0, 1.0, 0.0);
  host.setLayout(row);
  EXPECT_DOUBLE_EQ(sp->singleStep(), 0.01);
  EXPECT_EQ(sp->decimals(), 2);
  auto* sl = qobject_cast<QSlider*>(row->itemAt(1)->widget());
  ASSERT_NE(sl, nullptr);
  sl->setValue(57);
  EXPECT_EQ(sl->value(), 56);  // 0.57 × 100 truncates to 56, and the echo settles there
  // The spin ends at 0.56, not 0.57: the echoed 56 sets 0.56, and 0.56 × 100 truncates back to 56,
  // so nothing changes further.
  EXPECT_DOUBLE_EQ(sp->value(), 0.56);
}

}  // namespace
}  // namespace velm
