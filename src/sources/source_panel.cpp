/*
 * Builds the source page: one group of radio buttons choosing the source type, then one options
 * group per source (camera, video file, images, screen), of which only the checked type's group is
 * shown. The widgets are created into a SourcePanelWidgets record, which is then copied into the
 * handler and getter lambdas, so every lambda reaches the same widgets by pointer. The hooks
 * supply the camera scan, the capture target list and the grabber check; the builder fills the
 * target list at once and schedules a first scan. The returned handles carry the page, getters
 * that read the current settings, and the buttons and labels the main window drives.
 */
#include "sources/source_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "outside/lang.h"
#include "sources/screen_grabber.h"
#include "sources/file_choice.h"
#include "sources/source_logic.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

// Returns the group and hands its vertical layout back through `lay`; the layout is created with
// the group as parent, so the caller only adds rows to it.
QGroupBox* make_group(const char* title_key, QVBoxLayout** lay) {
  auto* g = new QGroupBox(t(title_key));
  auto* l = new QVBoxLayout(g);
  l->setSpacing(3);
  *lay = l;
  return g;
}

QPushButton* make_button(const QString& text, const char* object_name) {
  auto* b = new QPushButton(text);
  b->setObjectName(object_name);
  return b;
}

// The range is set before the value: with the value first it would be clamped by the spin box's
// default range, so make_spin(64, 7680, 720, …) would end up at 99 instead of 720.
QSpinBox* make_spin(int mn, int mx, int val, const char* tip_key) {
  auto* s = new QSpinBox;
  s->setRange(mn, mx);
  s->setValue(val);
  s->setToolTip(t(tip_key));
  return s;
}

// An empty hook falls back to screen_grabber_available(); a hook that throws counts as no grabber
// rather than letting the exception leave the panel builder.
bool grabber_usable(const SourcePanelHooks& hooks) {
  if (!hooks.grabber_available) return screen_grabber_available();
  try {
    return hooks.grabber_available();
  } catch (...) {
    return false;
  }
}

}  // namespace

// `x` collects every inner widget and `h` the handles returned to the caller; a few widgets (frame
// slider, transport, start and image buttons, image fields) live only in `h`.
SourcePanelHandles _panel_source(const SourcePanelHooks& hooks, SourcePanelWidgets* widgets) {
  SourcePanelWidgets x;
  SourcePanelHandles h;

  x.w = new QWidget;
  QWidget* w = x.w;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(6, 6, 6, 6);
  lay->setSpacing(5);

  // Asked once: the same answer sets the screen radio's text and enabled state here and decides,
  // on every later refresh, whether monitor entries are kept in the target list.
  const bool grabber_ok = grabber_usable(hooks);

  // Source type.
  QVBoxLayout* tg = nullptr;
  x.typ_grp = make_group("grp_source_type", &tg);
  x.rb_cam = new QRadioButton(t("src_camera_type"));
  // The camera type starts checked; the other three groups are hidden after they are built, so the
  // visible group matches this choice without running on_src_change.
  x.rb_cam->setChecked(true);
  x.rb_file = new QRadioButton(t("src_video_type"));
  x.rb_img = new QRadioButton(t("src_image_type"));
  x.rb_screen = new QRadioButton(grabber_ok ? t("src_screen_type") : t("src_screen_type_no_grabber"));
  if (!grabber_ok) x.rb_screen->setEnabled(false);
  for (QRadioButton* rb : {x.rb_cam, x.rb_file, x.rb_img, x.rb_screen}) tg->addWidget(rb);
  lay->addWidget(x.typ_grp);

  // Camera.
  QVBoxLayout* cg = nullptr;
  x.cam_grp = make_group("source_camera", &cg);
  x.cam_cb = new QComboBox;
  // A placeholder entry with data -1 until the scan hook refills the list; get_source returns that
  // -1 as the camera value while it is current.
  x.cam_cb->addItem(t("src_scan_hint"), -1);
  x.cam_cb->setToolTip(t("src_scan_tip"));
  x.scan_btn = make_button(t("src_scan_btn"), "abtn");
  x.scan_btn->setFixedHeight(24);
  x.cam_drv_cb = new QComboBox;
  // Each entry keeps its OpenCV back-end code as item data, which get_cam_settings reads back; the
  // entry text is for display only.
  for (const auto& d : camera_drivers()) x.cam_drv_cb->addItem(d.first, d.second);
  x.cam_drv_cb->setToolTip(t("src_driver_tip"));
  x.cam_res_cb = new QComboBox;
  x.cam_res_cb->addItems(camera_resolution_texts());
  // Index 1 is the second entry of the resolution table, 640×480; the last entry, after the table,
  // maps to size (0, 0) in res_lookup.
  x.cam_res_cb->setCurrentIndex(1);
  x.cam_res_cb->setToolTip(t("src_resolution_tip"));
  std::tie(x.cam_fps_sl, x.cam_fps_sp) = _sf(0, 120, 1, 0, 0);
  x.cam_fps_sp->setToolTip(t("src_fps_tip"));
  // The entry order is the rotation value: get_cam_settings stores the current index, so "90°"
  // gives 1 and "270°" gives 3.
  x.cam_rot_cb = _combo({QStringLiteral("0°"), QStringLiteral("90°"), QStringLiteral("180°"),
                         QStringLiteral("270°")});
  x.cam_rot_cb->setToolTip(t("src_rotate_tip"));
  x.flip_chk = new QCheckBox(t("src_flip_label"));
  x.flip_chk->setToolTip(t("src_flip_tip"));
  h.open_cam_btn = make_button(t("src_settings"), "abtn");
  h.open_cam_btn->setFixedHeight(26);
  h.open_cam_btn->setToolTip(t("src_settings_tip"));
  h.start_cam_btn = make_button(t("src_start_camera"), "gbtn");
  h.start_cam_btn->setFixedHeight(26);
  h.start_cam_btn->setToolTip(t("src_start_camera_tip"));

  cg->addLayout(_row(t("label_device"), x.cam_cb, 56));
  cg->addWidget(x.scan_btn);
  cg->addLayout(_row(t("src_driver"), x.cam_drv_cb, 56));
  cg->addLayout(_row(t("label_resolution"), x.cam_res_cb, 56));
  cg->addWidget(_hd(t("camera_fps")));
  auto* fps_row = new QHBoxLayout;
  fps_row->addWidget(x.cam_fps_sl, 1);
  fps_row->addWidget(x.cam_fps_sp);
  cg->addLayout(fps_row);
  cg->addLayout(_row(t("camera_rotate"), x.cam_rot_cb, 56));
  cg->addLayout(_row(t("src_flip"), x.flip_chk, 40));
  auto* cam_btns = new QHBoxLayout;
  cam_btns->addWidget(h.open_cam_btn, 1);
  cam_btns->addWidget(h.start_cam_btn, 2);
  cg->addLayout(cam_btns);
  lay->addWidget(x.cam_grp);

  // Video file.
  QVBoxLayout* fg = nullptr;
  x.file_grp = make_group("source_video", &fg);
  x.file_edit = new QLineEdit;
  x.file_edit->setPlaceholderText(t("video_path_placeholder"));
  x.browse_btn = make_button(QStringLiteral("📂"), "abtn");
  x.browse_btn->setFixedWidth(28);
  x.target_w_sp = new QSpinBox;
  // Range 0..3840 in steps of 4; at 0, the minimum, the spin box shows the special text instead of
  // a number.
  x.target_w_sp->setRange(0, 3840);
  x.target_w_sp->setSingleStep(4);
  x.target_w_sp->setSpecialValueText(t("special_original"));
  x.target_w_sp->setValue(0);
  x.target_w_sp->setToolTip(t("src_target_width_tip"));
  x.fps_lim = make_spin(1, 120, 25, "src_file_fps_tip");
  x.realtime_chk = new QCheckBox(t("video_realtime"));
  x.realtime_chk->setChecked(true);
  x.realtime_chk->setToolTip(t("src_realtime_tip"));
  x.loop_chk = new QCheckBox(t("src_loop"));
  x.loop_chk->setChecked(true);
  x.loop_chk->setToolTip(t("src_loop_tip"));
  h.frame_lbl = new QLabel(t("src_frame"));
  h.frame_lbl->setStyleSheet(QStringLiteral("color:#5599ff;font-size:11px;"));
  h.frame_sl = new QSlider(Qt::Horizontal);
  // Starts with the single position 0; the slider's range is not changed anywhere in this builder.
  h.frame_sl->setRange(0, 0);
  h.frame_sl->setToolTip(t("video_frame_slider"));
  h.seek_beg_btn = make_button(QStringLiteral("⏮"), "abtn");
  h.seek_bk_btn = make_button(QStringLiteral("⏪"), "abtn");
  h.play_btn = make_button(QStringLiteral("▶"), "gbtn");
  h.pause_btn = make_button(QStringLiteral("⏸"), "abtn");
  h.seek_fw_btn = make_button(QStringLiteral("⏩"), "abtn");
  h.seek_end_btn = make_button(QStringLiteral("⏭"), "abtn");
  // One table for the six transport buttons: it sets their width and tooltip and, at the row
  // below, their left-to-right order.
  const std::pair<QPushButton*, const char*> transport[] = {
      {h.seek_beg_btn, "src_seek_begin"}, {h.seek_bk_btn, "src_seek_back"},
      {h.play_btn, "src_play"},           {h.pause_btn, "src_pause"},
      {h.seek_fw_btn, "src_seek_forward"}, {h.seek_end_btn, "src_seek_end"}};
  for (const auto& b : transport) b.first->setFixedWidth(30);
  for (const auto& b : transport) b.first->setToolTip(t(b.second));

  auto* path_row = new QHBoxLayout;
  path_row->addWidget(x.file_edit, 1);
  path_row->addWidget(x.browse_btn);
  fg->addLayout(path_row);
  fg->addLayout(_row(t("src_target_width"), x.target_w_sp, 56));
  fg->addLayout(_row(t("camera_fps"), x.fps_lim, 56));
  auto* chk_row = new QHBoxLayout;
  chk_row->addWidget(x.realtime_chk);
  chk_row->addWidget(x.loop_chk);
  fg->addLayout(chk_row);
  fg->addWidget(h.frame_lbl);
  fg->addWidget(h.frame_sl);
  auto* tr_row = new QHBoxLayout;
  for (const auto& b : transport) tr_row->addWidget(b.first);
  fg->addLayout(tr_row);
  lay->addWidget(x.file_grp);
  x.file_grp->hide();

  // Images.
  QVBoxLayout* ig = nullptr;
  x.img_grp = make_group("grp_image_file", &ig);
  x.img_path_edit = new QLineEdit;
  x.img_path_edit->setPlaceholderText(t("img_path_placeholder"));
  x.img_browse_btn = make_button(QStringLiteral("📂"), "abtn");
  x.img_browse_btn->setFixedWidth(28);
  x.img_browse_btn->setToolTip(t("src_browse_tip"));
  x.img_open_btn = make_button(QStringLiteral("👁️"), "abtn");
  x.img_open_btn->setFixedWidth(28);
  x.img_open_btn->setToolTip(t("src_open_tip"));
  h.img_idx_lbl = new QLabel(t("label_img_idx"));
  h.img_idx_lbl->setStyleSheet(QStringLiteral("color:#aaaaaa;font-size:11px;"));
  const QString field_style =
      QStringLiteral("color:#cccccc;background:#1a1a2e;border:1px solid #333;font-size:11px;");
  h.img_file_lbl = new QLineEdit;
  h.img_file_lbl->setReadOnly(true);
  h.img_file_lbl->setPlaceholderText(t("img_name_placeholder"));
  h.img_file_lbl->setStyleSheet(field_style);
  h.img_size_lbl = new QLineEdit;
  h.img_size_lbl->setReadOnly(true);
  h.img_size_lbl->setPlaceholderText(t("img_size_placeholder"));
  h.img_size_lbl->setStyleSheet(field_style);
  h.prev_img_btn = make_button(t("src_prev_img"), "abtn");
  h.prev_img_btn->setFixedHeight(26);
  h.prev_img_btn->setToolTip(t("src_prev_img_tip"));
  h.next_img_btn = make_button(t("src_next_img"), "abtn");
  h.next_img_btn->setFixedHeight(26);
  h.next_img_btn->setToolTip(t("src_next_img_tip"));

  auto* img_row = new QHBoxLayout;
  img_row->addWidget(x.img_path_edit, 1);
  img_row->addWidget(x.img_browse_btn);
  img_row->addWidget(x.img_open_btn);
  ig->addLayout(img_row);
  ig->addWidget(h.img_idx_lbl);
  ig->addWidget(h.img_file_lbl);
  ig->addWidget(h.img_size_lbl);
  auto* step_row = new QHBoxLayout;
  step_row->addWidget(h.prev_img_btn, 1);
  step_row->addWidget(h.next_img_btn, 1);
  ig->addLayout(step_row);
  lay->addWidget(x.img_grp);
  x.img_grp->hide();

  // Screen.
  QVBoxLayout* sg = nullptr;
  x.screen_grp = make_group("grp_screen_capture", &sg);
  x.win_cb = new QComboBox;
  x.win_cb->setToolTip(t("src_window_tip"));
  x.mode_cb = new QComboBox;
  // The item data, not the text, is what get_scr_settings reports as the mode; on_mode_change
  // compares it with "full".
  x.mode_cb->addItem(QStringLiteral("左上角+固定宽高(TopLeft+Width)"), QStringLiteral("topleft"));
  x.mode_cb->addItem(QStringLiteral("中心点+固定宽高(Center+Width)"), QStringLiteral("center"));
  x.mode_cb->addItem(QStringLiteral("捕捉完整窗口（全屏）"), QStringLiteral("full"));
  x.mode_cb->setToolTip(t("screen_mode"));
  x.ox_sp = make_spin(0, 7680, 0, "src_ox_tip");
  x.oy_sp = make_spin(0, 4320, 0, "src_oy_tip");
  // Width and height have a floor of 64, while the origins may be 0.
  x.cw_sp = make_spin(64, 7680, 720, "src_cw_tip");
  x.ch_sp = make_spin(64, 4320, 480, "src_ch_tip");
  x.scr_fps_sp = make_spin(1, 60, 30, "src_screen_fps_tip");
  x.refresh_scr_btn = make_button(t("src_refresh"), "abtn");
  x.refresh_scr_btn->setFixedHeight(24);
  x.refresh_scr_btn->setToolTip(t("src_refresh_tip"));
  h.start_cap_btn = make_button(t("src_start_capture"), "gbtn");
  h.start_cap_btn->setFixedHeight(24);
  h.start_cap_btn->setToolTip(t("src_start_capture_tip"));

  sg->addLayout(_row(t("src_window_list"), x.win_cb, 56));
  sg->addLayout(_row(t("src_capture_mode"), x.mode_cb, 56));
  sg->addLayout(_row(t("src_left_origin"), x.ox_sp, 56));
  sg->addLayout(_row(t("src_top_origin"), x.oy_sp, 56));
  sg->addLayout(_row(t("src_capture_width"), x.cw_sp, 56));
  sg->addLayout(_row(t("src_capture_height"), x.ch_sp, 56));
  sg->addLayout(_row(t("src_screen_fps"), x.scr_fps_sp, 56));
  auto* scr_btns = new QHBoxLayout;
  scr_btns->addWidget(x.refresh_scr_btn);
  scr_btns->addWidget(h.start_cap_btn);
  sg->addLayout(scr_btns);
  lay->addWidget(x.screen_grp);
  x.screen_grp->hide();

  // Handlers. They hold the widgets by pointer: the widgets live as long as the page.
  const SourcePanelWidgets c = x;

  // In "full" mode the origin and size fields are disabled, since the whole target is captured;
  // any other mode enables all four.
  auto on_mode_change = [c] {
    const bool full = c.mode_cb->currentData().toString() == QLatin1String("full");
    for (QSpinBox* s : {c.ox_sp, c.oy_sp, c.cw_sp, c.ch_sp}) s->setEnabled(!full);
  };

  // The hooks arrive by reference and may not outlive the build, so each hook the lambdas need is
  // copied into them.
  auto list_targets = hooks.list_screen_targets;
  // Rebuilds the window list. The blocker, limited to the inner block, keeps the combo from
  // emitting change signals while it is cleared and refilled; an empty hook leaves the list empty.
  auto enum_screen_targets = [c, list_targets, grabber_ok, on_mode_change] {
    {
      const QSignalBlocker block(c.win_cb);
      c.win_cb->clear();
      try {
        std::vector<ScreenTarget> targets;
        if (list_targets) targets = list_targets();
        for (const ScreenTarget& st : targets) {
          // Without a grabber a monitor cannot be captured: only windows are offered.
          if (st.is_monitor() && !grabber_ok) continue;
          // The whole target is stored as item data; get_scr_settings checks the stored type
          // before it reads the data back.
          c.win_cb->addItem(st.text, QVariant::fromValue(st));
        }
      } catch (...) {
        // A failed listing leaves what was added so far.
      }
    }
    // Runs after the blocker is released, reapplying the enabled state of the origin and size
    // fields for the current mode.
    on_mode_change();
  };

  // Each group's visibility follows its radio button, so exactly the checked type's group is
  // shown.
  auto on_src_change = [c] {
    c.cam_grp->setVisible(c.rb_cam->isChecked());
    c.file_grp->setVisible(c.rb_file->isChecked());
    c.img_grp->setVisible(c.rb_img->isChecked());
    c.screen_grp->setVisible(c.rb_screen->isChecked());
  };

  auto scan = hooks.scan;
  auto on_scan = [c, scan] {
    if (scan) scan(c.cam_cb, c.scan_btn);
  };

  // QOverload picks the int variant of currentIndexChanged for the connection.
  QObject::connect(x.mode_cb, QOverload<int>::of(&QComboBox::currentIndexChanged), w,
                   [on_mode_change](int) { on_mode_change(); });
  QObject::connect(x.refresh_scr_btn, &QPushButton::clicked, w,
                   [enum_screen_targets](bool) { enum_screen_targets(); });
  // Fills the target list during the build, before the panel is shown, so a target is current from
  // the start.
  enum_screen_targets();
  // Each switch emits toggled from both the radio that is unchecked and the one that is checked;
  // on_src_change reads all four, so running it twice gives the same result.
  for (QRadioButton* rb : {x.rb_cam, x.rb_file, x.rb_img, x.rb_screen})
    QObject::connect(rb, &QRadioButton::toggled, w, [on_src_change](bool) { on_src_change(); });
  QObject::connect(x.browse_btn, &QPushButton::clicked, w, [c](bool) { on_browse(c.w, c.file_edit); });
  QObject::connect(x.img_browse_btn, &QPushButton::clicked, w,
                   [c](bool) { on_img_browse(c.w, c.img_path_edit); });
  QObject::connect(x.img_open_btn, &QPushButton::clicked, w, [c](bool) { on_img_open(c.img_path_edit); });
  QObject::connect(x.scan_btn, &QPushButton::clicked, w, [on_scan](bool) { on_scan(); });
  // The first scan runs 800 ms after the build; `w` as context object means it does not run if the
  // page is gone by then.
  QTimer::singleShot(800, w, on_scan);

  // The stretch keeps the groups packed at the top of the page.
  lay->addStretch();

  // Getters.
  h.get_source = [c]() -> SourceChoice {
    SourceChoice s;
    if (c.rb_file->isChecked()) {
      s.kind = QStringLiteral("file");
      s.value = c.file_edit->text().trimmed();
      s.loop = c.loop_chk->isChecked();
    } else if (c.rb_img->isChecked()) {
      s.kind = QStringLiteral("image");
      s.value = c.img_path_edit->text().trimmed();
    } else if (c.rb_screen->isChecked()) {
      s.kind = QStringLiteral("screen");
      s.value = QString();
    } else {
      s.kind = QStringLiteral("camera");
      // An empty device list (current index -1) or an entry without data gives camera 0.
      const QVariant d = c.cam_cb->currentIndex() >= 0 ? c.cam_cb->currentData() : QVariant();
      s.value = d.isValid() ? d.toInt() : 0;
    }
    return s;
  };
  h.is_flip = [c] { return c.flip_chk->isChecked(); };
  // Width and height come from the resolution text, so "原始" yields 0×0.
  h.get_cam_settings = [c]() -> CameraSettings {
    CameraSettings s;
    const QSize size = res_lookup(c.cam_res_cb->currentText());
    s.width = size.width();
    s.height = size.height();
    s.fps = trunc_to_int(c.cam_fps_sp->value());
    s.rotation = c.cam_rot_cb->currentIndex();
    const QVariant d = c.cam_drv_cb->currentIndex() >= 0 ? c.cam_drv_cb->currentData() : QVariant();
    // Without a current driver entry the default back end is used, which is also the first entry
    // of the driver list.
    s.backend = d.isValid() ? d.toInt() : default_camera_backend();
    return s;
  };
  h.get_file_settings = [c]() -> FileSettings {
    FileSettings s;
    s.target_width = c.target_w_sp->value();
    s.fps_limit = c.fps_lim->value();
    s.is_realtime = c.realtime_chk->isChecked();
    return s;
  };
  // The target stays default-constructed when the list is empty or the current entry holds
  // something other than a ScreenTarget.
  h.get_scr_settings = [c]() -> ScreenSettings {
    ScreenSettings s;
    if (c.win_cb->currentIndex() >= 0) {
      const QVariant d = c.win_cb->currentData();
      if (d.userType() == qMetaTypeId<ScreenTarget>()) s.target = d.value<ScreenTarget>();
    }
    const QVariant m = c.mode_cb->currentIndex() >= 0 ? c.mode_cb->currentData() : QVariant();
    // With no current mode entry the mode falls back to "full".
    s.mode = m.isValid() ? m.toString() : QStringLiteral("full");
    s.origin_x = c.ox_sp->value();
    s.origin_y = c.oy_sp->value();
    s.cap_w = c.cw_sp->value();
    s.cap_h = c.ch_sp->value();
    s.fps = c.scr_fps_sp->value();
    return s;
  };

  h.page = _scroll(w);
  // The record copied out is the same `x` the lambdas copied, so the caller sees the same widgets
  // they work on.
  if (widgets) *widgets = x;
  return h;
}

}  // namespace velm
