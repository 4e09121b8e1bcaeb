// The window builder: top bar, tabbed settings column, preview column with its toolbar, status
// bar, window icon, and the handlers of the floating preview.
#include <QBoxLayout>
#include <QComboBox>
#include <QFont>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>

#include "app/halvane.h"
#include "app/startup.h"
#include "face_panels/face_panels.h"
#include "outputs/background_tab.h"
#include "outputs/output_panel.h"
#include "sources/camera_scan.h"
#include "sources/screen_grabber.h"
#include "sources/screen_targets.h"
#include "sources/source_handover.h"
#include "sources/source_panel.h"
#include "streaming/media_tab.h"
#include "voice/voice_tab.h"
#include "outside/lang.h"
#include "window/help_page.h"
#include "window/button_fit.h"
#include "window/styles.h"

namespace velm {

namespace {

// Title keys of the settings tabs, by tab index.
constexpr const char* kTabKeys[] = {"tab_swap",      "tab_source", "tab_blend",      "tab_output",
                                    "tab_detect",    "tab_marker", "tab_align",      "tab_streaming",
                                    "tab_voice",     "tab_background", "tab_help"};

QPushButton* make_button(const QString& text, const char* object_name, int w, int h) {
  auto* b = new QPushButton(text);
  b->setObjectName(QLatin1String(object_name));
  b->setFixedSize(w, h);
  return b;
}

QIcon paint_window_icon() {
  QPixmap pm(32, 32);
  pm.fill(QColor(0, 0, 0, 0));
  QPainter p(&pm);
  QLinearGradient g(0, 0, 32, 32);
  g.setColorAt(0, QColor("#3333aa"));
  g.setColorAt(0.5, QColor("#6644cc"));
  g.setColorAt(1, QColor("#4488ff"));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(0, 0, 32, 32), 7, 7);
  p.setFont(QFont("Segoe UI Emoji", 16));
  p.setPen(QColor("#ffffff"));
  p.drawText(pm.rect(), Qt::AlignCenter, QString::fromUtf8("🎭"));
  p.end();
  return QIcon(pm);
}

}  // namespace

int settings_tab_count() { return static_cast<int>(std::size(kTabKeys)); }
const char* settings_tab_key(int index) {
  return (index >= 0 && index < settings_tab_count()) ? kTabKeys[index] : nullptr;
}

void Halvane::_build_ui() {
  if (_build_ui_probe) _build_ui_probe(this);

  // 1. Central widget and root box.
  auto* central = new QWidget;
  setCentralWidget(central);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(4, 4, 4, 4);
  root->setSpacing(3);

  // 2. Top bar with theme and language buttons, logo and title.
  _top_bar = new QWidget;
  _top_bar->setFixedHeight(50);
  _theme_btn = make_button(t("top_dark_mode"), "abtn", 68, 26);
  _top_bar->setStyleSheet(TOP_BAR_LIGHT);
  auto* top = new QHBoxLayout(_top_bar);
  top->setContentsMargins(10, 0, 14, 0);
  _theme_btn->setToolTip(t("top_theme_tip"));
  connect(_theme_btn, &QPushButton::clicked, this, [this] { _toggle_theme(); });
  top->addWidget(_theme_btn);

  _lang_btn = make_button(get_language() == QLatin1String("zh") ? QStringLiteral("English")
                                                                  : QStringLiteral("中文"),
                          "abtn", 68, 26);
  mark_fixed_text(_lang_btn);
  _lang_btn->setToolTip(t("top_lang_tip"));
  connect(_lang_btn, &QPushButton::clicked, this, [this] { _toggle_language(); });
  top->addWidget(_lang_btn);

  auto* logo = new QLabel(QString::fromUtf8("🎭"));
  logo->setObjectName("logo_icon");
  logo->setFixedSize(32, 32);
  logo->setAlignment(Qt::AlignCenter);
  logo->setStyleSheet(
      "background:qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 #3333aa,stop:0.5 #6644cc,"
      "stop:1 #4488ff);border-radius:8px;font-size:16px;");
  mark_fixed_text(logo);
  top->addWidget(logo);
  top->addSpacing(4);

  auto* title = new QLabel(t("top_title"));
  title->setStyleSheet(title_style(false));
  top->addWidget(title);
  top->addStretch();

  // 3. Window icon.
  setWindowIcon(paint_window_icon());

  // 4. Run status, rate read-out, run buttons and About.
  status_lbl = new QLabel(QStringLiteral("● ") + t("status_ready"));
  status_lbl->setObjectName("status_lbl");
  top->addWidget(status_lbl);
  fps_hdr = new QLabel;
  fps_hdr->setObjectName("fps_hdr");
  top->addWidget(fps_hdr);
  start_btn = make_button(t("top_start"), "gbtn", 80, 30);
  top->addWidget(start_btn);
  stop_btn = make_button(t("top_stop"), "rbtn", 80, 30);
  stop_btn->setEnabled(false);
  top->addWidget(stop_btn);
  auto* about_btn = make_button(QString::fromUtf8("ⓘ"), "abtn", 26, 26);
  about_btn->setToolTip(t("top_about_tip"));
  connect(about_btn, &QPushButton::clicked, this, [this] { _show_about(); });
  top->addWidget(about_btn);
  root->addWidget(_top_bar, 0);

  // 5. Splitter between the settings column and the preview column.
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setChildrenCollapsible(false);

  // 6. The face engine's devices, for the swapper panel.
  const QStringList devices = device_list_or_cpu();

  // 7. Settings column and the panels.
  _left_tabs = new QTabWidget;
  _left_tabs->setObjectName("left_tabs");
  _left_tabs->setTabPosition(QTabWidget::North);
  _left_tabs->tabBar()->setExpanding(false);
  _left_tabs->tabBar()->setUsesScrollButtons(true);
  _left_tabs->tabBar()->setElideMode(Qt::ElideNone);
  _left_tabs->setMinimumWidth(560);
  _hand_over_panels(devices);

  // 8. Preview column and the embedded preview.
  auto* preview_col = new QWidget;
  auto* col = new QVBoxLayout(preview_col);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  _preview = new PreviewLabel;

  // 9. Preview toolbar.
  auto* bar = new QWidget;
  bar->setObjectName("preview_bar");  // the window sheet keeps its buttons readable on the strip
  bar->setFixedHeight(34);
  bar->setStyleSheet("background:#07071a;border-radius:4px;");
  auto* bl = new QHBoxLayout(bar);
  bl->setContentsMargins(8, 2, 8, 2);
  bl->setSpacing(6);

  orig_btn = make_button(t("preview_compare"), "abtn", 90, 26);
  orig_btn->setCheckable(true);
  orig_btn->setToolTip(t("preview_compare_tip"));
  connect(orig_btn, &QPushButton::toggled, this, [this](bool on) { _on_toggle_orig(on); });

  auto* snap_btn = make_button(QString::fromUtf8("💾"), "abtn", 32, 26);
  snap_btn->setToolTip(t("preview_save_hdr"));
  mark_fixed_text(snap_btn);
  _preview_save_btn = snap_btn;
  connect(snap_btn, &QPushButton::clicked, this, [this](bool) { _on_save(); });

  auto* float_btn = make_button(t("preview_float"), "abtn", 82, 26);
  float_btn->setCheckable(true);
  float_btn->setToolTip(t("preview_float_tip"));
  auto* topmost_btn = make_button(t("preview_topmost"), "abtn", 60, 26);
  topmost_btn->setCheckable(true);
  topmost_btn->setToolTip(t("preview_topmost_tip"));
  topmost_btn->setEnabled(false);

  // Float handler: the floating window is created on the first press and only hidden after.
  auto on_float = [this, topmost_btn](bool checked) {
    if (checked) {
      if (!_float_win) _float_win = new FloatPreview(nullptr);
      _float_win->set_topmost(topmost_btn->isChecked());
      topmost_btn->setEnabled(true);
    } else {
      if (_float_win) _float_win->hide();
      topmost_btn->setEnabled(false);
    }
  };
  // Topmost handler.
  auto on_topmost = [this](bool checked) {
    if (_float_win) _float_win->set_topmost(checked);
  };
  connect(float_btn, &QPushButton::toggled, this, on_float);
  connect(topmost_btn, &QPushButton::toggled, this, on_topmost);
  _float_btn = float_btn;
  _topmost_btn = topmost_btn;

  res_lbl = new QLabel;
  res_lbl->setStyleSheet("color:#3a4a80;font-size:11px;");

  bl->addWidget(orig_btn);
  bl->addWidget(snap_btn);
  bl->addWidget(float_btn);
  bl->addWidget(topmost_btn);
  bl->addStretch();
  bl->addWidget(res_lbl);

  // 10. Assemble the columns.
  col->addWidget(_preview, 1);
  col->addWidget(bar, 0);
  splitter->addWidget(_left_tabs);
  splitter->addWidget(preview_col);
  splitter->setSizes({560, 940});
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  root->addWidget(splitter, 1);

  // 11. Status bar with the start hint, kept until another message replaces it.
  setStatusBar(new QStatusBar);
  statusBar()->showMessage(t("status_init_hint"));

  // 12. Run buttons.
  connect(start_btn, &QPushButton::clicked, this, [this] { _on_start(); });
  connect(stop_btn, &QPushButton::clicked, this, [this] { _on_stop(); });

  // 13.
  _show_orig = false;

  // Narrow glyph buttons keep their texts whole under the sheets' padding; captions grow to
  // their texts.
  fit_button_texts(this);
  fit_label_texts(this);
  fit_tab_titles(_left_tabs);
}

// Calls the panel builders in their fixed order, adds their pages as the settings tabs in tab
// order, stores their getters and widgets, and connects their buttons once every builder has
// returned (so nothing a builder does while filling its lists reaches a window handler).
void Halvane::_hand_over_panels(const QStringList& devices) {
  SourcePanelHooks hooks;
  if (_camera_scan_hook) {
    hooks.scan = _camera_scan_hook;
  } else {
    auto slot = std::make_shared<CameraScanSlot>();  // the panel's scan in progress
    hooks.scan = [slot](QComboBox* cam_cb, QPushButton* scan_btn) { start_camera_scan(cam_cb, scan_btn, slot.get()); };
  }
  hooks.list_screen_targets = _screen_targets_hook ? _screen_targets_hook : [] { return list_screen_targets(true); };
  const SourcePanelHandles src = _panel_source(hooks);
  const DetectorPanelHandles det = _panel_detector();
  QWidget* marker_page = _panel_marker();
  const AlignerPanelHandles aln = _panel_aligner();
  const SwapperPanelHandles swp = _panel_swapper(devices, DFM_DIR, STYLE);
  const MergerPanelHandles mrg = _panel_merger();
  const OutputPanelHandles out = _panel_output(OUT_DIR);
  const MediaTabHandles media = _build_media_tab();
  const VoiceTabHandles voice = _build_voice_tab();
  const BackgroundTabHandles bg = _build_bg_tab(_picture_reader());
  QWidget* help_page = _build_help_tab();

  // Getters and widgets the handlers use later.
  _get_det = det.get;
  _get_aln = aln.get;
  _get_mdl = swp.get_mdl;
  _info_lbl = swp.info_lbl;
  _load_btn = swp.load_btn;
  _get_swp = swp.get;
  _enable_morph = swp.enable_morph;
  _set_face_snap = swp.set_face_snap;
  _get_mrg = mrg.get;
  _get_view = out.get_view;
  _get_out_rot = out.get_out_rot;
  _get_out_scale = out.get_out_scale;
  _get_passthru = out.get_passthru;
  _fps_out = out.fps_lbl;
  _lat_out = out.lat_lbl;
  _face_out = out.face_lbl_out;
  _save_btn = out.save_frame_btn;
  _get_save_dir = out.get_save_dir;
  _rec_btn = out.rec_btn;
  _get_vcam_settings = out.get_vcam_settings;
  _get_fill_missing = out.get_fill_missing;
  _get_rtmp_settings = media.get_rtmp_settings;
  _get_rtsp_settings = media.get_rtsp_settings;
  _rtmp_start_btn = media.rtmp_start_btn;
  _rtmp_stop_btn = media.rtmp_stop_btn;
  _rtmp_status_lbl = media.rtmp_status_lbl;
  _rtsp_start_btn = media.rtsp_start_btn;
  _rtsp_stop_btn = media.rtsp_stop_btn;
  _rtsp_status_edit = media.rtsp_status_edit;
  _rtsp_url_edit = media.rtsp_url_edit;
  _local_stream_ui = media.local_stream_ui;
  _get_voice_settings = voice.get_voice_settings;
  _voice_start_btn = voice.start_btn;
  _voice_stop_btn = voice.stop_btn;
  _voice_status_lbl = voice.status_lbl;
  _get_bg_settings = bg.get_bg_settings;
  _set_bg_preview = bg.set_preview_frame;

  // Pages in tab order: swapper, source, blender, output, detector, marker, aligner, streaming,
  // voice, background, help.
  QWidget* pages[] = {swp.page,   src.page,    mrg.page,   out.page, det.page, marker_page,
                      aln.page,   media.page,  voice.page, bg.page,  help_page};
  static_assert(std::size(pages) == std::size(kTabKeys));
  for (int i = 0; i < settings_tab_count(); ++i) _left_tabs->addTab(pages[i], t(kTabKeys[i]));

  auto on_click = [this](QPushButton* b, void (Halvane::*handler)()) {
    if (b) connect(b, &QPushButton::clicked, this, [this, handler](bool) { (this->*handler)(); });
  };
  // Model choice: a choice that carries a path loads it, exactly like the load button.
  on_click(swp.load_btn, &Halvane::_on_load);
  QComboBox* model_cb = swp.model_cb;
  connect(model_cb, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this, model_cb](int) {
    const QString path = model_cb->currentData().toString();
    if (!path.isEmpty()) _on_load();
  });
  on_click(out.save_frame_btn, &Halvane::_on_save);
  connect(out.rec_btn, &QPushButton::toggled, this, [this](bool on) { _on_record_toggle(on); });
  hand_over_source_panel(*this, src);
  // Streams and voice.
  on_click(media.rtmp_start_btn, &Halvane::_on_rtmp_start);
  on_click(media.rtmp_stop_btn, &Halvane::_on_rtmp_stop);
  on_click(media.rtsp_start_btn, &Halvane::_on_rtsp_start);
  on_click(media.rtsp_stop_btn, &Halvane::_on_rtsp_stop);
  on_click(_local_stream_ui.install_btn, &Halvane::_on_local_stream_install);
  on_click(_local_stream_ui.addr_btn, &Halvane::_on_local_stream_address);
  on_click(_local_stream_ui.copy_btn, &Halvane::_on_local_stream_copy);
  on_click(_local_stream_ui.start_btn, &Halvane::_on_local_stream_start);
  on_click(_local_stream_ui.stop_btn, &Halvane::_on_local_stream_stop);
  on_click(voice.start_btn, &Halvane::_on_voice_start);
  on_click(voice.stop_btn, &Halvane::_on_voice_stop);
}

}  // namespace velm
