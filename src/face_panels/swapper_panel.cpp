// Swapper panel: device and model, swap parameters, face snapshots and filter, sharpening and
// colour offsets, pre- and post-swap gamma.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <array>
#include <memory>
#include <string>

#include "face_panels/face_panels.h"
#include "face_panels/face_snapshots.h"
#include "face_panels/fine_tune_dialog.h"
#include "face_panels/model_list.h"
#include "face_panels/panel_parts.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

using RealPair = std::pair<QSlider*, QDoubleSpinBox*>;

// A real pair tagged "<name>_sl" / "<name>_sp"; the tooltip goes on the slider, and on the
// spin box too when `both`.
RealPair real_pair(double mn, double mx, double step, int dec, double val, const char* name,
                   const char* tip, bool both) {
  // Role names are built in temporary std::strings. Their c_str pointers stay valid until the end
  // of each full expression, and tag_role copies the text into a QString within it.
  auto [sl, sp] = _sf(mn, mx, step, dec, val);
  tag_role(sl, (std::string(name) + "_sl").c_str());
  tag_role(sp, (std::string(name) + "_sp").c_str());
  sl->setToolTip(t(tip));
  // The colour offsets pass false, so only their slider shows the tooltip. Every other pair tips
  // both widgets.
  if (both) sp->setToolTip(t(tip));
  return {sl, sp};
}

QPushButton* aux_button(const QString& text, const char* tip, const char* role) {
  auto* b = tag_role(new QPushButton(text), role);
  b->setObjectName("abtn");
  b->setToolTip(t(tip));
  return b;
}

// A gamma group: R, G and B pairs from 0.01 to 4.00, at 1.00.
std::array<QDoubleSpinBox*, 3> gamma_group(QVBoxLayout* lay, const char* title, const char* group_tip,
                                           const std::array<const char*, 3>& names,
                                           const std::array<const char*, 3>& tips) {
  // Gamma rows use a spacing of 3, tighter than the other groups, and the group box itself carries
  // the group tooltip.
  auto [grp, g] = add_group(lay, t(title), 3);
  grp->setToolTip(t(group_tip));
  static const char* const kHeads[3] = {"R", "G", "B"};
  std::array<QDoubleSpinBox*, 3> sps{};
  for (int i = 0; i < 3; ++i) {
    // Each channel runs from 0.01 to 4.0 in steps of 0.02 with two decimals. Only the spin boxes
    // are kept, because the getter reads values from them alone.
    auto [sl, sp] = real_pair(0.01, 4.0, 0.02, 2, 1.0, names[i], tips[i], true);
    _grp_row(g, kHeads[i], sl, sp);
    sps[i] = sp;
  }
  return sps;
}

}  // namespace

// Builds the swapper page and its handles. The getters read live widgets on every call. The model
// row is wired here to refresh and browse. The load button, info label and combos are returned so
// the caller can connect the actual loading and report its result.
SwapperPanelHandles _panel_swapper(const QStringList& devices, const QString& dfm_dir,
                                   const QString& dark_style) {
  auto [w, lay] = make_panel_frame();

  // Model group.
  auto [mdl_grp, mg] = add_group(lay, t("grp_swap_model"), 4);
  auto* dev_cb = tag_role(new QComboBox, "dev_cb");
  // An empty device list still gives a "CPU" entry, the same fallback available_face_devices uses
  // when the query fails.
  if (devices.isEmpty()) dev_cb->addItem("CPU");
  else dev_cb->addItems(devices);
  dev_cb->setToolTip(t("swap_device_tip"));
  mg->addLayout(_row(t("label_device"), dev_cb, 40));

  auto* model_cb = tag_role(new QComboBox, "model_cb");
  model_cb->setToolTip(t("swap_model_tip"));
  auto* browse_btn = aux_button("📂", "swap_browse_tip", "browse_btn");
  browse_btn->setFixedWidth(28);
  auto* ref_btn = aux_button("↻", "swap_refresh_tip", "ref_btn");
  ref_btn->setFixedWidth(28);
  auto* model_row = new QHBoxLayout;
  model_row->addWidget(model_cb, 1);
  model_row->addWidget(browse_btn);
  model_row->addWidget(ref_btn);
  mg->addLayout(model_row);

  auto* info_lbl = tag_role(new QLabel(t("swap_not_loaded")), "info_lbl");
  info_lbl->setWordWrap(true);
  info_lbl->setTextFormat(Qt::PlainText);  // model texts come from the engine
  info_lbl->setStyleSheet("color:#4488dd;font-size:10px;");
  mg->addWidget(info_lbl);

  auto* load_btn = tag_role(new QPushButton(t("swap_load_btn")), "load_btn");
  load_btn->setObjectName("gbtn");
  load_btn->setToolTip(t("swap_load_tip"));
  mg->addWidget(load_btn);

  // Refresh runs once now so the list is filled before the page shows. Because refresh_model_list
  // blocks signals, this first fill starts no load. Both button connections use model_cb as their
  // context, so they end with the combo.
  auto refresh = [model_cb, dfm_dir] { refresh_model_list(model_cb, dfm_dir); };
  QObject::connect(browse_btn, &QPushButton::clicked, model_cb,
                   [w = w, model_cb, dfm_dir] { browse_model(w, model_cb, dfm_dir); });
  QObject::connect(ref_btn, &QPushButton::clicked, model_cb, refresh);
  refresh();

  // Swap parameter group.
  auto [prm_grp, pg] = add_group(lay, t("grp_swap_params"), 4);
  // The morph factor starts at 0.75. A later set_morph_enabled(false) disables the pair and forces
  // it to 0.0.
  auto [mf_sl, mf_sp] = real_pair(0.0, 1.0, 0.01, 2, 0.75, "mf", "swap_morph_tip", true);
  _grp_row(pg, "变形因子", mf_sl, mf_sp);
  auto* swap_all_chk = tag_role(new QCheckBox(t("swap_all_faces")), "swap_all_chk");
  swap_all_chk->setToolTip(t("swap_all_tip"));
  pg->addWidget(swap_all_chk);
  auto* face_id_sp = tag_role(new QSpinBox, "face_id_sp");
  // The face index ranges over 0..16 and starts at 0.
  face_id_sp->setRange(0, 16);
  face_id_sp->setValue(0);
  face_id_sp->setToolTip(t("swap_id_tip"));
  pg->addLayout(_row(t("swap_id_label"), face_id_sp, 46));
  pg->addWidget(_sep());
  auto [ps_sl, ps_sp] = real_pair(0.0, 3.0, 0.05, 2, 0.0, "ps", "swap_presharpen_tip", true);
  _grp_row(pg, "预锐化", ps_sl, ps_sp);
  auto* two_pass_chk = tag_role(new QCheckBox(t("swap_twopass")), "two_pass_chk");
  two_pass_chk->setToolTip(t("swap_twopass_tip"));
  pg->addWidget(two_pass_chk);

  // Face snapshot and filter group.
  auto [fs_grp, fg] = add_group(lay, t("grp_face_filter"), 6);
  FaceSnapRow snaps = make_face_snap_row();
  fg->addLayout(snaps.row);
  auto* filter_cb = tag_role(new QComboBox, "filter_cb");
  // Each filter entry stores an English key as its data, and that key is what the getter keeps,
  // falling back to "largest". The longer labels are for display only.
  filter_cb->addItem("最大人脸（优先替换画面中面积最大的脸）", "largest");
  filter_cb->addItem("最小人脸（优先替换画面中面积最小的脸）", "smallest");
  filter_cb->addItem("居中人脸（优先替换最靠近画面中心的脸）", "center");
  filter_cb->addItem("最左人脸（优先替换画面中最靠左侧的脸）", "left");
  filter_cb->addItem("最右人脸（优先替换画面中最靠右侧的脸）", "right");
  filter_cb->addItem("最上人脸（优先替换画面中最靠顶部的脸）", "top");
  filter_cb->addItem("最下人脸（优先替换画面中最靠底部的脸）", "bottom");
  filter_cb->addItem("随机人脸（每帧随机选取一张人脸替换）", "random");
  filter_cb->setToolTip(t("swap_filter_tip"));
  fg->addLayout(_row(t("grp_face_filter"), filter_cb, 56));

  // Colour adjustment group: applied by the window to every processed frame.
  auto [ca_grp, ca] = add_group(lay, t("grp_color_adjust"), 5);
  // Sharpening runs 0..10 in whole steps and starts at 2. The three colour offsets run -100..100
  // and start at 0. The reset button below restores exactly these starting values, so the two
  // places must change together.
  auto [sharp_sl, sharp_sp] = real_pair(0, 10, 1, 0, 2, "sharp", "blend_sharpen_tip", false);
  _grp_row(ca, "锐化值", sharp_sl, sharp_sp);
  auto [rc_sl, rc_sp] = real_pair(-100, 100, 1, 0, 0, "rc", "blend_red_tip", false);
  _grp_row(ca, "红色校正", rc_sl, rc_sp);
  auto [gc_sl, gc_sp] = real_pair(-100, 100, 1, 0, 0, "gc", "blend_green_tip", false);
  _grp_row(ca, "绿色校正", gc_sl, gc_sp);
  auto [bc_sl, bc_sp] = real_pair(-100, 100, 1, 0, 0, "bc", "blend_blue_tip", false);
  _grp_row(ca, "蓝色校正", bc_sl, bc_sp);
  auto* morph_chk = tag_role(new QCheckBox(t("blend_morph_label")), "morph_chk");
  // Morphing starts switched on; the getter reports it as morph_enabled.
  morph_chk->setChecked(true);
  morph_chk->setToolTip(t("blend_morph_tip"));
  auto* autosave_chk = tag_role(new QCheckBox(t("blend_autosave")), "autosave_chk");
  autosave_chk->setToolTip(t("blend_autosave_tip"));  // read by nothing
  auto* chk_row = new QHBoxLayout;
  chk_row->addWidget(morph_chk);
  chk_row->addWidget(autosave_chk);
  ca->addLayout(chk_row);
  auto* reset_clr_btn = aux_button(t("blend_reset_btn"), "blend_reset_tip", "reset_clr_btn");
  ca->addWidget(reset_clr_btn);
  auto* fine_btn = aux_button(t("blend_fine_tune_btn"), "blend_fine_tune_tip", "fine_btn");
  ca->addWidget(fine_btn);

  // The reset touches only the spin boxes, and the getter reads the spin boxes too. After a click,
  // the settings therefore read sharpening 2 and offsets 0.
  QObject::connect(reset_clr_btn, &QPushButton::clicked, w,
                   [sharp_sp = sharp_sp, rc_sp = rc_sp, gc_sp = gc_sp, bc_sp = bc_sp] {
                     sharp_sp->setValue(2);
                     rc_sp->setValue(0);
                     gc_sp->setValue(0);
                     bc_sp->setValue(0);
                   });
  // The QPointer is held in a shared_ptr, so every copy of the click lambda shares one dialog slot
  // across clicks. QPointer turns null once the dialog it tracks is destroyed.
  auto finedlg = std::make_shared<QPointer<QDialog>>();
  QObject::connect(fine_btn, &QPushButton::clicked, w,
                   [w = w, finedlg, dark_style] { open_fine_dialog(w, *finedlg, dark_style); });

  // Gamma groups.
  auto pre = gamma_group(lay, "grp_pre_gamma", "grp_pre_gamma_tip", {"pr", "pgg", "pb"},
                         {"pre_gamma_r_tip", "pre_gamma_g_tip", "pre_gamma_b_tip"});
  // The pre-swap group is added before the post-swap group, so it appears above it. The two name
  // sets ("pr"… and "qr"…) keep their six role tags distinct.
  auto post = gamma_group(lay, "grp_post_gamma", "grp_post_gamma_tip", {"qr", "qg", "qb"},
                          {"post_gamma_r_tip", "post_gamma_g_tip", "post_gamma_b_tip"});

  lay->addStretch();

  // The pre and post arrays are copied into the getter by value. Their spin box pointers are read
  // at each call.
  auto get = [mf_sp = mf_sp, ps_sp = ps_sp, two_pass_chk, swap_all_chk, face_id_sp, pre, post,
              sharp_sp = sharp_sp, rc_sp = rc_sp, gc_sp = gc_sp, bc_sp = bc_sp, filter_cb,
              morph_chk]() {
    SwapperSettings s;
    s.morph_factor = mf_sp->value();
    s.presharpen = ps_sp->value();
    s.two_pass = two_pass_chk->isChecked();
    s.swap_all_faces = swap_all_chk->isChecked();
    s.face_id = face_id_sp->value();
    s.pre_gamma_r = pre[0]->value();
    s.pre_gamma_g = pre[1]->value();
    s.pre_gamma_b = pre[2]->value();
    s.post_gamma_r = post[0]->value();
    s.post_gamma_g = post[1]->value();
    s.post_gamma_b = post[2]->value();
    // These four spin boxes show zero decimals and step by 1, so they hold whole values before the
    // conversion to int.
    s.sharpen = trunc_to_int(sharp_sp->value());
    s.red_corr = trunc_to_int(rc_sp->value());
    s.green_corr = trunc_to_int(gc_sp->value());
    s.blue_corr = trunc_to_int(bc_sp->value());
    s.face_filter = current_data_text(filter_cb, "largest");
    s.morph_enabled = morph_chk->isChecked();
    return s;
  };
  // Reads the device text and the model path at call time. The path is empty while the placeholder
  // is current.
  auto get_mdl = [dev_cb, model_cb] { return read_model_choice(dev_cb, model_cb); };
  auto enable_morph = [mf_sl = mf_sl, mf_sp = mf_sp](bool b) { set_morph_enabled(mf_sl, mf_sp, b); };

  // The braced values follow SwapperPanelHandles' member order, so reordering either the braces or
  // the struct shifts every handle.
  return {_scroll(w), get_mdl, info_lbl, load_btn, dev_cb, get, enable_morph, model_cb,
          snaps.set_face_snap};
}

}  // namespace velm
