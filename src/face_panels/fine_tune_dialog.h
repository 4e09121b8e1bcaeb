#pragma once
// The fine-tune dialog of the swapper panel: four position controls (X, Y, scale, rotation) with
// a reset and a close button. Non-modal; a closed dialog is replaced by a fresh one at the
// defaults on the next opening. Nothing reads its values.
#include <QPointer>
#include <QString>
#include <utility>

class QDialog;
class QDoubleSpinBox;
class QHBoxLayout;
class QWidget;

namespace velm {

// One row: a 60-pixel label, a slider in hundredths of the spin-box unit (stretch 1) and the
// spin box. The two are coupled without blocking, so an echo settles on the first unchanged value.
std::pair<QHBoxLayout*, QDoubleSpinBox*> _frow(const QString& lbl, double mn, double mx, double dv,
                                               double step = 0.01, int dec = 2);

// Shows the dialog held in `slot` when it is visible; otherwise builds a new one (child of
// `parent`, wearing `style`), stores it in `slot` in place of the old one (which is released)
// and shows it. The dialog is raised either way.
void open_fine_dialog(QWidget* parent, QPointer<QDialog>& slot, const QString& style);

}  // namespace velm
