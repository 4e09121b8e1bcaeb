#include "streaming/media_tab.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "outside/lang.h"
#include "streaming/stream_addresses.h"

namespace velm {
namespace {

struct Tab {
  MediaTabHandles h;
  std::unique_ptr<QWidget> page;
  explicit Tab(MediaTabHandles handles) : h(std::move(handles)), page(h.page) {}

  QGroupBox* group(const QString& title) const {
    for (QGroupBox* g : page->findChildren<QGroupBox*>())
      if (g->title() == title) return g;
    return nullptr;
  }
  template <class W>
  QList<W*> in_group(const QString& title) const {
    QGroupBox* g = group(title);
    return g ? g->findChildren<W*>(QString(), Qt::FindDirectChildrenOnly) : QList<W*>();
  }
  QStringList captions(const QString& title) const {
    QStringList out;
    for (QLabel* l : in_group<QLabel>(title)) out << l->text();
    return out;
  }
};

Tab build(const QString& lan = "192.168.5.9") {
  ScopedLanIpSource source([lan] { return lan; });
  return Tab(_build_media_tab());
}

TEST(MediaTab, FreshTabDefaults) {
  Tab tab = build();
  ScopedLanIpSource source([] { return QString("192.168.5.9"); });
  const RtmpSettings r = tab.h.get_rtmp_settings();
  EXPECT_EQ(r.src, "output");
  EXPECT_EQ(r.vcodec, "libx264");
  EXPECT_EQ(r.audio, "system");
  EXPECT_EQ(r.fps, 20);
  EXPECT_EQ(r.url, "rtmp://192.168.5.9:1935/live/stream");

  const RtspSettings s = tab.h.get_rtsp_settings();
  EXPECT_EQ(s.rotate, 0);
  EXPECT_EQ(s.gop, 4);
  EXPECT_EQ(s.bitrate, 4000);
  EXPECT_EQ(s.vcodec, "libx264");
  EXPECT_EQ(s.audio, "none");
  EXPECT_EQ(s.fps, 20);
  EXPECT_EQ(s.client_url, "rtsp://192.168.5.9:8554/live");
  EXPECT_EQ(tab.h.rtsp_url_edit->text(), "rtsp://192.168.5.9:8554/live");
}

TEST(MediaTab, GettersGiveItemDataNotText) {
  Tab tab = build();
  const QList<QComboBox*> rtmp = tab.in_group<QComboBox>(t("grp_rtmp"));
  const QList<QComboBox*> rtsp = tab.in_group<QComboBox>("RTSP Server");
  ASSERT_EQ(rtmp.size(), 4);
  ASSERT_EQ(rtsp.size(), 3);

  struct Case {
    QComboBox* cb;
    QStringList texts;
    std::function<QString()> read;
    QStringList values;
  };
  auto rtmp_field = [&](QString RtmpSettings::*f) {
    return [&tab, f] { return tab.h.get_rtmp_settings().*f; };
  };
  auto rtsp_field = [&](QString RtspSettings::*f) {
    return [&tab, f] { return tab.h.get_rtsp_settings().*f; };
  };
  const Case cases[] = {
      {rtmp[0], {"Output", "Original", "Side-by-side"}, rtmp_field(&RtmpSettings::src),
       {"output", "original", "sbs"}},
      {rtmp[1], {"libx264", "libx265", "h264_nvenc", "hevc_nvenc"}, rtmp_field(&RtmpSettings::vcodec),
       {"libx264", "libx265", "h264_nvenc", "hevc_nvenc"}},
      {rtmp[2], {"None", "Mic", "System"}, rtmp_field(&RtmpSettings::audio), {"none", "mic", "system"}},
      {rtmp[3], {"15", "20", "25", "30", "60"},
       [&] { return QString::number(tab.h.get_rtmp_settings().fps); }, {"15", "20", "25", "30", "60"}},
      {rtsp[0], {"NoRotate", "90°", "180°", "270°"},
       [&] { return QString::number(tab.h.get_rtsp_settings().rotate); }, {"0", "90", "180", "270"}},
      {rtsp[1], {"libx264", "h264_nvenc", "libx265"}, rtsp_field(&RtspSettings::vcodec),
       {"libx264", "h264_nvenc", "libx265"}},
      {rtsp[2], {"None", "Mic", "System"}, rtsp_field(&RtspSettings::audio), {"none", "mic", "system"}},
  };
  for (const Case& c : cases) {
    QStringList texts;
    for (int i = 0; i < c.cb->count(); ++i) texts << c.cb->itemText(i);
    EXPECT_EQ(texts, c.texts);
    for (int i = 0; i < c.values.size(); ++i) {
      c.cb->setCurrentIndex(i);
      EXPECT_EQ(c.read(), c.values[i]) << c.texts[i].toStdString();
    }
  }
  // The frame rate and rotation travel as integers.
  EXPECT_EQ(rtmp[3]->currentData().type(), QVariant::Int);
  EXPECT_EQ(rtsp[0]->currentData().type(), QVariant::Int);
}

TEST(MediaTab, RtspSpinBoxesKeepTheirRanges) {
  Tab tab = build();
  const QList<QSpinBox*> sp = tab.in_group<QSpinBox>("RTSP Server");
  ASSERT_EQ(sp.size(), 2);
  sp[0]->setValue(500);
  sp[1]->setValue(10);
  RtspSettings s = tab.h.get_rtsp_settings();
  EXPECT_EQ(s.gop, 120);
  EXPECT_EQ(s.bitrate, 100);
  sp[1]->stepBy(3);
  EXPECT_EQ(tab.h.get_rtsp_settings().bitrate, 400);
}

TEST(MediaTab, RtmpAddressBlankGivesDefaultAndLeavesField) {
  Tab tab = build();
  ScopedLanIpSource source([] { return QString("10.1.1.1"); });
  QLineEdit* url = tab.h.local_stream_ui.rtmp_url_edit;
  url->setText("   ");
  EXPECT_EQ(tab.h.get_rtmp_settings().url, "rtmp://10.1.1.1:1935/live/stream");
  EXPECT_EQ(url->text(), "   ");
  url->setText("  rtmp://example.invalid/app/key  ");
  EXPECT_EQ(tab.h.get_rtmp_settings().url, "rtmp://example.invalid/app/key");
}

TEST(MediaTab, RtspGetterRewritesItsField) {
  Tab tab = build();
  ScopedLanIpSource source([] { return QString("192.168.5.9"); });
  struct Case {
    const char* typed;
    const char* written;
  } cases[] = {
      {"rtsp://localhost:9000/cam", "rtsp://192.168.5.9:9000/cam"},
      {"  RTSP://10.2.3.4:0554//a/b//  ", "rtsp://10.2.3.4:554/a/b"},
      {"10.2.3.4:554/a", "rtsp://192.168.5.9:8554/live"},
      {"", "rtsp://192.168.5.9:8554/live"},
  };
  for (const Case& c : cases) {
    tab.h.rtsp_url_edit->setText(QString::fromUtf8(c.typed));
    const RtspSettings s = tab.h.get_rtsp_settings();
    EXPECT_EQ(s.client_url, c.written) << c.typed;
    EXPECT_EQ(tab.h.rtsp_url_edit->text(), c.written) << c.typed;
    // A second read finds the normalised address and keeps it.
    EXPECT_EQ(tab.h.get_rtsp_settings().client_url, c.written) << c.typed;
  }
}

TEST(MediaTab, AddressFieldsFilledFromLanAddressAtBuild) {
  // Network down while the RTMP and first RTSP address are made, back for the refresh.
  QStringList answers{"127.0.0.1", "127.0.0.1", "10.0.0.2"};
  int calls = 0;
  MediaTabHandles h;
  {
    ScopedLanIpSource source([&] { return answers.value(calls++, "10.9.9.9"); });
    h = _build_media_tab();
  }
  Tab tab(std::move(h));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(tab.h.local_stream_ui.rtmp_url_edit->text(), "rtmp://127.0.0.1:1935/live/stream");
  EXPECT_EQ(tab.h.rtsp_url_edit->text(), "rtsp://10.0.0.2:8554/live");

  Tab plain = build("10.4.4.4");
  EXPECT_EQ(plain.h.rtsp_url_edit->text(), "rtsp://10.4.4.4:8554/live");
}

TEST(MediaTab, AddressButtonTogglesTheRtmpField) {
  Tab tab = build();
  tab.page->show();
  QLineEdit* url = tab.h.local_stream_ui.rtmp_url_edit;
  QPushButton* toggle = nullptr;
  for (QPushButton* b : tab.in_group<QPushButton>(t("grp_rtmp")))
    if (b->text() == t("rtmp_set_addr")) toggle = b;
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(url->isVisible());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(url->isVisible());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(url->isVisible());
  url->setText("rtmp://h/x");
  EXPECT_EQ(tab.h.get_rtmp_settings().url, "rtmp://h/x");
}

TEST(MediaTab, HandlesAreTheTabsWidgets) {
  Tab tab = build();
  const MediaTabHandles& h = tab.h;
  const LocalStreamWidgets& l = h.local_stream_ui;
  struct Btn {
    QPushButton* b;
    QString text;
    const char* object_name;
    bool enabled;
  } buttons[] = {
      {h.rtmp_start_btn, t("rtmp_start"), "gbtn", true},
      {h.rtmp_stop_btn, t("rtmp_stop"), "ybtn", false},
      {h.rtsp_start_btn, "▶ StartServer", "gbtn", true},
      {h.rtsp_stop_btn, "■ Stop Server", "ybtn", false},
      {l.install_btn, "1 安装/检测", "abtn", true},
      {l.addr_btn, "2 获取外网地址", "abtn", true},
      {l.copy_btn, "复制地址", "abtn", true},
      {l.start_btn, "3 开始推流", "gbtn", true},
      {l.stop_btn, "停止推流", "ybtn", false},
  };
  for (const Btn& b : buttons) {
    ASSERT_NE(b.b, nullptr) << b.text.toStdString();
    EXPECT_EQ(b.b->text(), b.text);
    EXPECT_EQ(b.b->objectName(), b.object_name) << b.text.toStdString();
    EXPECT_EQ(b.b->isEnabled(), b.enabled) << b.text.toStdString();
    EXPECT_TRUE(tab.page->isAncestorOf(b.b));
  }
  EXPECT_TRUE(h.rtmp_status_lbl->text().isEmpty());
  EXPECT_TRUE(h.rtsp_status_edit->isReadOnly());
  EXPECT_EQ(h.rtsp_status_edit->placeholderText(), "Run Status");
  EXPECT_EQ(h.rtsp_url_edit->placeholderText(), t("rtsp_url_placeholder"));
  EXPECT_EQ(l.status_lbl->text(), "未检测");
  EXPECT_TRUE(l.play_url_edit->isReadOnly());
  EXPECT_EQ(l.play_url_edit->placeholderText(), "外网播放地址会显示在这里");
  EXPECT_EQ(l.rtmp_url_edit->placeholderText(), t("rtmp_url_placeholder"));
  EXPECT_TRUE(tab.group(t("grp_rtmp"))->isAncestorOf(l.rtmp_url_edit));
  EXPECT_TRUE(tab.group("本机外网推流")->isAncestorOf(l.play_url_edit));
}

TEST(MediaTab, FixedTextsStayOnLanguageChange) {
  Tab tab = build();
  const QStringList rtsp_captions = tab.captions("RTSP Server");
  const QStringList local_labels = tab.captions("本机外网推流");
  EXPECT_EQ(rtsp_captions,
            (QStringList{"Video Rotate", "Video GOP", "VideoBitRate", "Video Codec", "Audio Source", "Run Status"}));
  set_language("en");
  refresh_ui_tree(tab.page.get());
  EXPECT_NE(tab.group(t("grp_rtmp")), nullptr);  // translated group title followed
  EXPECT_EQ(tab.h.rtmp_start_btn->text(), t("rtmp_start"));
  EXPECT_EQ(tab.h.rtsp_url_edit->placeholderText(), t("rtsp_url_placeholder"));
  EXPECT_NE(tab.group("RTSP Server"), nullptr);
  EXPECT_NE(tab.group("本机外网推流"), nullptr);
  EXPECT_EQ(tab.captions("RTSP Server"), rtsp_captions);
  EXPECT_EQ(tab.captions("本机外网推流"), local_labels);
  EXPECT_EQ(tab.h.rtsp_start_btn->text(), "▶ StartServer");
  EXPECT_EQ(tab.h.local_stream_ui.stop_btn->text(), "停止推流");
  EXPECT_EQ(tab.h.rtsp_status_edit->placeholderText(), "Run Status");
  set_language("zh");
  refresh_ui_tree(tab.page.get());
}

}  // namespace
}  // namespace velm
