// Blender panel: mask shaping and sources, post-processing and the swapped face's position.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "face_panels/face_panels.h"
#include "face_panels/panel_parts.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

// Gives a slider and spin pair its two role names and the same tooltip. The role strings are what
// find_role callers search for, so renaming one here breaks those lookups.
template <class Sl, class Sp>
void tip_pair(Sl* sl, Sp* sp, const char* sl_role, const char* sp_role, const char* tip) {
  tag_role(sl, sl_role);
  tag_role(sp, sp_role);
  sl->setToolTip(t(tip));
  sp->setToolTip(t(tip));
}

// Makes a checkbox tagged with `role`, set to its starting state and given its tooltip.
QCheckBox* check(const char* text_key, const char* tip_key, bool on, const char* role) {
  auto* c = tag_role(new QCheckBox(t(text_key)), role);
  c->setChecked(on);
  c->setToolTip(t(tip_key));
  return c;
}

}  // namespace

// Builds the blender page and returns it with a getter. The getter reads the widgets on every
// call, so each MergerSettings it produces reflects their state at that moment rather than a
// snapshot taken here.
MergerPanelHandles _panel_merger() {
  auto [w, lay] = make_panel_frame();

  // Mask group.
  auto [msk_grp, mg] = add_group(lay, t("grp_mask"), 4);
  auto [ufs_sl, ufs_sp] = _si(0, 40, 0);
  tip_pair(ufs_sl, ufs_sp, "ufs_sl", "ufs_sp", "mask_upper_tip");
  auto [lfs_sl, lfs_sp] = _si(0, 40, 0);
  tip_pair(lfs_sl, lfs_sp, "lfs_sl", "lfs_sp", "mask_lower_tip");
  auto [erode_sl, erode_sp] = _si(-40, 40, 5);
  tip_pair(erode_sl, erode_sp, "erode_sl", "erode_sp", "mask_erode_tip");
  auto [blur_sl, blur_sp] = _si(0, 80, 29);
  tip_pair(blur_sl, blur_sp, "blur_sl", "blur_sp", "mask_blur_tip");
  _grp_row(mg, "上半脸内缩", ufs_sl, ufs_sp);
  _grp_row(mg, "下半脸内缩", lfs_sl, lfs_sp);
  _grp_row(mg, "整体侵蚀", erode_sl, erode_sp);
  _grp_row(mg, "遮罩模糊", blur_sl, blur_sp);
  mg->addWidget(_sep());
  // The real-time segmentation box is shown and kept, read by nothing.
  auto* realtime_seg_chk = check("mask_realtime", "mask_realtime_tip", true, "realtime_seg_chk");
  auto* dfm_mask_chk = check("mask_dfm", "mask_dfm_tip", true, "dfm_mask_chk");
  auto* src_mask_chk = check("mask_src", "mask_src_tip", true, "src_mask_chk");
  auto* keep_tongue_chk = check("mask_keep_tongue", "mask_keep_tongue_tip", false, "keep_tongue_chk");
  auto* keep_teeth_chk = check("mask_keep_teeth", "mask_keep_teeth_tip", false, "keep_teeth_chk");
  // The five boxes sit in three rows: realtime and DFM masks, the source mask alone, then tongue
  // and teeth.
  auto* r1 = new QHBoxLayout;
  r1->addWidget(realtime_seg_chk);
  r1->addWidget(dfm_mask_chk);
  auto* r2 = new QHBoxLayout;
  r2->addWidget(src_mask_chk);
  auto* r3 = new QHBoxLayout;
  r3->addWidget(keep_tongue_chk);
  r3->addWidget(keep_teeth_chk);
  mg->addLayout(r1);
  mg->addLayout(r2);
  mg->addLayout(r3);

  // Post-processing group.
  auto [pp_grp, ppg] = add_group(lay, t("grp_post_process"), 4);
  // The colour-transfer and interpolation combos carry no item data, so the getter stores their
  // shown text. The three other combos store item data, read through current_data_text.
  auto* ct_cb = tag_role(new QComboBox, "ct_cb");
  ct_cb->addItems({"none", "rct"});
  ct_cb->setToolTip(t("post_color_transfer_tip"));
  auto* sr_cb = tag_role(new QComboBox, "sr_cb");
  sr_cb->addItem("none", "none");
  sr_cb->addItem("cf", "cf");
  sr_cb->setToolTip(t("post_super_res_tip"));
  auto* nf_cb = tag_role(new QComboBox, "nf_cb");
  // Each no-face entry shows a label but stores an English key as data. The getter keeps the key,
  // so the labels can change without changing the stored values.
  nf_cb->addItem("原始帧", "origin_frame");
  nf_cb->addItem("黑帧", "black_frame");
  nf_cb->addItem("最后帧", "last_frame");
  nf_cb->setToolTip(t("post_no_face_tip"));
  // Opacity runs from 0.0 to 1.0 in steps of 0.01 with two decimals and starts at 1.0, the whole
  // face. The AMF pair starts at 0.0 within -1.0 to 1.0.
  auto [op_sl, op_sp] = _sf(0.0, 1.0, 0.01, 2, 1.0);
  tip_pair(op_sl, op_sp, "op_sl", "op_sp", "post_opacity_tip");
  auto [amf_sl, amf_sp] = _sf(-1.0, 1.0, 0.05, 2, 0.0);
  tip_pair(amf_sl, amf_sp, "amf_sl", "amf_sp", "post_amf_tip");
  auto [cc_sl, cc_sp] = _sf(0.0, 60.0, 0.5, 1, 0.0);
  tip_pair(cc_sl, cc_sp, "cc_sl", "cc_sp", "post_color_depth_tip");
  auto* ip_cb = tag_role(new QComboBox, "ip_cb");
  ip_cb->addItems({"bilinear", "bicubic", "lanczos4"});
  ip_cb->setToolTip(t("post_interp_tip"));
  ppg->addLayout(_row(t("post_color_transfer"), ct_cb, 60));
  ppg->addLayout(_row(t("post_super_res"), sr_cb, 60));
  ppg->addLayout(_row(t("post_no_face"), nf_cb, 60));
  ppg->addWidget(_sep());
  _grp_row(ppg, "脸透明度", op_sl, op_sp);
  _grp_row(ppg, "AMF因子", amf_sl, amf_sp);
  _grp_row(ppg, "色深压缩", cc_sl, cc_sp);
  ppg->addLayout(_row(t("post_interp"), ip_cb, 60));

  // Position group.
  auto [pos_grp, pg] = add_group(lay, t("grp_position"), 4);
  // The X and Y offsets span -0.5 to 0.5 in steps of 0.005 with three decimals. The scale runs
  // from 0.5 to 1.5 and starts at 1.0.
  auto [fx_sl, fx_sp] = _sf(-0.5, 0.5, 0.005, 3, 0.0);
  tip_pair(fx_sl, fx_sp, "fx_sl", "fx_sp", "pos_x_tip");
  auto [fy_sl, fy_sp] = _sf(-0.5, 0.5, 0.005, 3, 0.0);
  tip_pair(fy_sl, fy_sp, "fy_sl", "fy_sp", "pos_y_tip");
  auto [fs_sl, fs_sp] = _sf(0.5, 1.5, 0.01, 2, 1.0);
  tip_pair(fs_sl, fs_sp, "fs_sl", "fs_sp", "pos_scale_tip");
  _grp_row(pg, "X 偏移", fx_sl, fx_sp);
  _grp_row(pg, "Y 偏移", fy_sl, fy_sp);
  _grp_row(pg, "缩放人脸", fs_sl, fs_sp);

  lay->addStretch();

  // Structured-binding names are re-bound as init-captures (erode_sp = erode_sp) because a lambda
  // cannot capture a structured binding directly before C++20. Only the widget pointers are
  // copied, so the getter stays valid while the widgets live.
  auto get = [dfm_mask_chk, src_mask_chk, keep_tongue_chk, keep_teeth_chk, erode_sp = erode_sp,
              blur_sp = blur_sp, ufs_sp = ufs_sp, lfs_sp = lfs_sp, amf_sp = amf_sp, op_sp = op_sp,
              fs_sp = fs_sp, fx_sp = fx_sp, fy_sp = fy_sp, cc_sp = cc_sp, ct_cb, sr_cb, ip_cb,
              nf_cb]() {
    MergerSettings s;
    s.use_dfm_mask = dfm_mask_chk->isChecked();
    s.use_src_mask = src_mask_chk->isChecked();
    s.keep_tongue = keep_tongue_chk->isChecked();
    s.keep_teeth = keep_teeth_chk->isChecked();
    s.erode_amount = erode_sp->value();
    s.blur_amount = blur_sp->value();
    s.upper_face_shrink = ufs_sp->value();
    s.lower_face_shrink = lfs_sp->value();
    s.amf_factor = amf_sp->value();
    s.face_opacity = op_sp->value();
    s.face_scale = fs_sp->value();
    s.face_pos_x = fx_sp->value();
    s.face_pos_y = fy_sp->value();
    s.color_compression = cc_sp->value();
    // An index of -1 only happens on an empty combo. In that case color_transfer, like interp
    // below, keeps MergerSettings' own default.
    if (ct_cb->currentIndex() >= 0) s.color_transfer = ct_cb->currentText().toStdString();
    // The super-resolution choice falls back to "none" and the no-face action to "origin_frame"
    // whenever there is no current entry or its data is empty.
    s.superres = current_data_text(sr_cb, "none");
    if (ip_cb->currentIndex() >= 0) s.interp = ip_cb->currentText().toStdString();
    s.no_face_action = current_data_text(nf_cb, "origin_frame");
    return s;
  };
  return {_scroll(w), get};
}

}  // namespace velm
