// Style sheets, theme and language switching, the About box and the help page, checked on the
// built window.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/halvane.h"
#include "app/startup.h"
#include "face_panels/face_records.h"
#include "outputs/output_records.h"
#include "sources/source_records.h"
#include "streaming/stream_records.h"
#include "support/window_env.h"
#include "window/about_box.h"
#include "window/styles.h"

namespace velm {
namespace {

using testing::WindowEnv;

// ---- Sheets -----------------------------------------------------------------------------------

QStringList rules_of(const QString& sheet) {
  // Splits a sheet into its rules in sheet order: each match is a run of text without braces
  // followed by one braced body without braces inside, and the whole match is trimmed. For
  // "A{x:1;}\n B{y:2;}" the result is "A{x:1;}" then "B{y:2;}".
  QStringList rules;
  // Group 1 is the selector and group 2 the declarations; a body holding a nested brace would not
  // match as one rule, so the rule count below relies on flat bodies.
  const QRegularExpression rule(R"(([^{}]+)\{([^{}]*)\})");
  auto it = rule.globalMatch(sheet);
  while (it.hasNext()) rules << it.next().captured(0).trimmed();
  return rules;
}

// Hashes the UTF-8 bytes of the text and returns the digest as lowercase hex, the form in which
// the literals below are written.
QString sha256(const QString& s) {
  return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Sha256).toHex());
}

TEST(StyleSheetText, BothSheetsArePinnedExactly) {
  // Lengths count UTF-16 code units and must match for both looks; any one-character edit to a
  // sheet also changes its digest, so a change to either sheet has to update all four expectations
  // together.
  EXPECT_EQ(STYLE.size(), 3466);
  EXPECT_EQ(STYLE_LIGHT.size(), 3466);
  EXPECT_EQ(sha256(STYLE), "307b192538309d3e25dc5248cebebdd6f88761d4eec06825ad93fffdeca573e2");
  EXPECT_EQ(sha256(STYLE_LIGHT), "146c3dfa04831d80a3119bc401fde4a685f09ec332310c4ce74112ff79698a31");
}

TEST(StyleSheetText, EveryRuleHasItsSelectorInOrderAndItsColours) {
  // One declaration per rule and look, not the whole body: the table pins the selector order and
  // one colour or size each, while the digests above pin everything else.
  struct Rule {
    const char* selector;
    const char* dark;
    const char* light;
  } const rules[] = {
      {"QMainWindow,QWidget", "background:#0c0c18;", "background:#f2f2fa;"},
      {"QTabWidget::pane", "border:1px solid #252550;", "border:1px solid #b8b8d8;"},
      {"QTabWidget#left_tabs::pane", "border:1px solid #252550;", "border:1px solid #b8b8d8;"},
      {"QTabWidget#left_tabs QTabBar::tab", "background:#13132a;", "background:#e4e4f4;"},
      {"QTabWidget#left_tabs QTabBar::tab:selected", "border-left:2px solid #6666ee;", "border-left:2px solid #4444cc;"},
      {"QTabWidget#left_tabs QTabBar::tab:hover", "background:#1a1a40;", "background:#dcdcf4;"},
      {"QTabBar::tab", "background:#161630;", "background:#e4e4f4;"},
      {"QTabBar::tab:selected", "border-bottom:2px solid #6666ee;", "border-bottom:2px solid #4444cc;"},
      {"QGroupBox", "color:#6068a0;", "color:#3840a0;"},
      {"QGroupBox::title", "background:#0c0c18;", "background:#f2f2fa;"},
      {"QPushButton", "border:1px solid #404090;", "border:1px solid #8888cc;"},
      {"QPushButton:hover", "border-color:#6666cc;", "border-color:#5555cc;"},
      {"QPushButton:pressed", "background:#0e0e30;", "background:#c4c4e0;"},
      {"QPushButton:disabled", "color:#3a3a5a;", "color:#8888aa;"},
      {"QPushButton#gbtn", "color:#88ee88;", "color:#1a601a;"},
      {"QPushButton#gbtn:hover", "background:#1f3f1f;", "background:#d0ecd0;"},
      {"QPushButton#rbtn", "color:#ee8888;", "color:#801a1a;"},
      {"QPushButton#abtn", "color:#ddaa44;", "color:#604020;"},
      {"QPushButton#abtn:hover", "background:#332a0e;", "background:#f0e8cc;"},
      {"QSlider::groove:horizontal", "background:#202045;", "background:#c0c0dc;"},
      {"QSlider::handle:horizontal", "border:2px solid #3333aa;", "border:2px solid #3333aa;"},
      {"QSlider::sub-page:horizontal", "background:#5050d0;", "background:#5050d0;"},
      {"QComboBox", "color:#c0c0f0;min-height:20px;", "color:#202040;min-height:20px;"},
      {"QComboBox::drop-down", "border:none;width:14px;", "border:none;width:14px;"},
      {"QComboBox QAbstractItemView", "selection-background-color:#282868;", "selection-background-color:#d0d0ec;"},
      {"QDoubleSpinBox,QSpinBox", "color:#c0c0f0;min-width:54px;", "color:#202040;min-width:54px;"},
      {"QCheckBox", "color:#c0c0f0;", "color:#202040;"},
      {"QCheckBox::indicator", "border:1px solid #404090;", "border:1px solid #8888cc;"},
      {"QCheckBox::indicator:checked", "border-color:#8888ff;", "border-color:#3333aa;"},
      {"QRadioButton", "color:#c0c0f0;", "color:#202040;"},
      {"QRadioButton::indicator", "border-radius:7px;", "border-radius:7px;"},
      {"QRadioButton::indicator:checked", "border-color:#8888ff;", "border-color:#3333aa;"},
      {"QScrollArea", "background:#0c0c18;border:none;", "background:#f2f2fa;border:none;"},
      {"QStatusBar", "border-top:1px solid #1a1a35;", "border-top:1px solid #b8b8d8;"},
      {"QLineEdit", "color:#c0c0f0;}", "color:#202040;}"},
      {"QLabel#hd", "color:#6068a0;", "color:#5060a0;"},
      {"QFrame#sep", "background:#1e1e42;", "background:#b8b8d8;"},
      {"QLabel#preview", "color:#253050;font-size:13px;", "color:#8090b8;font-size:13px;"},
      {"QLabel#status_lbl", "color:#606080;", "color:#404060;"},
      {"QLabel#fps_hdr", "color:#4488ee;", "color:#3366cc;"},
      {"QSplitter::handle", "background:#1e1e42;width:5px;", "background:#b0b0d0;width:5px;"},
      {"QSplitter::handle:hover", "background:#404090;", "background:#7070cc;"},
      {"QSplitter::handle:pressed", "background:#6666cc;", "background:#4444aa;"},
  };
  // Both sheets must split into exactly the 43 rules of the table; asserting first keeps dark[n]
  // and light[n] in range.
  const QStringList dark = rules_of(STYLE), light = rules_of(STYLE_LIGHT);
  ASSERT_EQ(dark.size(), 43);
  ASSERT_EQ(light.size(), 43);
  int n = 0;
  for (const Rule& r : rules) {
    // Failures report the 1-based rule number, so rule 1 is the QMainWindow,QWidget rule.
    SCOPED_TRACE(n + 1);
    // The text before the first brace must equal the selector exactly, so a space added before a
    // brace or after a comma in a selector fails here.
    EXPECT_EQ(dark[n].section('{', 0, 0), r.selector);
    EXPECT_EQ(light[n].section('{', 0, 0), r.selector);
    // A plain substring check; the QLineEdit entries end in the closing brace, so they also
    // require that declaration to be the last in its rule.
    EXPECT_TRUE(dark[n].contains(r.dark)) << dark[n].toStdString();
    EXPECT_TRUE(light[n].contains(r.light)) << light[n].toStdString();
    ++n;
  }
  // Line layout: rules 4 and 5 break right after the brace; the first rule carries the font list.
  EXPECT_TRUE(STYLE.contains("QTabWidget#left_tabs QTabBar::tab{\n  background:#13132a;"));
  // The match spans the line break, pinning the first rule's two-line layout: colours on the first
  // line, then a two-space indent and the single-quoted font list that closes the rule.
  EXPECT_TRUE(STYLE_LIGHT.contains(
      "QMainWindow,QWidget{background:#f2f2fa;color:#202040;\n"
      "  font-family:'Microsoft YaHei','Segoe UI',sans-serif;font-size:12px;}\n"));
}

// ---- Window walks -----------------------------------------------------------------------------

// Every text the operator can read on a widget, by a stable path through the widget tree.
QMap<QString, QString> texts_of(QWidget* root, bool with_combos = true) {
  // Keys are "index:ClassName" with the root at index 0 and the rest in findChildren order, plus
  // the suffixes ":tip", ":ph", ":tabK" and ":itemK"; two maps of one window compare key by key
  // only while its widget tree keeps the same widgets in the same order.
  QMap<QString, QString> out;
  int i = 0;
  const QList<QWidget*> all = QList<QWidget*>{root} + root->findChildren<QWidget*>();
  for (QWidget* w : all) {
    const QString id = QString::number(i++) + ":" + w->metaObject()->className();
    if (!w->toolTip().isEmpty()) out[id + ":tip"] = w->toolTip();
    if (auto* l = qobject_cast<QLabel*>(w)) out[id] = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out[id] = b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) out[id] = g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w)) out[id + ":ph"] = e->placeholderText();
    if (auto* tw = qobject_cast<QTabWidget*>(w))
      for (int k = 0; k < tw->count(); ++k) out[id + ":tab" + QString::number(k)] = tw->tabText(k);
    if (auto* c = qobject_cast<QComboBox*>(w); c && with_combos)
      for (int k = 0; k < c->count(); ++k) out[id + ":item" + QString::number(k)] = c->itemText(k);
  }
  return out;
}

QMap<QString, QString> styles_of(QWidget* root) {
  // Uses the same keys as texts_of, holding each widget's own sheet; widgets without one map to an
  // empty string, so any sheet set later shows up as a changed value.
  QMap<QString, QString> out;
  int i = 0;
  for (QWidget* w : QList<QWidget*>{root} + root->findChildren<QWidget*>())
    out[QString::number(i++) + ":" + w->metaObject()->className()] = w->styleSheet();
  return out;
}

QStringList diff_keys(const QMap<QString, QString>& a, const QMap<QString, QString>& b) {
  // Lists the keys of a whose value differs in b, then the keys found only in b, each part in
  // sorted key order. With a={x:1,y:2} and b={x:1,y:3,z:4} it gives y then z. A key holding an
  // empty value in a and absent from b is not reported, since value() falls back to an empty
  // string.
  QStringList keys;
  for (auto it = a.begin(); it != a.end(); ++it)
    if (b.value(it.key()) != it.value()) keys << it.key();
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!a.contains(it.key())) keys << it.key();
  return keys;
}

QString widget_key(QWidget* root, QWidget* target) {
  // Walks the same order as texts_of and styles_of, so the key it returns matches theirs; a target
  // that is null or not in the tree gives an empty string.
  int i = 0;
  for (QWidget* w : QList<QWidget*>{root} + root->findChildren<QWidget*>()) {
    const QString id = QString::number(i++) + ":" + w->metaObject()->className();
    if (w == target) return id;
  }
  return {};
}

QLabel* title_label(Halvane& w) {
  // Returns the first label in the top bar that has no object name; the tests dereference the
  // result, so they rely on the title coming before any other unnamed label.
  for (QLabel* l : w._top_bar->findChildren<QLabel*>())
    if (l->objectName().isEmpty()) return l;
  return nullptr;
}

// ---- Theme ------------------------------------------------------------------------------------

TEST(ThemeLooks, AClickRestylesOnlyTheWindowTheTopBarAndTheTitle) {
  WindowEnv env;
  Halvane w;
  w.status_lbl->setStyleSheet("color:#55cc55;font-size:11px;");  // as a run start leaves it
  w.status_lbl->setText(t("status_running"));
  w.fps_hdr->setText("FPS 25.0");
  // Snapshots taken before the first toggle; the second toggle must bring both maps back exactly.
  const auto texts0 = texts_of(&w);
  const auto styles0 = styles_of(&w);
  const QString theme_key = widget_key(&w, w._theme_btn);
  // The window keeps one sheet holding both looks; its look property picks the look.
  const QStringList restyled{widget_key(&w, w._top_bar), widget_key(&w, title_label(w))};
  EXPECT_EQ(w.property("look").toString(), "light");

  w._toggle_theme();
  EXPECT_EQ(w.property("look").toString(), "dark");
  // The theme button is the only text that changes, because after a toggle it names the other
  // look.
  EXPECT_EQ(diff_keys(texts0, texts_of(&w)), QStringList{theme_key});
  // The window's own sheet is absent from the list: it already holds both looks, and only its look
  // property changes.
  QStringList changed = diff_keys(styles0, styles_of(&w));
  // diff_keys returns keys in map order while the expected list follows the order of restyled, so
  // both are sorted before comparing.
  changed.sort();
  QStringList expected = restyled;
  expected.sort();
  EXPECT_EQ(changed, expected);
  // The sheet and texts that a run leaves on the status label and rate header survive the toggle.
  EXPECT_EQ(w.status_lbl->styleSheet(), "color:#55cc55;font-size:11px;");
  EXPECT_EQ(w.status_lbl->text(), t("status_running"));
  EXPECT_EQ(w.fps_hdr->text(), "FPS 25.0");

  w._toggle_theme();
  EXPECT_EQ(w.property("look").toString(), "light");
  EXPECT_EQ(texts_of(&w), texts0);
  EXPECT_EQ(styles_of(&w), styles0);
}

// ---- Language ---------------------------------------------------------------------------------

QString text_in(const char* key, const char* lang) {
  // set_language changes a global, so the caller's language is saved first and restored after the
  // lookup; without that, every later t() call in the test would answer in lang.
  const QString keep = get_language();
  set_language(lang);
  const QString s = t(key);
  set_language(keep);
  return s;
}

QString entries_text(const RecordEntries& e) {
  // Writes each entry as "key=value;", strings as they are and any other variant alternative
  // through QString::number; an entry "a" holding 3 followed by "b" holding "x" gives "a=3;b=x;".
  QString s;
  for (const auto& [k, v] : e) {
    s += QString::fromStdString(k) + "=";
    std::visit([&](const auto& x) {
      using X = std::decay_t<decltype(x)>;
      if constexpr (std::is_same_v<X, std::string>) s += QString::fromStdString(x);
      else s += QString::number(x);
    }, v);
    s += ";";
  }
  return s;
}
template <class T>
QString opt(const std::optional<T>& o) {
  // An empty optional prints "-", a QString prints as itself and any other type goes through
  // QString::number, so an optional<int> holding 5 gives "5"; a stored "-" text and an empty
  // optional print alike.
  if (!o) return "-";
  if constexpr (std::is_same_v<T, QString>) return *o;
  else return QString::number(*o);
}

// What every getter the window stored reads from its panel, as one text.
QString records_of(Halvane& w) {
  // Collects every getter's result as text joined by '|'; comparing this before and after a
  // language switch shows that the switch relabels the panels without changing any value they
  // report.
  QStringList r;
  const SourceChoice src = w._get_src();
  r << src.kind << QString::number(src.camera_index()) << src.path() << QString::number(src.loop)
    << QString::number(w._is_flip());
  const CameraSettings cam = w._get_cam_settings();
  r << QString("%1 %2 %3 %4 %5").arg(cam.width).arg(cam.height).arg(cam.fps).arg(cam.rotation).arg(cam.backend);
  const FileSettings fs = w._get_file_settings();
  r << QString("%1 %2 %3").arg(fs.target_width).arg(fs.fps_limit).arg(fs.is_realtime);
  const ScreenSettings ss = w._get_scr_settings();
  r << QString("%1 %2 %3 %4 %5 %6 %7").arg(ss.target.has_value()).arg(ss.mode).arg(ss.origin_x)
           .arg(ss.origin_y).arg(ss.cap_w).arg(ss.cap_h).arg(ss.fps);
  r << entries_text(w._get_det().entries()) << entries_text(w._get_aln().entries())
    << entries_text(w._get_swp().entries()) << entries_text(w._get_mrg().entries());
  const ModelChoice mdl = w._get_mdl();
  r << mdl.device << mdl.path;
  r << w._get_view() << QString::number(w._get_out_rot());
  const OutputScale sc = w._get_out_scale();
  r << QString("%1 %2 %3").arg(sc.scale_mode).arg(sc.fit_width).arg(sc.fit_height);
  r << QString::number(w._get_passthru()) << w._get_save_dir() << QString::number(w._get_fill_missing());
  const VcamSettings vc = w._get_vcam_settings();
  r << opt(vc.vcam) << opt(vc.superres);
  const BackgroundSettings bg = w._get_bg_settings();
  r << bg.mode << opt(bg.precision) << opt(bg.preview) << opt(bg.bg_path);
  const RtmpSettings rt = w._get_rtmp_settings();
  r << rt.src << rt.vcodec << rt.audio << QString::number(rt.fps) << rt.url;
  const RtspSettings rs = w._get_rtsp_settings();
  r << QString("%1 %2 %3 %4 %5 %6 %7").arg(rs.rotate).arg(rs.gop).arg(rs.bitrate).arg(rs.vcodec)
           .arg(rs.audio).arg(rs.fps).arg(rs.client_url);
  const VoiceSettings vs = w._get_voice_settings();
  r << opt(vs.inp) << opt(vs.out) << opt(vs.gpu) << opt(vs.mode) << opt(vs.sample_ms) << opt(vs.threshold)
    << opt(vs.volume) << opt(vs.pitch) << opt(vs.latency) << opt(vs.model);
  return r.join('|');
}

QByteArray config_bytes(const WindowEnv& env) {
  // A missing or unreadable file gives an empty array, which parses to a null document with an
  // empty object, so a config that was never written compares equal to an empty object.
  QFile f(env.config_file());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Texts of widgets that carry fixed texts: they never follow the language.
QMap<QString, QString> fixed_texts(QWidget* root) {
  // For each widget whose velm_fixed_text property is true, copies every texts_of entry whose key
  // starts with that widget's id; an unset property reads as false and the widget is skipped.
  QMap<QString, QString> all = texts_of(root), out;
  int i = 0;
  for (QWidget* w : QList<QWidget*>{root} + root->findChildren<QWidget*>()) {
    const QString id = QString::number(i++) + ":" + w->metaObject()->className();
    if (!w->property("velm_fixed_text").toBool()) continue;
    // lowerBound jumps to the first key not less than the id, and because the map is sorted, the
    // keys sharing that prefix follow it, e.g. "12:QLabel" then "12:QLabel:tip".
    for (auto it = all.lowerBound(id); it != all.end() && it.key().startsWith(id); ++it) out[it.key()] = it.value();
  }
  return out;
}

QStringList combo_items(QWidget* root) {
  // Builds one flat list of all combo items in findChildren order, so comparing two such lists
  // checks both the item texts and their order.
  QStringList out;
  for (QComboBox* c : root->findChildren<QComboBox*>())
    for (int k = 0; k < c->count(); ++k) out << c->itemText(k);
  return out;
}

// The texts of a group but its address field's placeholder and tooltip, which follow the language.
QMap<QString, QString> labels_of(QWidget* root) {
  // Removes tooltip and placeholder entries; erase returns the next iterator, so the loop never
  // advances from an erased one.
  QMap<QString, QString> out = texts_of(root);
  for (auto it = out.begin(); it != out.end();)
    it = (it.key().endsWith(":ph") || it.key().endsWith(":tip")) ? out.erase(it) : std::next(it);
  return out;
}

QGroupBox* group_titled(QWidget* root, const QString& title) {
  for (QGroupBox* g : root->findChildren<QGroupBox*>())
    if (g->title() == title) return g;
  return nullptr;
}

TEST(LanguageSequence, FromAFreshStartTwoSwitchesRetextOnlyWhatFollowsTheLanguage) {
  WindowEnv env;
  // No config file exists yet, so the window starts in its default language and the first click is
  // what writes the file.
  ASSERT_FALSE(QFile::exists(env.config_file()));
  Halvane w;
  const auto texts0 = texts_of(&w);
  const auto fixed0 = fixed_texts(&w);
  const QStringList combos0 = combo_items(&w);
  const QString records0 = records_of(w);
  ASSERT_FALSE(fixed0.isEmpty());
  // These built items are checked here, and the whole list of combo items must be identical after
  // the first switch.
  for (const char* item : {"MergeFrame (融合图)", "0°"}) EXPECT_TRUE(combos0.contains(item)) << item;
  QGroupBox* rtsp = group_titled(&w, "RTSP Server");
  QGroupBox* local = group_titled(&w, "本机外网推流");
  ASSERT_NE(rtsp, nullptr);
  ASSERT_NE(local, nullptr);
  // The RTSP group keeps every label except its placeholder and tooltip, which follow the
  // language; the local push group keeps every text.
  const auto rtsp0 = labels_of(rtsp), local0 = texts_of(local);
  QStringList voice_rows;
  // Tab 8 is the voice tab in the tab key order below; its row labels must read the same after the
  // switch.
  for (QLabel* l : w._left_tabs->widget(8)->findChildren<QLabel*>()) voice_rows << l->text();
  for (const char* row : {"输入", "输出", "GPU", "模式", "采样毫秒", "音量"})
    EXPECT_TRUE(voice_rows.contains(row)) << row;

  // First switch: English.
  w._lang_btn->click();
  // After the click the config holds only the language key, set to "en".
  EXPECT_EQ(QJsonDocument::fromJson(config_bytes(env)).object(), QJsonObject({{"language", "en"}}));
  // After a switch, the language button shows the language now in use and the theme button names
  // the current look, which is light for a fresh window.
  EXPECT_EQ(w._lang_btn->text(), "English");
  EXPECT_EQ(w._theme_btn->text(), text_in("top_light_mode", "en"));
  EXPECT_EQ(w.start_btn->text(), text_in("top_start", "en"));
  EXPECT_EQ(w.stop_btn->text(), text_in("top_stop", "en"));
  EXPECT_EQ(w.status_lbl->text(), "● " + text_in("status_ready", "en"));
  EXPECT_EQ(title_label(w)->text(), text_in("top_title", "en"));
  EXPECT_EQ(w.windowTitle(), text_in("app_title", "en") + VX);
  const char* tabs[] = {"tab_swap",   "tab_source",    "tab_blend", "tab_output",     "tab_detect", "tab_marker",
                        "tab_align",  "tab_streaming", "tab_voice", "tab_background", "tab_help"};
  ASSERT_EQ(w._left_tabs->count(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w._left_tabs->tabText(i), text_in(tabs[i], "en")) << i;
  EXPECT_EQ(w.orig_btn->text(), text_in("preview_compare", "en"));
  EXPECT_EQ(fixed_texts(&w), fixed0);
  EXPECT_EQ(labels_of(rtsp), rtsp0);
  EXPECT_EQ(texts_of(local), local0);
  EXPECT_EQ(combo_items(&w), combos0);
  EXPECT_EQ(records_of(w), records0);
  QStringList voice_rows_en;
  for (QLabel* l : w._left_tabs->widget(8)->findChildren<QLabel*>()) voice_rows_en << l->text();
  EXPECT_EQ(voice_rows_en, voice_rows);

  // Second switch: back to Chinese; every text is as built but the two switch buttons.
  w._lang_btn->click();
  EXPECT_EQ(QJsonDocument::fromJson(config_bytes(env)).object(), QJsonObject({{"language", "zh"}}));
  EXPECT_EQ(w._lang_btn->text(), "中文");
  EXPECT_EQ(w._theme_btn->text(), text_in("top_light_mode", "zh"));
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w._left_tabs->tabText(i), text_in(tabs[i], "zh")) << i;
  // Back in the built language, the only texts that differ from the build are the two switch
  // buttons: after a switch they name the current language and look, where the built window names
  // the other ones.
  QStringList changed = diff_keys(texts0, texts_of(&w));
  changed.sort();
  QStringList expected{widget_key(&w, w._lang_btn), widget_key(&w, w._theme_btn)};
  expected.sort();
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(records_of(w), records0);
}

TEST(LanguageSequence, ASwitchDuringARunKeepsTheRunningStatusAndButtons) {
  WindowEnv env;
  Halvane w;
  // A run is mimicked by setting the flag, texts and button states that a run start leaves,
  // without starting one.
  w._running = true;
  w.status_lbl->setStyleSheet("color:#55cc55;font-size:11px;");
  w.status_lbl->setText(t("status_running"));
  w.start_btn->setEnabled(false);
  w.stop_btn->setEnabled(true);
  w.fps_hdr->setText("FPS 24.9");
  // The look goes dark before the language switch so that the title's sheet can be checked against
  // the dark title style.
  w._toggle_theme();
  w._lang_btn->click();
  // While running, the status gets the running text without the "● " prefix that the ready text
  // carries, and the run's sheet, button states and rate text stay as they were.
  EXPECT_EQ(w.status_lbl->text(), text_in("status_running", "en"));
  EXPECT_EQ(w.status_lbl->styleSheet(), "color:#55cc55;font-size:11px;");
  EXPECT_FALSE(w.start_btn->isEnabled());
  EXPECT_TRUE(w.stop_btn->isEnabled());
  EXPECT_EQ(w.fps_hdr->text(), "FPS 24.9");
  EXPECT_EQ(title_label(w)->styleSheet(), title_style(true));
  w._running = false;
  // With the run flag cleared, the next switch writes the ready text but still leaves the status
  // label's sheet as the run set it.
  w._lang_btn->click();
  EXPECT_EQ(w.status_lbl->text(), "● " + text_in("status_ready", "zh"));
  EXPECT_EQ(w.status_lbl->styleSheet(), "color:#55cc55;font-size:11px;");
}

TEST(LanguageSequence, ASavedLanguageRetextsTheWindowAtStart) {
  WindowEnv env;
  // The language is saved before the window is built, so construction reads it, sets the global
  // language to "en" and labels the buttons as a switch does.
  env.save_language("en");
  Halvane w;
  EXPECT_EQ(get_language(), "en");
  EXPECT_EQ(w._lang_btn->text(), "English");
  EXPECT_EQ(w._theme_btn->text(), text_in("top_light_mode", "en"));
  EXPECT_EQ(w._left_tabs->tabText(0), text_in("tab_swap", "en"));
}

// ---- Raw keys ---------------------------------------------------------------------------------

// A text that t() gave back unchanged because its key is missing: lower_snake_case with at least
// one underscore.
bool looks_like_raw_key(const QString& s) {
  // Whole-string match: a lowercase letter, then letters or digits, then one or more groups of an
  // underscore followed by at least one letter or digit. "status_ready" matches, "h264" has no
  // underscore and "Ready" starts in upper case, as the checks below show.
  static const QRegularExpression key(R"(^[a-z][a-z0-9]*(_[a-z0-9]+)+$)");
  return key.match(s).hasMatch();
}

TEST(TranslationCoverage, NoWidgetOfTheBuiltWindowShowsARawKey) {
  for (const char* lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    WindowEnv env;
    Halvane w;
    // Each language gets a fresh window that is switched to it and then to dark, so texts written
    // by both switch paths are checked.
    w._change_language(lang);
    w._toggle_theme();
    QStringList raw;
    const auto texts = texts_of(&w, false);
    for (auto it = texts.begin(); it != texts.end(); ++it)
      if (looks_like_raw_key(it.value())) raw << it.key() + " = " + it.value();
    EXPECT_TRUE(raw.isEmpty()) << raw.join("\n").toStdString();
  }
  EXPECT_TRUE(looks_like_raw_key("status_ready"));
  EXPECT_FALSE(looks_like_raw_key("h264"));
  EXPECT_FALSE(looks_like_raw_key("Ready"));
}

// ---- About box --------------------------------------------------------------------------------

TEST(AboutLooks, RowsStylesAndGeometry) {
  for (const char* lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    // The language is global, so each pass sets it and the last line sets it back to "zh" for the
    // tests that follow.
    set_language(lang);
    std::unique_ptr<QDialog> dlg(make_about_dialog(nullptr));
    EXPECT_EQ(dlg->styleSheet(), "background:#0d0d1e;color:#e0e0ff;");
    auto* lay = qobject_cast<QVBoxLayout*>(dlg->layout());
    ASSERT_NE(lay, nullptr);
    EXPECT_EQ(lay->spacing(), 10);
    EXPECT_EQ(lay->contentsMargins(), QMargins(24, 20, 24, 20));
    const QString gold = "color:#ffcc44;font-size:13px;font-weight:bold;";
    // The empty pairs are spacer rows, labels with no text and no sheet; the expected texts come
    // from t() and tf() in the current language, so they follow the loop.
    const std::pair<QString, QString> rows[] = {
        {t("about_app_name"), "font-size:16px;font-weight:bold;color:#9090ff;"},
        {t("about_version"), "color:#aaaacc;font-size:11px;"},
        {"", ""},
        {t("about_copyright"), gold},
        {tf("about_author", VX), gold},
        {"", ""},
        {t("about_disclaimer"), "color:#ff8888;font-size:11px;"},
        {"", ""},
        {CR, "color:#333355;font-size:9px;"},
    };
    ASSERT_EQ(lay->count(), 10);
    for (int i = 0; i < 9; ++i) {
      auto* l = qobject_cast<QLabel*>(lay->itemAt(i)->widget());
      ASSERT_NE(l, nullptr) << i;
      EXPECT_EQ(l->text(), rows[i].first) << i;
      EXPECT_EQ(l->styleSheet(), rows[i].second) << i;
      EXPECT_EQ(l->alignment(), Qt::AlignCenter) << i;
      EXPECT_FALSE(looks_like_raw_key(l->text())) << i;
    }
    auto* ok = qobject_cast<QPushButton*>(lay->itemAt(9)->widget());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->styleSheet(), "background:#2222aa;color:#fff;border-radius:4px;");
    EXPECT_EQ(ok->minimumHeight(), 30);
    EXPECT_EQ(ok->maximumHeight(), 30);
    // adjustSize sets the size from the layout, and the width must come out at 420 in both
    // languages.
    dlg->adjustSize();
    EXPECT_EQ(dlg->width(), 420);
  }
  set_language("zh");
}

TEST(AboutLooks, ShowAboutRunsModallyOverTheWindowUntilOk) {
  WindowEnv env;
  Halvane w;
  QDialog* seen = nullptr;
  // A zero-delay timer fires inside the dialog's own modal event loop once _show_about has started
  // it, so the lambda can inspect the dialog and press OK to end that loop; with no modal dialog
  // found it does nothing and seen stays null.
  QTimer::singleShot(0, [&] {
    seen = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!seen) return;
    EXPECT_EQ(seen->parentWidget(), &w);
    EXPECT_TRUE(seen->isModal());
    EXPECT_EQ(seen->windowTitle(), t("about_title"));
    seen->findChild<QPushButton*>()->click();
  });
  w._show_about();  // returns once OK was pressed
  EXPECT_NE(seen, nullptr);
}

// ---- Help page --------------------------------------------------------------------------------

TEST(HelpLooks, SameContentInBothLanguagesAndBothLooks) {
  WindowEnv env;
  Halvane w;
  // Tab 10 is the help tab, the last in the tab key order; its scroll area wraps a text browser.
  auto* area = qobject_cast<QScrollArea*>(w._left_tabs->widget(10));
  ASSERT_NE(area, nullptr);
  auto* browser = qobject_cast<QTextBrowser*>(area->widget());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(area->styleSheet(), "background:#08081a;border:none;");
  EXPECT_EQ(browser->styleSheet(),
            "background:#08081a;color:#c8c8f0;border:none;"
            "font-family:\"Microsoft YaHei\",\"Segoe UI\",sans-serif;font-size:12px;");
  const QString html0 = browser->toHtml();
  const QString text0 = browser->toPlainText();
  for (const char* part : {"「加载模型」", "「模型已就绪」", "「翻转」", "「⏹ 停止」", "「▶ 开始」", "「输出」",
                           "适用场景", "变形（Morph）"})
    EXPECT_TRUE(text0.contains(QString::fromUtf8(part))) << part;
  for (int step = 0; step < 4; ++step) {
    // Even steps toggle the look and odd steps switch the language, so after four steps both are
    // back where they started; the HTML and the area's sheet must not change at any step.
    if (step % 2 == 0) w._toggle_theme();
    else w._lang_btn->click();
    EXPECT_EQ(browser->toHtml(), html0) << step;
    EXPECT_EQ(area->styleSheet(), "background:#08081a;border:none;");
  }
}

}  // namespace
}  // namespace velm
