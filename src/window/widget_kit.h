#pragma once
// The form-building kit every settings page uses: headings, separators, captions, caption rows,
// slider/spin-box pairs kept in step, headed slider rows, page scroll wrappers and combo boxes.
// Every widget is created without a parent; the caller owns it.
#include <QString>
#include <QStringList>
#include <utility>

class QBoxLayout;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class QSlider;
class QSpinBox;
class QAbstractSpinBox;
class QWidget;

namespace velm {

// Drops the fraction toward zero (0.29 * 100 -> 28), as the slider pairs do.
int trunc_to_int(double v);

QLabel* _hd(const QString& t);
QFrame* _sep();
QLabel* _lbl(const QString& t, int w = 70);
QHBoxLayout* _row(const QString& label, QWidget* widget, int lw = 70);
std::pair<QSlider*, QDoubleSpinBox*> _sf(double mn, double mx, double step, int dec, double val);
std::pair<QSlider*, QSpinBox*> _si(int mn, int mx, int val);
void _grp_row(QBoxLayout* lay, const QString& label, QSlider* sl, QAbstractSpinBox* sp);
QScrollArea* _scroll(QWidget* w);
QComboBox* _combo(const QStringList& items);

}  // namespace velm
