/*
 * Builds the voice tab page. Its input and output combos are filled from the audio-device source
 * and its GPU combo from the GPU source, both asked once while building. It adds spin boxes for
 * the block settings, a model path field with a browse button, start and stop buttons, and a
 * status label. The returned handles carry the scrollable page, a getter that reads every control
 * into a VoiceSettings, and the buttons and label for the window to wire. The sources come from
 * one process-wide slot that set_voice_tab_sources swaps, so tests can install their own before
 * building and restore the previous ones afterwards.
 */
#include "voice/voice_tab.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QScrollArea>
#include <QWidget>

#include "common/dialogs.h"
#include "outside/lang.h"
#include "window/widget_kit.h"

namespace velm {
namespace {

// A function-local static, built on first use. It holds whatever set_voice_tab_sources last
// installed.
VoiceTabSources& sources_in_force() {
  static VoiceTabSources s;
  return s;
}

const char* const kTableStyle =
    "QHeaderView::section{color:#fff;background-color:rgb(150,150,150);font-size:10px;"
    "padding:2px;border:none;border-right:1px solid #888;}"
    "QTableWidget{border:1px solid #555566;background:#0c0c18;}"
    "QTableWidget::item{background-color:#1B89A1;color:#fff;font-size:9px;padding:1px 4px;"
    "border:none;}";

// A caption of fixed width (a fixed text) followed by the widget.
QHBoxLayout* _row2(const QString& label, QWidget* widget, int lw = 68) {
  auto* h = new QHBoxLayout;
  auto* caption = new QLabel(label);
  caption->setFixedWidth(lw);
  mark_fixed_text(caption);
  h->addWidget(caption);
  h->addWidget(widget);
  return h;
}

QSpinBox* _spin(int lo, int hi, int val, int step = 1) {
  auto* sp = new QSpinBox;
  sp->setRange(lo, hi);
  sp->setValue(val);
  sp->setSingleStep(step);
  sp->setStyleSheet("background:#1a1a30;color:#e0e0ff;border:1px solid #444488;padding:2px;");
  return sp;
}

// Each entry shows "index|name" and carries the device index as its data; for example device 3
// named Mic reads "3|Mic" with data 3. An empty list gets one placeholder with data -1, which the
// getter reports and the start handler refuses as "not chosen".
void fill_devices(QComboBox* cb, const std::vector<AudioDeviceEntry>& list) {
  if (list.empty()) {
    cb->addItem(t("voice_no_device"), -1);
    return;
  }
  for (const AudioDeviceEntry& d : list) cb->addItem(QString::number(d.index) + "|" + d.name, d.index);
}

}  // namespace

// Returns the sources in force before the call so a caller can put them back. Only tabs built
// afterwards see the new ones.
VoiceTabSources set_voice_tab_sources(VoiceTabSources sources) {
  VoiceTabSources previous = std::move(sources_in_force());
  sources_in_force() = std::move(sources);
  return previous;
}

VoiceTabHandles _build_voice_tab() { return _build_voice_tab(sources_in_force()); }

VoiceTabHandles _build_voice_tab(const VoiceTabSources& sources) {
  auto* w = new QWidget;
  auto* lay = new QVBoxLayout(w);
  lay->setContentsMargins(4, 4, 4, 4);
  lay->setSpacing(6);

  // One row and three columns; the cells get empty items so they exist before the first sync fills
  // them.
  auto* tbl = new QTableWidget(1, 3);
  tbl->setHorizontalHeaderLabels({"audio_in", "infer", "audio_out"});
  tbl->verticalHeader()->setVisible(false);
  tbl->horizontalHeader()->setStretchLastSection(true);
  tbl->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  tbl->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tbl->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tbl->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tbl->setFixedHeight(52);
  tbl->setStyleSheet(kTableStyle);
  for (int c = 0; c < 3; ++c) tbl->setItem(0, c, new QTableWidgetItem(""));
  mark_fixed_text(tbl);
  lay->addWidget(tbl);

  // A missing source function falls back to no devices (both combos then get the placeholder) and
  // a GPU list holding only "CPU".
  const AudioDeviceLists devices = sources.audio_devices ? sources.audio_devices() : AudioDeviceLists{};
  const QStringList gpus = sources.gpus ? sources.gpus() : QStringList{"CPU"};

  auto* inp_cb = new QComboBox;
  fill_devices(inp_cb, devices.inputs);
  auto* out_cb = new QComboBox;
  fill_devices(out_cb, devices.outputs);
  auto* gpu_cb = new QComboBox;
  gpu_cb->addItems(gpus);
  auto* mode_cb = new QComboBox;
  mode_cb->addItems({"AI Convert", "Pitch Convert", "Raw Sound"});
  mark_fixed_text(mode_cb);
  lay->addLayout(_row2("输入", inp_cb));
  lay->addLayout(_row2("输出", out_cb));
  lay->addLayout(_row2("GPU", gpu_cb));
  lay->addLayout(_row2("模式", mode_cb));

  // The status table mirrors the input, GPU and output choices.
  auto _sync_tbl = [tbl, inp_cb, gpu_cb, out_cb] {
    tbl->setItem(0, 0, new QTableWidgetItem(inp_cb->currentText()));
    tbl->setItem(0, 1, new QTableWidgetItem(gpu_cb->currentText()));
    tbl->setItem(0, 2, new QTableWidgetItem(out_cb->currentText()));
  };
  // A change in any of the three combos refreshes the whole row. tbl is the connection's context,
  // so the connections end with the table. The call below fills the row once with the initial
  // choices.
  for (QComboBox* cb : {inp_cb, out_cb, gpu_cb})
    QObject::connect(cb, QOverload<int>::of(&QComboBox::currentIndexChanged), tbl, _sync_tbl);
  _sync_tbl();

  // Ranges and defaults match the documented ranges of VoiceSettings. For example the default 150
  // ms block is 2400 samples at 16000 Hz, and the value moves in steps of 10 ms.
  QSpinBox* sample_sp = _spin(50, 2000, 150, 10);
  QSpinBox* thresh_sp = _spin(-60, 0, -30);
  QSpinBox* vol_sp = _spin(0, 20, 10);
  QSpinBox* pitch_sp = _spin(-24, 24, 0);
  QSpinBox* latency_sp = _spin(0, 500, 0);
  lay->addLayout(_row2("采样毫秒", sample_sp));
  lay->addLayout(_row2("感受阈值", thresh_sp));
  lay->addLayout(_row2("音量", vol_sp));
  lay->addLayout(_row2("声调调整", pitch_sp));
  lay->addLayout(_row2("额外延迟", latency_sp));

  auto* rvc_grp = new QGroupBox("Sound Convert Model  ( RvcModel )");
  mark_fixed_text(rvc_grp);
  auto* gl = new QVBoxLayout(rvc_grp);
  gl->setSpacing(4);

  auto* rvc_path = new QLineEdit;
  rvc_path->setPlaceholderText(t("voice_rvc_placeholder"));
  rvc_path->setStyleSheet(
      "background:#1a1a30;color:#e0e0ff;border:1px solid #444488;padding:4px;border-radius:3px;");
  gl->addWidget(rvc_path);

  auto* browse_btn = new QPushButton(t("image_browse"));
  browse_btn->setObjectName("abtn");
  browse_btn->setFixedHeight(26);
  // A cancelled dialog returns an empty path, which leaves the field's text as it was.
  auto _browse = [rvc_path] {
    const QString path = dialogs().open_file(nullptr, "选择 RVC 模型", QString(), "模型文件 (*.pth *.pt)");
    if (!path.isEmpty()) rvc_path->setText(path);
  };
  QObject::connect(browse_btn, &QPushButton::clicked, rvc_path, _browse);
  gl->addWidget(browse_btn);

  auto* start_btn = new QPushButton(t("voice_start"));
  start_btn->setObjectName("gbtn");
  start_btn->setFixedHeight(28);
  auto* stop_btn = new QPushButton(t("voice_stop"));
  stop_btn->setObjectName("ybtn");
  stop_btn->setFixedHeight(28);
  // Stop starts out disabled. The window's start and stop handlers enable and disable the two
  // buttons in turn.
  stop_btn->setEnabled(false);
  auto* btn_row = new QHBoxLayout;
  btn_row->addWidget(start_btn);
  btn_row->addWidget(stop_btn);
  gl->addLayout(btn_row);

  auto* status_lbl = new QLabel;
  status_lbl->setStyleSheet("color:#55cc55;font-size:10px;");
  status_lbl->setTextFormat(Qt::PlainText);  // shows error texts of the audio library
  gl->addWidget(status_lbl);

  lay->addWidget(rvc_grp);
  lay->addStretch();

  VoiceTabHandles h;
  h.page = _scroll(w);
  // The getter holds raw pointers to the controls, so call it only while the page lives. Device
  // fields come from item data (-1 for the placeholder), gpu is a position in the combo, and model
  // is the trimmed text.
  h.get_voice_settings = [inp_cb, out_cb, gpu_cb, mode_cb, sample_sp, thresh_sp, vol_sp, pitch_sp,
                          latency_sp, rvc_path] {
    VoiceSettings s;
    s.inp = inp_cb->currentData().toInt();
    s.out = out_cb->currentData().toInt();
    s.gpu = gpu_cb->currentIndex();
    s.mode = mode_cb->currentText();
    s.sample_ms = sample_sp->value();
    s.threshold = thresh_sp->value();
    s.volume = vol_sp->value();
    s.pitch = pitch_sp->value();
    s.latency = latency_sp->value();
    s.model = rvc_path->text().trimmed();
    return s;
  };
  h.start_btn = start_btn;
  h.stop_btn = stop_btn;
  h.status_lbl = status_lbl;
  return h;
}

}  // namespace velm
