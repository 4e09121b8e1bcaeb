/*
 * Provides the building blocks of the settings forms. Headings and separators get only an object
 * name ("hd", "sep"), and their look comes from the window's sheet, which matches those names.
 * Captions instead carry a fixed colour in a sheet of their own. The slider pairs put a real range
 * onto whole slider steps by a power of ten. Two connections keep the slider and the spin box in
 * step, and each one blocks the receiver's signals while it sets the value.
 */
#include "window/widget_kit.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <cmath>

namespace velm {

int trunc_to_int(double v) { return static_cast<int>(std::trunc(v)); }

QLabel* _hd(const QString& t) {
  auto* l = new QLabel(t);
  l->setObjectName("hd");
  return l;
}

QFrame* _sep() {
  auto* f = new QFrame;
  f->setObjectName("sep");
  f->setFrameShape(QFrame::HLine);
  f->setFixedHeight(1);
  return f;
}

QLabel* _lbl(const QString& t, int w) {
  auto* l = new QLabel(t);
  l->setFixedWidth(w);
  l->setStyleSheet("color:#7878a8;font-size:11px;");
  return l;
}

QHBoxLayout* _row(const QString& label, QWidget* widget, int lw) {
  auto* h = new QHBoxLayout;
  h->setSpacing(4);
  h->addWidget(_lbl(label, lw), 0);
  h->addWidget(widget, 0);
  return h;
}

// Maps the real range onto integer slider steps by 10^dec: with mn 0, mx 1, dec 2 and val 0.5, sc
// is 100, the slider runs 0..100 and starts at 50, and a move to 37 shows 0.37 in the spin box.
std::pair<QSlider*, QDoubleSpinBox*> _sf(double mn, double mx, double step, int dec, double val) {
  const double sc = std::pow(10.0, dec);
  auto* sl = new QSlider(Qt::Horizontal);
  sl->setRange(trunc_to_int(mn * sc), trunc_to_int(mx * sc));
  sl->setValue(trunc_to_int(val * sc));
  auto* sp = new QDoubleSpinBox;
  sp->setRange(mn, mx);
  sp->setSingleStep(step);
  sp->setDecimals(dec);
  sp->setValue(val);
  // The partner is the context object: the connection goes with whichever widget goes first.
  QObject::connect(sl, &QSlider::valueChanged, sp, [sp, sc](int v) {
    // Blocking the spin box keeps its change from echoing back into the slider; as a result, its
    // own valueChanged listeners are not told of slider moves either.
    const QSignalBlocker block(sp);
    sp->setValue(v / sc);
  });
  QObject::connect(sp, QOverload<double>::of(&QDoubleSpinBox::valueChanged), sl, [sl, sc](double v) {
    const QSignalBlocker block(sl);
    sl->setValue(trunc_to_int(v * sc));
  });
  return {sl, sp};
}

std::pair<QSlider*, QSpinBox*> _si(int mn, int mx, int val) {
  auto* sl = new QSlider(Qt::Horizontal);
  sl->setRange(mn, mx);
  sl->setValue(val);
  auto* sp = new QSpinBox;
  sp->setRange(mn, mx);
  sp->setValue(val);
  QObject::connect(sl, &QSlider::valueChanged, sp, [sp](int v) {
    const QSignalBlocker block(sp);
    sp->setValue(v);
  });
  QObject::connect(sp, QOverload<int>::of(&QSpinBox::valueChanged), sl, [sl](int v) {
    const QSignalBlocker block(sl);
    sl->setValue(v);
  });
  return {sl, sp};
}

void _grp_row(QBoxLayout* lay, const QString& label, QSlider* sl, QAbstractSpinBox* sp) {
  lay->addWidget(_hd(label));
  auto* h = new QHBoxLayout;
  h->addWidget(sl, 1);
  h->addWidget(sp, 0);
  lay->addLayout(h);
}

QScrollArea* _scroll(QWidget* w) {
  auto* s = new QScrollArea;
  s->setWidgetResizable(true);
  s->setWidget(w);
  return s;
}

QComboBox* _combo(const QStringList& items) {
  auto* c = new QComboBox;
  for (const QString& it : items) c->addItem(it);
  return c;
}

}  // namespace velm
