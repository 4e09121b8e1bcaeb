// Marker panel: the landmark step's settings. Shown and kept for the life of the window; nothing
// reads them, so the panel has no getter.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "face_panels/face_panels.h"
#include "face_panels/panel_parts.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {

// Builds the landmark page: a single group holding the algorithm combo, an info label between
// separators, and the coverage and smoothing pairs, all wrapped by _scroll. No getter is returned,
// so the values live only in the widgets and are reachable through their role tags with find_role.
QWidget* _panel_marker() {
  auto [w, lay] = make_panel_frame();
  auto [grp, g] = add_group(lay, t("grp_marker"), 4);
  // The stretch goes in right after the group and before the group is filled. The group's rows go
  // into its own layout, so they stay above the stretch and any free space collects below.
  lay->addStretch();

  auto* mrk_cb = tag_role(_combo({"InsightFace 2D106", "FaceMesh", "OpenCV LBF"}), "mrk_cb");
  mrk_cb->setToolTip(t("mrk_algorithm_tip"));

  // The coverage pair runs from 0.1 to 4.0 in steps of 0.1, with one decimal, and starts at 2.2.
  // This is the same argument order that real_pair hands to _sf.
  auto [cov_sl, cov_sp] = _sf(0.1, 4.0, 0.1, 1, 2.2);
  tag_role(cov_sl, "cov_sl");
  tag_role(cov_sp, "cov_sp");
  cov_sl->setToolTip(t("mrk_coverage_tip"));
  cov_sp->setToolTip(t("mrk_coverage_tip"));

  auto [smooth_sl, smooth_sp] = _si(0, 50, 0);
  tag_role(smooth_sl, "smooth_sl");
  tag_role(smooth_sp, "smooth_sp");
  smooth_sl->setToolTip(t("mrk_smooth_tip"));
  smooth_sp->setToolTip(t("mrk_smooth_tip"));

  auto* info = tag_role(new QLabel(t("mrk_info")), "info");
  info->setWordWrap(true);
  info->setStyleSheet(
      "color:#4488cc;font-size:10px;background:#0a0a20;border:1px solid #1a2a40;"
      "border-radius:3px;padding:5px;");

  g->addLayout(_row(t("mrk_algorithm"), mrk_cb, 56));
  g->addWidget(_sep());
  g->addWidget(info);
  g->addWidget(_sep());
  _grp_row(g, "覆盖范围", cov_sl, cov_sp);
  _grp_row(g, "时序平滑", smooth_sl, smooth_sp);

  return _scroll(w);
}

}  // namespace velm
