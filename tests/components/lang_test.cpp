/*
 * Checks the text table and the language calls of outside/lang.h: lookup with t, filling
 * placeholders with tf, the current language kept between calls by set_language and get_language,
 * the language setting kept in a JSON file, and re-texting a widget tree. The current language is
 * shared by every call in the process, so each test that changes it holds a LangScope, which puts
 * the earlier language back when the test ends. The file tests use temporary folders and never
 * touch the user's own settings.
 */
#include "outside/lang.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QSet>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "components/lang/texts.h"

namespace velm {
namespace {

// The saved language is read in the member initializer, so the scope must be made before the first
// set_language of a test.
struct LangScope {
  QString saved = get_language();
  ~LangScope() { set_language(saved); }
};

// Goes through all kTextCount entries: both the zh and the en text must be non-empty, and a key
// seen a second time is reported by name.
TEST(Lang, EveryKeyHasTextInBothLanguagesAndKeysAreUnique) {
  QSet<QString> keys;
  for (std::size_t i = 0; i < lang::kTextCount; ++i) {
    const auto& e = lang::kTexts[i];
    EXPECT_FALSE(QString::fromUtf8(e.zh).isEmpty()) << e.key;
    EXPECT_FALSE(QString::fromUtf8(e.en).isEmpty()) << e.key;
    EXPECT_FALSE(keys.contains(e.key)) << "duplicate " << e.key;
    keys.insert(e.key);
  }
}

TEST(Lang, KeysUsedByTheWindowCoreExist) {
  // Keys with arguments, with the number of placeholders each must carry.
  const std::pair<const char*, int> with_args[] = {
      {"label_frame_n", 2},        {"label_fps_out", 1},         {"label_latency_ms", 1},
      {"label_face_count_n", 1},   {"rec_recording_n", 1},       {"status_recording_done", 2},
      {"status_model_loaded", 1},  {"status_model_failed", 1},   {"status_screen_init_failed", 1},
      {"about_author", 1},         {"status_recording_finishing", 1}, {"status_stopped_rec_finishing", 1},
      {"status_recording_done_left_out", 3}, {"status_recording_failed_left_out", 4},
  };
  LangScope scope;
  for (const QString& l : {QStringLiteral("zh"), QStringLiteral("en")}) {
    set_language(l);
    for (const auto& [key, n] : with_args) {
      // An unknown key comes back unchanged, so an answer equal to the key means the key is
      // missing.
      EXPECT_NE(t(key), key) << key;
      // "%%1".arg(i) swaps the %1 for i, so for i = 2 the text searched for is "%2".
      for (int i = 1; i <= n; ++i)
        EXPECT_TRUE(t(key).contains(QStringLiteral("%%1").arg(i))) << key << " lacks %" << i << " in " << l.toStdString();
    }
  }
}

TEST(Lang, UnknownKeyGivesTheKey) { EXPECT_EQ(t("no_such_key_here"), "no_such_key_here"); }

TEST(Lang, PlaceholdersAreFilledInOrderAndOnce) {
  LangScope scope;
  set_language("en");
  // The path passed in holds placeholder marks itself; it must come out unchanged, which shows
  // that filled-in text is not filled a second time.
  const QString done = tf("status_recording_done", 42, QStringLiteral("/tmp/%1 %2.mp4"));
  EXPECT_TRUE(done.contains("42")) << done.toStdString();
  EXPECT_TRUE(done.contains("/tmp/%1 %2.mp4")) << done.toStdString();
  const QString frame = tf("label_frame_n", 100, 100);
  // Both placeholders get 100, so "100" is found twice.
  EXPECT_EQ(frame.count("100"), 2) << frame.toStdString();
}

TEST(Lang, LanguageSwitchChangesAnswers) {
  LangScope scope;
  set_language("zh");
  const QString zh = t("app_title");
  set_language("en");
  EXPECT_EQ(get_language(), "en");
  EXPECT_NE(t("app_title"), zh);
  // The list order is fixed: zh first, then en.
  EXPECT_EQ(get_all_languages(), (QStringList{"zh", "en"}));
}

// QDir::Hidden is needed in the listing because the settings file name begins with a dot.
TEST(Lang, SaveThenLoad) {
  QTemporaryDir dir;
  const QString path = dir.filePath(".velmora_config.json");
  EXPECT_EQ(load_language_setting(path), "");  // missing file
  save_language_setting("en", path);
  EXPECT_EQ(load_language_setting(path), "en");
  save_language_setting("zh", path);
  EXPECT_EQ(load_language_setting(path), "zh");
  // The file holds nothing but JSON and no temporary file is left behind.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{".velmora_config.json"});
}

TEST(Lang, BrokenOrForeignFilesGiveEmpty) {
  QTemporaryDir dir;
  const QString path = dir.filePath("cfg.json");
  // The bodies are empty, cut short, an array, an unknown language, a number as the language, the
  // wrong key, and bytes that are not valid UTF-8; each must give "".
  const char* bodies[] = {"", "{", "[\"en\"]", "{\"language\": \"fr\"}", "{\"language\": 5}",
                          "{\"lang\": \"en\"}", "\xff\xfe garbage"};
  for (const char* body : bodies) {
    QFile f(path);
    // Truncate keeps the tail of a longer earlier body from staying behind after a shorter one.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body);
    f.close();
    EXPECT_EQ(load_language_setting(path), "") << body;
  }
  EXPECT_EQ(load_language_setting(dir.path()), "");  // a folder, not a file
}

// A settings file of 100 KB (other programs' keys beside ours) is read whole, and a language
// switch keeps every other key; a file beyond the size bound is neither read nor replaced.
TEST(Lang, LargeSettingsFilesKeepEveryKey) {
  QTemporaryDir dir;
  const QString path = dir.filePath(".velmora_config.json");
  QByteArray body = "{";
  // Each entry is about 52 to 55 bytes, so 2000 of them come to more than 100 KB.
  for (int i = 0; i < 2000; ++i) body += "\"key_" + QByteArray::number(i) + "\": \"" + QByteArray(40, 'v') + "\",";
  body += "\"language\": \"en\"}";
  ASSERT_GT(body.size(), 100 * 1024);
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
  }
  EXPECT_EQ(load_language_setting(path), "en");
  save_language_setting("zh", path);
  EXPECT_EQ(load_language_setting(path), "zh");
  QFile back(path);
  ASSERT_TRUE(back.open(QIODevice::ReadOnly));
  const QJsonObject obj = QJsonDocument::fromJson(back.readAll()).object();
  // 2000 filler keys and the language key make 2001.
  EXPECT_EQ(obj.size(), 2001);
  EXPECT_EQ(obj.value("key_1999").toString(), QString(40, 'v'));
  back.close();

  // Beyond 16 MB: not read, and not replaced by the language alone.
  QByteArray huge = "{\"language\": \"en\", \"blob\": \"" + QByteArray(17 * 1024 * 1024, 'x') + "\"}";
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(huge);
  }
  // At 17 MB the file is over the bound, so it gives "", and the save leaves the size as it was.
  EXPECT_EQ(load_language_setting(path), "");
  save_language_setting("zh", path);
  EXPECT_EQ(QFileInfo(path).size(), huge.size());
}

TEST(Lang, SaveIntoUnwritablePlaceReturnsNormally) {
  // The folder does not exist; the call must return without throwing or ending the process.
  save_language_setting("en", "/nonexistent-dir/sub/.velmora_config.json");
  SUCCEED();
}

// Only texts that came from t in the old language change; literal text, glyphs, combo items and a
// widget marked with mark_fixed_text keep what they had.
TEST(Lang, RefreshRetextsTranslatedTextsOnly) {
  LangScope scope;
  set_language("zh");
  QWidget root;
  root.setWindowTitle(t("preview_window_title"));
  auto* lay = new QVBoxLayout(&root);
  auto* label = new QLabel(t("status_ready"));
  auto* button = new QPushButton(t("top_start"));
  button->setToolTip(t("preview_compare_tip"));
  auto* box = new QGroupBox(t("grp_rtmp"));
  auto* edit = new QLineEdit;
  edit->setPlaceholderText(t("status_no_frame"));
  auto* tabs = new QTabWidget;
  tabs->addTab(new QWidget, t("tab_source"));
  tabs->addTab(new QWidget, "RTSP Server");
  auto* fixed = new QLabel("RTSP Server");
  auto* glyph = new QPushButton("📂");
  auto* combo = new QComboBox;
  combo->addItem("原始");
  combo->addItem(t("status_ready"));
  auto* marked = new QCheckBox(t("top_stop"));
  mark_fixed_text(marked);
  // Adding to the layout makes root the parent of each widget, so refresh_ui_tree reaches all of
  // them from root and root deletes them.
  for (QWidget* w : std::initializer_list<QWidget*>{label, button, box, edit, tabs, fixed, glyph, combo, marked})
    lay->addWidget(w);

  set_language("en");
  refresh_ui_tree(&root);
  EXPECT_EQ(root.windowTitle(), t("preview_window_title"));
  EXPECT_EQ(label->text(), t("status_ready"));
  EXPECT_EQ(button->text(), t("top_start"));
  EXPECT_EQ(button->toolTip(), t("preview_compare_tip"));
  EXPECT_EQ(box->title(), t("grp_rtmp"));
  EXPECT_EQ(edit->placeholderText(), t("status_no_frame"));
  EXPECT_EQ(tabs->tabText(0), t("tab_source"));
  EXPECT_EQ(tabs->tabText(1), "RTSP Server");
  EXPECT_EQ(fixed->text(), "RTSP Server");
  EXPECT_EQ(glyph->text(), "📂");
  EXPECT_EQ(combo->itemText(0), "原始");
  // zh is set back only to work out the expected text; the combo item still holds the zh text it
  // was given.
  set_language("zh");
  EXPECT_EQ(combo->itemText(1), t("status_ready"));  // combo options are never re-texted
  set_language("en");
  // The lambda fetches the zh text of top_stop and then sets en again, so the marked checkbox is
  // shown to have kept its zh text.
  EXPECT_EQ(marked->text(), [] { set_language("zh"); QString s = t("top_stop"); set_language("en"); return s; }());

  // And back again.
  set_language("zh");
  // A second refresh, from en back to zh, must change the same texts again.
  refresh_ui_tree(&root);
  EXPECT_EQ(button->text(), t("top_start"));
  EXPECT_EQ(tabs->tabText(0), t("tab_source"));
}

}  // namespace
}  // namespace velm
