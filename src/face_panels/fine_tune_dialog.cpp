// Fine-tune dialog: position controls for the swapped face, opened from the swapper panel.
#include "face_panels/fine_tune_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "face_panels/panel_parts.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {

// The slider range is mn..mx in hundredths: rotation's -45..45 gives -4500..4500, and one slider
// step moves the spin box by 0.01 whatever the spin box's own step is.
std::pair<QHBoxLayout*, QDoubleSpinBox*> _frow(const QString& lbl, double mn, double mx, double dv,
                                               double step, int dec) {
  auto* sl = new QSlider(Qt::Horizontal);
  sl->setRange(trunc_to_int(mn * 100), trunc_to_int(mx * 100));
  sl->setValue(trunc_to_int(dv * 100));
  auto* sp = new QDoubleSpinBox;
  sp->setRange(mn, mx);
  sp->setSingleStep(step);
  sp->setDecimals(dec);
  sp->setValue(dv);
  QObject::connect(sl, &QSlider::valueChanged, sp, [sp](int v) { sp->setValue(v / 100.0); });
  // Example: spin box 0.57 sets the slider to 57, which writes 0.57 back unchanged, so no further
  // signal follows; with one decimal the spin box rounds the slider's hundredths and pulls the
  // slider back to the rounded value.
  QObject::connect(sp, QOverload<double>::of(&QDoubleSpinBox::valueChanged), sl,
                   [sl](double v) { sl->setValue(trunc_to_int(v * 100)); });
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(lbl);
  label->setFixedWidth(60);
  row->addWidget(label);
  row->addWidget(sl, 1);
  row->addWidget(sp);
  return {row, sp};
}

namespace {

// Built fresh each time, so every new dialog starts with its own widgets at the defaults given to
// _frow.
QDialog* build_fine_dialog(QWidget* parent, const QString& style) {
  auto* dlg = new QDialog(parent);
  dlg->setWindowTitle(t("finetune_title"));
  dlg->setStyleSheet(style);
  dlg->setMinimumWidth(340);
  auto* v = new QVBoxLayout(dlg);

  auto* grp = new QGroupBox(t("finetune_position"));
  auto* gl = new QVBoxLayout(grp);
  gl->setSpacing(4);
  auto [rx, spx] = _frow("X 偏移", -1.0, 1.0, 0.0);
  auto [ry, spy] = _frow("Y 偏移", -1.0, 1.0, 0.0);
  auto [rsc, spsc] = _frow("缩  放", 0.5, 2.0, 1.0);
  // X, Y and scale take _frow's default step 0.01 and two decimals; rotation passes 0.5 and one
  // decimal.
  auto [rrt, sprt] = _frow("旋  转", -45, 45, 0.0, 0.5, 1);
  tag_role(spx, "spx");
  tag_role(spy, "spy");
  tag_role(spsc, "spsc");
  tag_role(sprt, "sprt");
  gl->addLayout(rx);
  gl->addLayout(ry);
  gl->addLayout(rsc);
  gl->addLayout(rrt);
  v->addWidget(grp);

  auto* reset = tag_role(new QPushButton(t("finetune_reset")), "finetune_reset");
  // Reset writes the spin boxes and the coupling moves the sliders with them; these values repeat
  // the defaults passed to _frow above, so both must change together.
  QObject::connect(reset, &QPushButton::clicked, dlg,
                   [spx = spx, spy = spy, spsc = spsc, sprt = sprt] {
                     spx->setValue(0);
                     spy->setValue(0);
                     spsc->setValue(1);
                     sprt->setValue(0);
                   });
  auto* box = new QDialogButtonBox(QDialogButtonBox::Close);
  // Close has the rejection role, so rejected → close only hides the dialog; open_fine_dialog then
  // finds it hidden and builds a new one.
  QObject::connect(box, &QDialogButtonBox::rejected, dlg, &QDialog::close);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(reset);
  bottom->addWidget(box);
  v->addLayout(bottom);
  return dlg;
}

}  // namespace

void open_fine_dialog(QWidget* parent, QPointer<QDialog>& slot, const QString& style) {
  // A visible dialog is only raised; a hidden one, or none at all (never built, or destroyed with
  // its parent, which nulls the QPointer), is replaced.
  if (!slot || !slot->isVisible()) {
    QDialog* fresh = build_fine_dialog(parent, style);
    if (slot) slot->deleteLater();  // a replaced dialog is never shown again
    slot = fresh;
  }
  // show() on an already shown non-modal dialog changes nothing; raise() lifts it above its
  // siblings.
  slot->show();
  slot->raise();
}

}  // namespace velm
