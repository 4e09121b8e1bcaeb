// Detector panel: confidence, window size, face count and face order for the face engine.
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

DetectorPanelHandles _panel_detector() {
  auto [w, lay] = make_panel_frame();
  auto [grp, g] = add_group(lay, t("grp_detector"), 4);
  lay->addStretch();

  // Shown and kept, read by nothing.
  auto* det_type_cb = tag_role(_combo({"YoloV5Face", "CenterFace", "S3FD"}), "det_type_cb");
  det_type_cb->setToolTip(t("det_algorithm_tip"));

  auto* sort_cb = tag_role(new QComboBox, "sort_cb");
  sort_cb->addItem("最大人脸", "largest");
  sort_cb->addItem("距中心近", "center");
  sort_cb->addItem("从左到右", "left_right");
  sort_cb->addItem("从右到左", "right_left");
  sort_cb->addItem("从上到下", "top_bottom");
  sort_cb->addItem("从下到上", "bottom_top");
  sort_cb->setToolTip(t("det_sort_tip"));

  // Confidence spans 0.01..1.0 with two decimals and starts at 0.5, matching
  // DetectorSettings::threshold.
  auto [thr_sl, thr_sp] = _sf(0.01, 1.0, 0.01, 2, 0.5);
  tag_role(thr_sl, "thr_sl");
  tag_role(thr_sp, "thr_sp");
  thr_sl->setToolTip(t("det_confidence_tip"));
  thr_sp->setToolTip(t("det_confidence_tip"));

  auto* fw_cb = tag_role(new QComboBox, "fw_cb");
  // The item data, not the label, is the width the getter hands out; 0 stands for the frame's own
  // size.
  fw_cb->addItem("原始尺寸", 0);
  fw_cb->addItem("320", 320);
  fw_cb->addItem("480", 480);
  fw_cb->addItem("640", 640);
  fw_cb->addItem("1280", 1280);
  // Index 3 is the 640 item, matching the DetectorSettings::fixed_window default; reordering the
  // items above shifts this default.
  fw_cb->setCurrentIndex(3);
  fw_cb->setToolTip(t("det_fixed_window_tip"));

  auto [maxf_sl, maxf_sp] = _si(1, 8, 1);
  tag_role(maxf_sl, "maxf_sl");
  tag_role(maxf_sp, "maxf_sp");
  maxf_sl->setToolTip(t("det_max_faces_tip"));
  maxf_sp->setToolTip(t("det_max_faces_tip"));

  // Shown and kept, read by nothing.
  auto [smooth_sl, smooth_sp] = _si(1, 50, 1);
  tag_role(smooth_sl, "smooth_sl");
  tag_role(smooth_sp, "smooth_sp");
  smooth_sl->setToolTip(t("det_smooth_tip"));
  smooth_sp->setToolTip(t("det_smooth_tip"));

  g->addLayout(_row(t("det_algorithm"), det_type_cb, 56));
  g->addWidget(_sep());
  _grp_row(g, "置信阈值", thr_sl, thr_sp);
  g->addLayout(_row(t("det_fixed_window"), fw_cb, 56));
  _grp_row(g, "最多人脸", maxf_sl, maxf_sp);
  g->addLayout(_row(t("det_sort"), sort_cb, 56));
  _grp_row(g, "时序平滑", smooth_sl, smooth_sp);

  // fw_cb and sort_cb are plain pointers captured directly, while the structured-binding names
  // need init-captures. All four are raw widget pointers, so the getter is valid only while the
  // panel lives.
  auto get = [thr_sp = thr_sp, fw_cb, maxf_sp = maxf_sp, sort_cb]() {
    DetectorSettings s;
    s.threshold = thr_sp->value();
    const QVariant fw = fw_cb->currentData();
    // currentData() is invalid when no item is current, for example an emptied combo; fixed_window
    // then keeps its default 640 instead of taking the 0 that toInt() would give.
    if (fw.isValid()) s.fixed_window = fw.toInt();
    s.max_faces = maxf_sp->value();
    // The item data strings above, not the shown labels, are the values DetectorSettings::sort_by
    // lists.
    s.sort_by = current_data_text(sort_cb, "largest");
    return s;
  };
  return {_scroll(w), get};
}

}  // namespace velm
