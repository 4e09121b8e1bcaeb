/*
 * Builds the streaming tab as one widget: an RTMP push group, an RTSP server group and a
 * local-server group stacked in a vertical layout, which is handed to _scroll for the page. It
 * returns a MediaTabHandles holding the buttons, status widgets and address fields the window
 * wires up, plus two closures that read the RTMP and RTSP forms when they are called. The closures
 * capture raw widget pointers, so they must not outlive the page. Texts in the RTSP and local
 * groups are marked fixed, while the RTMP group's texts come from t().
 */
#include "streaming/media_tab.h"

#include <algorithm>
#include <QBoxLayout>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QScrollArea>
#include <QWidget>

#include "outside/lang.h"
#include "streaming/stream_addresses.h"
#include "window/styles.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

// Shared by the editable address fields of the RTMP push and the RTSP server.
const char* const kAddressFieldStyle =
    "background:#1a1a30;color:#e0e0ff;border:1px solid #444488;padding:4px;border-radius:3px;";
// The RTSP run status: green on dark while all is well, the kit's red when a start or a push failed.
const char* const kRtspStatusStyle =
    "QLineEdit{background:#111120;color:#55ff55;border:1px solid #333366;padding:3px;border-radius:3px;}\n";
// For the local group's read-only public play address.
const char* const kPlayAddressStyle =
    "background:#111120;color:#aaffaa;border:1px solid #333366;padding:4px;border-radius:3px;";

QString default_rtmp_url() { return "rtmp://" + _get_lan_ip() + ":1935/live/stream"; }

// Returns an unparented button with the caller's object name ("abtn", "gbtn" or "ybtn" here) and a
// fixed height. It gets its parent once a layout holding it is installed.
QPushButton* button(const QString& text, const char* object_name, int height) {
  auto* b = new QPushButton(text);
  b->setObjectName(object_name);
  b->setFixedHeight(height);
  return b;
}

// The buttons sit in one row with no stretch, so they share its width.
QHBoxLayout* button_row(std::initializer_list<QPushButton*> buttons) {
  auto* h = new QHBoxLayout;
  for (QPushButton* b : buttons) h->addWidget(b);
  return h;
}

// `lay` must point to a valid pointer. It receives the box's vertical layout, which the box owns,
// with 4-pixel spacing.
QGroupBox* group(const QString& title, QVBoxLayout** lay) {
  auto* g = new QGroupBox(title);
  *lay = new QVBoxLayout(g);
  (*lay)->setSpacing(4);
  return g;
}

// Marks `root` and everything below it fixed, except the widgets in `keep`.
void mark_fixed_tree(QWidget* root, std::initializer_list<QWidget*> keep = {}) {
  // A widget is kept when it is one of `keep` or lies anywhere below one, so a kept field's inner
  // children are spared as well.
  auto skip = [&](QWidget* w) {
    for (QWidget* k : keep)
      if (w == k || k->isAncestorOf(w)) return true;
    return false;
  };
  // findChildren searches recursively, so this reaches every descendant, not only direct children.
  mark_fixed_text(root);
  for (QWidget* w : root->findChildren<QWidget*>())
    if (!skip(w)) mark_fixed_text(w);
}

}  // namespace

// Each widget is created without a parent and ends up owned through the layouts, whose root is
// `w`.
MediaTabHandles _build_media_tab() {
  // The tab's own form row: a caption 68 pixels wide and the widget, no stretch. A caption whose
  // text needs more room (several English captions do) gets it rather than being cut.
  auto _row = [](const QString& label, QWidget* widget) {
    auto* h = new QHBoxLayout;
    auto* caption = new QLabel(label);
    // Width is the larger of 68 and the text's size hint. A hint of 50 gives 68, and a hint of 90
    // gives 90.
    caption->setFixedWidth(std::max(68, caption->sizeHint().width()));
    h->addWidget(caption);
    h->addWidget(widget);
    return h;
  };

  auto* w = new QWidget;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(6, 6, 6, 6);
  lay->setSpacing(8);

  // RTMP push.
  QVBoxLayout* rl = nullptr;
  QGroupBox* rtmp_grp = group(t("grp_rtmp"), &rl);

  auto* rtmp_src_cb = new QComboBox;
  rtmp_src_cb->addItem("Output", "output");
  rtmp_src_cb->addItem("Original", "original");
  rtmp_src_cb->addItem("Side-by-side", "sbs");
  rl->addLayout(_row(t("rtmp_push_image"), rtmp_src_cb));

  auto* rtmp_vcodec_cb = new QComboBox;
  for (const char* c : {"libx264", "libx265", "h264_nvenc", "hevc_nvenc"}) rtmp_vcodec_cb->addItem(c, c);
  rl->addLayout(_row(t("rtmp_video_codec"), rtmp_vcodec_cb));

  auto* rtmp_audio_cb = new QComboBox;
  rtmp_audio_cb->addItem("None", "none");
  rtmp_audio_cb->addItem("Mic", "mic");
  rtmp_audio_cb->addItem("System", "system");
  // Index 2 makes "System" the default sound source.
  rtmp_audio_cb->setCurrentIndex(2);
  rl->addLayout(_row(t("rtmp_audio_push"), rtmp_audio_cb));

  auto* rtmp_fps_cb = new QComboBox;
  for (int f : {15, 20, 25, 30, 60}) rtmp_fps_cb->addItem(QString::number(f), f);
  // Index 1 makes 20 frames per second the default.
  rtmp_fps_cb->setCurrentIndex(1);
  rl->addLayout(_row(t("rtmp_frame_rate"), rtmp_fps_cb));

  QPushButton* rtmp_addr_btn = button(t("rtmp_set_addr"), "abtn", 26);
  rl->addWidget(rtmp_addr_btn);

  // Starts hidden with the LAN default address. The address button toggles its visibility.
  auto* rtmp_url_edit = new QLineEdit(default_rtmp_url());
  rtmp_url_edit->setPlaceholderText(t("rtmp_url_placeholder"));
  rtmp_url_edit->setStyleSheet(kAddressFieldStyle);
  rtmp_url_edit->setVisible(false);
  rl->addWidget(rtmp_url_edit);
  // With the field as the context object, the connection ends when the field is destroyed.
  QObject::connect(rtmp_addr_btn, &QPushButton::clicked, rtmp_url_edit, [rtmp_url_edit] {
    rtmp_url_edit->setVisible(!rtmp_url_edit->isVisible());
  });

  QPushButton* rtmp_start_btn = button(t("rtmp_start"), "gbtn", 28);
  QPushButton* rtmp_stop_btn = button(t("rtmp_stop"), "ybtn", 28);
  // The stop button starts disabled, since no push is running at build time.
  rtmp_stop_btn->setEnabled(false);
  rl->addLayout(button_row({rtmp_start_btn, rtmp_stop_btn}));

  auto* rtmp_status_lbl = new QLabel;
  rtmp_status_lbl->setStyleSheet("color:#55cc55;font-size:10px;");
  // Plain text, so any markup-like characters in an address or error text are shown as they are.
  rtmp_status_lbl->setTextFormat(Qt::PlainText);  // shows addresses and error texts
  rl->addWidget(rtmp_status_lbl);

  // RTSP server: fixed texts apart from the address field's placeholder and tooltip.
  QVBoxLayout* sl = nullptr;
  QGroupBox* rtsp_grp = group("RTSP Server", &sl);

  auto* rtsp_rot_cb = new QComboBox;
  rtsp_rot_cb->addItem("NoRotate", 0);
  rtsp_rot_cb->addItem("90°", 90);
  rtsp_rot_cb->addItem("180°", 180);
  rtsp_rot_cb->addItem("270°", 270);
  sl->addLayout(_row("Video Rotate", rtsp_rot_cb));

  auto* rtsp_gop_sp = new QSpinBox;
  // The GOP range is 1 to 120, with a default of 4.
  rtsp_gop_sp->setRange(1, 120);
  rtsp_gop_sp->setSingleStep(1);
  rtsp_gop_sp->setValue(4);
  sl->addLayout(_row("Video GOP", rtsp_gop_sp));

  auto* rtsp_brate_sp = new QSpinBox;
  // The range is 100 to 50000 in steps of 100, with a default of 4000.
  rtsp_brate_sp->setRange(100, 50000);
  rtsp_brate_sp->setSingleStep(100);
  rtsp_brate_sp->setValue(4000);
  sl->addLayout(_row("VideoBitRate", rtsp_brate_sp));

  auto* rtsp_vcodec_cb = new QComboBox;
  for (const char* c : {"libx264", "h264_nvenc", "libx265"}) rtsp_vcodec_cb->addItem(c, c);
  sl->addLayout(_row("Video Codec", rtsp_vcodec_cb));

  auto* rtsp_audio_cb = new QComboBox;
  rtsp_audio_cb->addItem("None", "none");
  rtsp_audio_cb->addItem("Mic", "mic");
  rtsp_audio_cb->addItem("System", "system");
  sl->addLayout(_row("Audio Source", rtsp_audio_cb));

  auto* rtsp_status_edit = new QLineEdit;
  rtsp_status_edit->setReadOnly(true);
  rtsp_status_edit->setPlaceholderText("Run Status");
  // The group's own QLineEdit rules end in a newline, so the rules appended by failure_rules start
  // on a separate line.
  rtsp_status_edit->setStyleSheet(kRtspStatusStyle + failure_rules(QStringLiteral("QLineEdit")));
  sl->addLayout(_row("Run Status", rtsp_status_edit));

  auto* rtsp_url_edit = new QLineEdit(_rtsp_client_url());
  rtsp_url_edit->setPlaceholderText(t("rtsp_url_placeholder"));
  rtsp_url_edit->setToolTip(t("rtsp_url_tip"));
  rtsp_url_edit->setStyleSheet(kAddressFieldStyle);
  sl->addWidget(rtsp_url_edit);

  // Build-time refresh: a loopback, any-address or empty entry gets the LAN address.
  auto _refresh_rtsp_addr = [rtsp_url_edit] {
    const QString lan = _get_lan_ip();
    const QString cur = rtsp_url_edit->text().trimmed();
    if (cur.isEmpty() || cur.contains("127.0.0.1") || cur.contains("localhost") ||
        cur.startsWith("rtsp://0.0.0.0"))
      rtsp_url_edit->setText(_rtsp_client_url(lan));
  };
  // Runs once, at build time only. Later edits are handled by get_rtsp_settings.
  _refresh_rtsp_addr();

  QPushButton* rtsp_start_btn = button("▶ StartServer", "gbtn", 28);
  QPushButton* rtsp_stop_btn = button("■ Stop Server", "ybtn", 28);
  rtsp_stop_btn->setEnabled(false);
  sl->addLayout(button_row({rtsp_start_btn, rtsp_stop_btn}));
  // The address field is excluded because its placeholder and tooltip come from t().
  mark_fixed_tree(rtsp_grp, {rtsp_url_edit});

  // Local server with its public address: all of its texts are fixed.
  QVBoxLayout* ll = nullptr;
  QGroupBox* local_grp = group("本机外网推流", &ll);

  auto* local_hint = new QLabel("优先检测公网/端口映射；不通时自动启用本机隧道。");
  local_hint->setStyleSheet("color:#8888aa;font-size:10px;");
  local_hint->setWordWrap(true);
  ll->addWidget(local_hint);

  auto* local_status_lbl = new QLabel("未检测");
  local_status_lbl->setStyleSheet("color:#55ccff;font-size:10px;");
  local_status_lbl->setWordWrap(true);
  local_status_lbl->setTextFormat(Qt::PlainText);  // the component's messages quote other programs
  ll->addWidget(local_status_lbl);

  auto* local_play_url_edit = new QLineEdit;
  local_play_url_edit->setReadOnly(true);
  local_play_url_edit->setPlaceholderText("外网播放地址会显示在这里");
  local_play_url_edit->setStyleSheet(kPlayAddressStyle);
  ll->addWidget(local_play_url_edit);

  QPushButton* local_install_btn = button("1 安装/检测", "abtn", 26);
  QPushButton* local_addr_btn = button("2 获取外网地址", "abtn", 26);
  QPushButton* local_copy_btn = button("复制地址", "abtn", 26);
  ll->addLayout(button_row({local_install_btn, local_addr_btn, local_copy_btn}));

  QPushButton* local_start_btn = button("3 开始推流", "gbtn", 28);
  QPushButton* local_stop_btn = button("停止推流", "ybtn", 28);
  local_stop_btn->setEnabled(false);
  ll->addLayout(button_row({local_start_btn, local_stop_btn}));
  // No exceptions here: every text in the local group is fixed.
  mark_fixed_tree(local_grp);

  lay->addWidget(rtmp_grp);
  lay->addWidget(rtsp_grp);
  lay->addWidget(local_grp);
  lay->addStretch();

  MediaTabHandles h;
  h.page = _scroll(w);
  // Reads the widgets at call time, so each push sees the current choices. An emptied address
  // field yields default_rtmp_url() again.
  h.get_rtmp_settings = [rtmp_src_cb, rtmp_vcodec_cb, rtmp_audio_cb, rtmp_fps_cb, rtmp_url_edit] {
    RtmpSettings s;
    s.src = rtmp_src_cb->currentData().toString();
    s.vcodec = rtmp_vcodec_cb->currentData().toString();
    s.audio = rtmp_audio_cb->currentData().toString();
    s.fps = rtmp_fps_cb->currentData().toInt();
    s.url = rtmp_url_edit->text().trimmed();
    if (s.url.isEmpty()) s.url = default_rtmp_url();
    return s;
  };
  // This closure has a side effect: the resolved address is written back into the field, so the
  // field shows the address actually used. The frame rate is always 20, whatever the RTMP
  // frame-rate choice is.
  h.get_rtsp_settings = [rtsp_rot_cb, rtsp_gop_sp, rtsp_brate_sp, rtsp_vcodec_cb, rtsp_audio_cb,
                         rtsp_url_edit] {
    const QString url = _resolve_rtsp_urls(rtsp_url_edit->text().trimmed());
    rtsp_url_edit->setText(url);
    RtspSettings s;
    s.rotate = rtsp_rot_cb->currentData().toInt();
    s.gop = rtsp_gop_sp->value();
    s.bitrate = rtsp_brate_sp->value();
    s.vcodec = rtsp_vcodec_cb->currentData().toString();
    s.audio = rtsp_audio_cb->currentData().toString();
    s.fps = 20;
    s.client_url = url;
    return s;
  };
  h.rtmp_start_btn = rtmp_start_btn;
  h.rtmp_stop_btn = rtmp_stop_btn;
  h.rtmp_status_lbl = rtmp_status_lbl;
  h.rtsp_start_btn = rtsp_start_btn;
  h.rtsp_stop_btn = rtsp_stop_btn;
  h.rtsp_status_edit = rtsp_status_edit;
  h.rtsp_url_edit = rtsp_url_edit;
  // Aggregate initialisation is positional, so this order must match LocalStreamWidgets' field
  // order. The RTMP address field is included so the local group can put its push address into the
  // RTMP push form.
  h.local_stream_ui = LocalStreamWidgets{local_install_btn, local_addr_btn,  local_copy_btn,
                                         local_start_btn,   local_stop_btn,  local_status_lbl,
                                         local_play_url_edit, rtmp_url_edit};
  return h;
}

}  // namespace velm
