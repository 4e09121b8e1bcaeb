/*
 * Builds the output tab: a picture group with view, rotation, scale and statistics labels, a save
 * group, a virtual-camera group and a pass-through switch. It returns handles that pair getter
 * lambdas, which read the widgets on each call, with raw pointers to labels and buttons the caller
 * fills or connects. The virtual camera's availability is asked once while building. That answer
 * is captured, so it both disables the switch and gates what the settings getter reports.
 */
#include "outputs/output_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/dialogs.h"
#include "outside/lang.h"
#include "outside/registry.h"
#include "outside/vcam_output.h"
#include "window/widget_kit.h"

namespace velm {

// Any exception thrown while binding the virtual-camera component or asking it counts as
// unavailable, so building the panel never fails on it.
bool vcam_output_available() {
  try {
    return outside::Registry::instance()
        .bind<outside::VirtualCameraModule>(outside::kVcamOutputName)
        ->available();
  } catch (...) {
    return false;
  }
}

namespace {
// Each entry's data, not its shown text, is what the getters return. The first entry is the one
// selected at start.
QComboBox* data_combo(const std::initializer_list<std::pair<const char*, QVariant>>& entries) {
  auto* cb = new QComboBox;
  for (const auto& [text, data] : entries) cb->addItem(QString::fromUtf8(text), data);
  return cb;
}
QSpinBox* spin(int mn, int mx, int val) {
  auto* sp = new QSpinBox;
  sp->setRange(mn, mx);
  sp->setSingleStep(1);
  sp->setValue(val);
  return sp;
}
}  // namespace

OutputPanelHandles _panel_output(const QString& out_dir, const VcamAvailability& vcam_available) {
  auto* w = new QWidget;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(6, 6, 6, 6);
  lay->setSpacing(5);

  // Picture group.
  auto* g_prev = new QGroupBox(t("grp_preview"));
  auto* l_prev = new QVBoxLayout(g_prev);
  l_prev->setSpacing(4);
  // Returns one of "merged", "swapped", "source", "h_split" or "v_split" through get_view.
  auto* view_cb = data_combo({{"MergeFrame (融合图)", "merged"},
                              {"Swap Face (换后人脸)", "swapped"},
                              {"Raw Frame (原画面)", "source"},
                              {"Raw+Merge (H拼排)", "h_split"},
                              {"Raw+Merge (V排列)", "v_split"}});
  view_cb->setToolTip(t("preview_mode_tip"));
  // Indices 0 to 3 come back through get_out_rot as the rotation index.
  auto* rot_cb = data_combo({{"不旋转", 0}, {"顺时针90°", 1}, {"180°", 2}, {"逆时针90°", 3}});
  rot_cb->setToolTip(t("preview_rotate_tip"));
  auto* scale_cb = data_combo({{"原始尺寸", "origin"}, {"适应窗口", "fit"}, {"720p", "720"}, {"1080p", "1080"}});
  scale_cb->setToolTip(t("preview_scale_tip"));
  // Start values 720 and 1000 match the defaults of OutputScale's fit_width and fit_height.
  auto* prev_w_sp = spin(160, 3840, 720);
  prev_w_sp->setToolTip(t("preview_width_tip"));
  auto* prev_h_sp = spin(120, 2160, 1000);
  prev_h_sp->setToolTip(t("preview_height_tip"));
  l_prev->addLayout(_row(t("preview_mode"), view_cb, 60));
  l_prev->addLayout(_row(t("preview_rotate"), rot_cb, 60));
  l_prev->addLayout(_row(t("preview_scale"), scale_cb, 60));
  l_prev->addLayout(_row(t("preview_width"), prev_w_sp, 60));
  l_prev->addLayout(_row(t("preview_height"), prev_h_sp, 60));
  l_prev->addWidget(_sep());
  auto* fps_lbl = new QLabel(t("label_fps_out_empty"));
  fps_lbl->setToolTip(t("preview_fps_tip"));
  fps_lbl->setStyleSheet("color:#5599ff;font-size:11px;");
  auto* lat_lbl = new QLabel(t("label_latency_empty"));
  lat_lbl->setToolTip(t("preview_latency_tip"));
  lat_lbl->setStyleSheet("color:#9966ff;font-size:11px;");
  auto* face_lbl_out = new QLabel(tf("label_face_count_n", 0));
  face_lbl_out->setToolTip(t("preview_face_count_tip"));
  face_lbl_out->setStyleSheet("color:#55cc55;font-size:11px;");
  l_prev->addWidget(fps_lbl);
  l_prev->addWidget(lat_lbl);
  l_prev->addWidget(face_lbl_out);
  lay->addWidget(g_prev);

  // Save group.
  auto* g_save = new QGroupBox(t("grp_save"));
  auto* l_save = new QVBoxLayout(g_save);
  l_save->setSpacing(4);
  auto* save_frame_btn = new QPushButton(t("save_frame_btn"));
  save_frame_btn->setObjectName("abtn");
  save_frame_btn->setToolTip(t("save_frame_tip"));
  // Starts with `out_dir`; get_save_dir falls back to it when the field is left blank.
  auto* save_dir_edit = new QLineEdit(out_dir);
  save_dir_edit->setPlaceholderText(t("save_dir_placeholder"));
  save_dir_edit->setToolTip(t("save_dir_tip"));
  auto* save_dir_btn = new QPushButton("📂");
  save_dir_btn->setFixedWidth(28);
  save_dir_btn->setObjectName("abtn");
  save_dir_btn->setToolTip(t("save_browse_tip"));
  auto* fill_chk = new QCheckBox(t("save_fill_missing"));
  fill_chk->setChecked(true);
  fill_chk->setToolTip(t("save_fill_tip"));
  l_save->addWidget(save_frame_btn);
  auto* dir_row = new QHBoxLayout;
  dir_row->addWidget(save_dir_edit, 1);
  dir_row->addWidget(save_dir_btn);
  l_save->addLayout(dir_row);
  l_save->addWidget(fill_chk);
  // The dialog always opens at `out_dir`, not at the folder typed in the field. Cancelling returns
  // empty and leaves the field unchanged.
  QObject::connect(save_dir_btn, &QPushButton::clicked, w, [w, save_dir_edit, out_dir] {
    const QString d = dialogs().existing_directory(w, "选择保存目录", out_dir);
    if (!d.isEmpty()) save_dir_edit->setText(d);
  });
  lay->addWidget(g_save);

  // Virtual camera.
  const bool available = vcam_available ? vcam_available() : false;
  auto* g_vcam = new QGroupBox(t("grp_vcam"));
  auto* l_vcam = new QVBoxLayout(g_vcam);
  l_vcam->setSpacing(4);
  auto* vcam_chk = new QCheckBox(t("output_vcam_enable"));
  vcam_chk->setEnabled(available);
  vcam_chk->setToolTip(t("output_vcam_tip") + "\n" + t(available ? "output_vcam_ready" : "output_vcam_need_install"));
  auto* vcam_status_lbl = new QLabel;
  vcam_status_lbl->setStyleSheet("color:#55cc55;font-size:10px;");
  // Plain text keeps device names from being read as rich-text markup.
  vcam_status_lbl->setTextFormat(Qt::PlainText);  // carries device names
  auto* superres_chk = new QCheckBox(t("output_super_res"));
  superres_chk->setToolTip(t("output_super_res_tip"));
  l_vcam->addWidget(vcam_chk);
  l_vcam->addWidget(vcam_status_lbl);
  l_vcam->addWidget(superres_chk);

  // Although built with the camera controls, the record button goes into the save group, below the
  // fill-missing switch. Being checkable, it stays pressed while toggled on.
  auto* rec_btn = new QPushButton(t("output_record_btn"));
  rec_btn->setCheckable(true);
  rec_btn->setObjectName("abtn");
  rec_btn->setToolTip(t("output_record_tip"));
  l_save->addWidget(rec_btn);

  lay->addWidget(g_vcam);
  lay->addStretch();
  // Added after the stretch, so the pass-through switch sits at the bottom of the page.
  auto* passthru_chk = new QCheckBox(t("output_passthru"));
  passthru_chk->setStyleSheet("color:#ddaa44;font-weight:bold;margin:4px;");
  passthru_chk->setToolTip(t("output_passthru_tip"));
  lay->addWidget(passthru_chk);

  OutputPanelHandles h;
  h.page = _scroll(w);
  h.get_view = [view_cb] { return view_cb->currentData().toString(); };
  h.get_out_rot = [rot_cb] { return rot_cb->currentData().toInt(); };
  h.get_out_scale = [scale_cb, prev_w_sp, prev_h_sp] {
    return OutputScale{scale_cb->currentData().toString(), prev_w_sp->value(), prev_h_sp->value()};
  };
  h.get_passthru = [passthru_chk] { return passthru_chk->isChecked(); };
  h.fps_lbl = fps_lbl;
  h.lat_lbl = lat_lbl;
  h.face_lbl_out = face_lbl_out;
  h.save_frame_btn = save_frame_btn;
  // Whitespace is trimmed first, so a field holding only spaces also gives `out_dir`.
  h.get_save_dir = [save_dir_edit, out_dir] {
    const QString d = save_dir_edit->text().trimmed();
    return d.isEmpty() ? out_dir : d;
  };
  h.rec_btn = rec_btn;
  h.get_vcam_settings = [vcam_chk, superres_chk, vcam_status_lbl, available] {
    VcamSettings s;
    // Also checks the availability captured at build time, so a checked switch alone never turns
    // the camera on.
    s.vcam = vcam_chk->isChecked() && available;
    s.superres = superres_chk->isChecked();
    // Hands over the status label so whoever drives the camera can show device names in it.
    s.vcam_status_lbl = vcam_status_lbl;
    return s;
  };
  h.get_fill_missing = [fill_chk] { return fill_chk->isChecked(); };
  return h;
}

}  // namespace velm
