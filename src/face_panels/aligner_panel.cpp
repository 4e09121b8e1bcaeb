// Aligner panel: coverage and offsets of the aligned face for the face engine.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "face_panels/face_panels.h"
#include "face_panels/panel_parts.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {

AlignerPanelHandles _panel_aligner() {
  auto [w, lay] = make_panel_frame();
  auto [grp, g] = add_group(lay, t("grp_align"), 4);
  lay->addStretch();

  // Mode, resolution and the three boxes are shown and kept, read by nothing.
  auto* mode_cb = tag_role(new QComboBox, "mode_cb");
  mode_cb->addItem("关键点对齐", "from_points");
  mode_cb->addItem("矩形对齐", "from_rect");
  mode_cb->addItem("静态矩形", "static_rect");
  mode_cb->setToolTip(t("align_mode_tip"));

  auto* res_sp = tag_role(new QSpinBox, "res_sp");
  // Steps of 16 from the default 224 (14 × 16) stay on multiples of 16; a typed value within
  // 16..1024 need not.
  res_sp->setRange(16, 1024);
  res_sp->setSingleStep(16);
  res_sp->setValue(224);
  res_sp->setToolTip(t("align_res_tip"));

  // Shared setup for the three slider and spin-box pairs: each widget gets its own role name and
  // both share one tooltip key.
  auto pair = [](double mn, double mx, double step, int dec, double val, const char* sl_role,
                 const char* sp_role, const char* tip) {
    auto [sl, sp] = _sf(mn, mx, step, dec, val);
    tag_role(sl, sl_role);
    tag_role(sp, sp_role);
    sl->setToolTip(t(tip));
    sp->setToolTip(t(tip));
    return std::make_pair(sl, sp);
  };
  // Defaults match those on AlignerSettings (coverage 2.2, offsets 0.0), so a getter call before
  // any edit yields the struct's own defaults.
  auto [cov_sl, cov_sp] = pair(0.1, 8.0, 0.1, 1, 2.2, "cov_sl", "cov_sp", "align_cov_tip");
  auto [xo_sl, xo_sp] = pair(-10.0, 10.0, 0.05, 2, 0.0, "xo_sl", "xo_sp", "align_xo_tip");
  auto [yo_sl, yo_sp] = pair(-10.0, 10.0, 0.05, 2, 0.0, "yo_sl", "yo_sp", "align_yo_tip");

  auto* excl_chk = tag_role(new QCheckBox(t("align_exclude_motion")), "excl_chk");
  excl_chk->setChecked(true);
  excl_chk->setToolTip(t("align_exclude_tip"));
  auto* head_chk = tag_role(new QCheckBox(t("align_head_mode")), "head_chk");
  head_chk->setToolTip(t("align_head_tip"));
  auto* freeze_chk = tag_role(new QCheckBox(t("align_freeze_z")), "freeze_chk");
  freeze_chk->setToolTip(t("align_freeze_tip"));

  g->addLayout(_row(t("align_mode_label"), mode_cb, 60));
  g->addLayout(_row(t("align_res_label"), res_sp, 60));
  g->addWidget(_sep());
  _grp_row(g, "覆盖范围", cov_sl, cov_sp);
  _grp_row(g, "X 偏移", xo_sl, xo_sp);
  _grp_row(g, "Y 偏移", yo_sl, yo_sp);
  g->addWidget(_sep());
  g->addWidget(excl_chk);
  g->addWidget(head_chk);
  g->addWidget(freeze_chk);

  // Structured bindings need init-captures because C++17 lambdas cannot capture them directly. The
  // getter reads only the spin boxes, holds them as raw pointers and so must not run after the
  // page is destroyed.
  auto get = [cov_sp = cov_sp, xo_sp = xo_sp, yo_sp = yo_sp]() {
    AlignerSettings s;
    s.coverage = cov_sp->value();
    s.x_offset = xo_sp->value();
    s.y_offset = yo_sp->value();
    return s;
  };
  // The page handed out is the scroll wrapper around w, not w itself.
  return {_scroll(w), get};
}

}  // namespace velm
