/*
 * Builds the voice tab through _build_voice_tab with fixed or counting sources, then checks what
 * the page shows and what get_voice_settings reports. The Tab helper takes over the returned page
 * and finds its widgets by type. Tests change those widgets directly, then read the settings or
 * the table's first row, which follows the device and GPU choices.
 */
#include "voice/voice_tab.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "common/dialogs.h"
#include "outside/lang.h"

namespace velm {
namespace {

// Each lambda returns a copy of the captured list on every call, so the tab sees the same devices
// and GPUs however often it asks.
VoiceTabSources fixed_sources(AudioDeviceLists devices, QStringList gpus) {
  VoiceTabSources s;
  s.audio_devices = [devices] { return devices; };
  s.gpus = [gpus] { return gpus; };
  return s;
}

struct Tab {
  VoiceTabHandles h;
  // Owns the page, so the widgets found below are deleted with the Tab. It is taken from h.page,
  // which is why h is declared first: members initialise in declaration order.
  std::unique_ptr<QWidget> page;
  QTableWidget* tbl = nullptr;
  QList<QComboBox*> combos;  // input, output, GPU, mode
  QList<QSpinBox*> spins;    // block length, gate, volume, pitch, extra delay
  QLineEdit* path = nullptr;
  QPushButton* browse = nullptr;

  explicit Tab(VoiceTabHandles handles) : h(std::move(handles)), page(h.page) {
    tbl = page->findChild<QTableWidget*>();
    combos = page->findChildren<QComboBox*>();
    spins = page->findChildren<QSpinBox*>();
    path = page->findChild<QGroupBox*>()->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
    // Keeps the last button whose text equals t("image_browse"); browse stays null when none
    // matches.
    for (QPushButton* b : page->findChildren<QPushButton*>())
      if (b->text() == t("image_browse")) browse = b;
  }
  QStringList row() const {
    QStringList out;
    for (int c = 0; c < 3; ++c) out << (tbl->item(0, c) ? tbl->item(0, c)->text() : "<none>");
    return out;
  }
  QStringList items(int combo) const {
    QStringList out;
    for (int i = 0; i < combos[combo]->count(); ++i) out << combos[combo]->itemText(i);
    return out;
  }
};

// Both lists share device 12 under one name, while their first entries differ (3 and 4), so a
// table cell shows which list it came from.
AudioDeviceLists some_devices() {
  AudioDeviceLists d;
  d.inputs = {{3, "Mic"}, {12, "Headset"}};
  d.outputs = {{4, "Speakers"}, {12, "Headset"}};
  return d;
}

// With empty device lists each device box holds only the placeholder, and both devices report -1.
// The GPU reports 0, its position in the list.
TEST(VoiceTab, NoDeviceGivesPlaceholderAndIndexBelowZero) {
  Tab tab(_build_voice_tab(fixed_sources({}, {"CPU"})));
  ASSERT_EQ(tab.combos.size(), 4);
  EXPECT_EQ(tab.items(0), QStringList{t("voice_no_device")});
  EXPECT_EQ(tab.items(1), QStringList{t("voice_no_device")});
  EXPECT_EQ(tab.items(2), QStringList{"CPU"});
  const VoiceSettings s = tab.h.get_voice_settings();
  EXPECT_EQ(s.inp, -1);
  EXPECT_EQ(s.out, -1);
  EXPECT_EQ(s.gpu, 0);
  EXPECT_EQ(tab.row(), (QStringList{t("voice_no_device"), "CPU", t("voice_no_device")}));
}

// A fresh tab selects the first entry of each list: inp 3 and out 4 are device numbers, while gpu
// 0 is the position of "RTX 3060".
TEST(VoiceTab, FreshTabDefaults) {
  Tab tab(_build_voice_tab(fixed_sources(some_devices(), {"RTX 3060", "CPU"})));
  const VoiceSettings s = tab.h.get_voice_settings();
  EXPECT_EQ(s.inp, 3);
  EXPECT_EQ(s.out, 4);
  EXPECT_EQ(s.gpu, 0);
  EXPECT_EQ(s.mode, "AI Convert");
  EXPECT_EQ(s.sample_ms, 150);
  EXPECT_EQ(s.threshold, -30);
  EXPECT_EQ(s.volume, 10);
  EXPECT_EQ(s.pitch, 0);
  EXPECT_EQ(s.latency, 0);
  EXPECT_EQ(s.model, QString(""));
  EXPECT_EQ(tab.row(), (QStringList{"3|Mic", "RTX 3060", "4|Speakers"}));
  EXPECT_TRUE(tab.h.start_btn->isEnabled());
  EXPECT_FALSE(tab.h.stop_btn->isEnabled());
  EXPECT_EQ(tab.h.start_btn->objectName(), "gbtn");
  EXPECT_EQ(tab.h.stop_btn->objectName(), "ybtn");
  EXPECT_TRUE(tab.h.status_lbl->text().isEmpty());
  EXPECT_TRUE(tab.page->isAncestorOf(tab.h.status_lbl));
}

// Position 1 reports the device number behind it (12), while the GPU choice reports the position
// itself.
TEST(VoiceTab, DeviceItemsCarryTheLibraryIndex) {
  Tab tab(_build_voice_tab(fixed_sources(some_devices(), {"RTX 3060", "CPU"})));
  EXPECT_EQ(tab.items(0), (QStringList{"3|Mic", "12|Headset"}));
  EXPECT_EQ(tab.items(1), (QStringList{"4|Speakers", "12|Headset"}));
  EXPECT_EQ(tab.items(3), (QStringList{"AI Convert", "Pitch Convert", "Raw Sound"}));
  tab.combos[0]->setCurrentIndex(1);
  tab.combos[1]->setCurrentIndex(1);
  tab.combos[2]->setCurrentIndex(1);
  const VoiceSettings s = tab.h.get_voice_settings();
  EXPECT_EQ(s.inp, 12);
  EXPECT_EQ(s.out, 12);
  EXPECT_EQ(s.gpu, 1);
}

// Steps keep the earlier choices, so the expected row builds up: the mode change leaves the built
// row alone, and each later step replaces one column.
TEST(VoiceTab, TableFollowsDeviceAndGpuChoicesNotMode) {
  Tab tab(_build_voice_tab(fixed_sources(some_devices(), {"RTX 3060", "CPU"})));
  struct Step {
    int combo, index;
    QStringList row;
  } steps[] = {
      {3, 2, {"3|Mic", "RTX 3060", "4|Speakers"}},   // mode: table unchanged
      {0, 1, {"12|Headset", "RTX 3060", "4|Speakers"}},
      {2, 1, {"12|Headset", "CPU", "4|Speakers"}},
      {1, 1, {"12|Headset", "CPU", "12|Headset"}},
  };
  for (const Step& s : steps) {
    tab.combos[s.combo]->setCurrentIndex(s.index);
    EXPECT_EQ(tab.row(), s.row) << s.combo;
  }
  EXPECT_EQ(tab.h.get_voice_settings().mode, "Raw Sound");
}

// Each box steps up once from its start, capped at its top, then must clamp values far outside its
// range. For example, volume goes 10 to 11 and block length moves by 10. Every box ends at its
// maximum, which the settings report.
TEST(VoiceTab, SpinBoxesKeepRangesAndSteps) {
  Tab tab(_build_voice_tab(fixed_sources(some_devices(), {"CPU"})));
  ASSERT_EQ(tab.spins.size(), 5);
  const int lo[] = {50, -60, 0, -24, 0}, hi[] = {2000, 0, 20, 24, 500}, step[] = {10, 1, 1, 1, 1};
  for (int i = 0; i < 5; ++i) {
    QSpinBox* sp = tab.spins[i];
    const int start = sp->value();
    sp->stepBy(1);
    EXPECT_EQ(sp->value(), std::min(start + step[i], hi[i])) << i;
    sp->setValue(-100000);
    EXPECT_EQ(sp->value(), lo[i]) << i;
    sp->setValue(100000);
    EXPECT_EQ(sp->value(), hi[i]) << i;
  }
  const VoiceSettings s = tab.h.get_voice_settings();
  EXPECT_EQ(s.sample_ms, 2000);
  EXPECT_EQ(s.threshold, 0);
  EXPECT_EQ(s.volume, 20);
  EXPECT_EQ(s.pitch, 24);
  EXPECT_EQ(s.latency, 500);
}

// Whitespace-only text gives an empty model; outer spaces and tabs are trimmed, inner spaces stay.
TEST(VoiceTab, ModelPathTrimmedAndChosenByDialog) {
  Tab tab(_build_voice_tab(fixed_sources(some_devices(), {"CPU"})));
  ASSERT_NE(tab.path, nullptr);
  ASSERT_NE(tab.browse, nullptr);
  EXPECT_EQ(tab.path->placeholderText(), t("voice_rvc_placeholder"));
  tab.path->setText("   ");
  EXPECT_EQ(tab.h.get_voice_settings().model, QString(""));
  tab.path->setText("  /models/my voice.pth \t");
  EXPECT_EQ(tab.h.get_voice_settings().model, QString("/models/my voice.pth"));

  // The first request gets the queued path. The second finds no answer queued and acts as a
  // cancel, leaving the path unchanged, but both requests are logged.
  ScopedRecordingDialogs dlg;
  dlg->queue_answer("/tmp/v.pt");
  QTest::mouseClick(tab.browse, Qt::LeftButton);
  EXPECT_EQ(tab.path->text(), "/tmp/v.pt");
  QTest::mouseClick(tab.browse, Qt::LeftButton);  // cancelled
  EXPECT_EQ(tab.path->text(), "/tmp/v.pt");
  ASSERT_EQ(dlg->entries().size(), 2u);
  EXPECT_EQ(dlg->entries()[0].title, "选择 RVC 模型");
  EXPECT_EQ(dlg->entries()[0].text, "模型文件 (*.pth *.pt)");
}

TEST(VoiceTab, SourcesInForceAreAskedOnce) {
  int audio_calls = 0, gpu_calls = 0;
  VoiceTabSources s;
  s.audio_devices = [&] {
    ++audio_calls;
    return some_devices();
  };
  s.gpus = [&] {
    ++gpu_calls;
    return QStringList{"X", "CPU"};
  };
  ScopedVoiceTabSources scoped(s);
  Tab tab(_build_voice_tab());
  EXPECT_EQ(audio_calls, 1);
  EXPECT_EQ(gpu_calls, 1);
  EXPECT_EQ(tab.items(2), (QStringList{"X", "CPU"}));
}

// After switching to "en", the captions, title, headers and mode names keep their built text; only
// the start button and placeholder follow t.
TEST(VoiceTab, FixedTextsStayOnLanguageChange) {
  Tab tab(_build_voice_tab(fixed_sources({}, {"CPU"})));
  auto labels = [&] {
    QStringList out;
    for (QLabel* l : tab.page->findChildren<QLabel*>())
      if (l != tab.h.status_lbl) out << l->text();
    return out;
  };
  const QStringList before = labels();
  EXPECT_EQ(before, (QStringList{"输入", "输出", "GPU", "模式", "采样毫秒", "感受阈值", "音量", "声调调整", "额外延迟"}));
  set_language("en");
  refresh_ui_tree(tab.page.get());
  EXPECT_EQ(labels(), before);
  EXPECT_EQ(tab.page->findChild<QGroupBox*>()->title(), "Sound Convert Model  ( RvcModel )");
  QStringList headers;
  for (int c = 0; c < 3; ++c) headers << tab.tbl->horizontalHeaderItem(c)->text();
  EXPECT_EQ(headers, (QStringList{"audio_in", "infer", "audio_out"}));
  EXPECT_EQ(tab.items(3), (QStringList{"AI Convert", "Pitch Convert", "Raw Sound"}));
  EXPECT_EQ(tab.h.start_btn->text(), t("voice_start"));  // translated texts follow
  EXPECT_EQ(tab.path->placeholderText(), t("voice_rvc_placeholder"));
  set_language("zh");
}

}  // namespace
}  // namespace velm
