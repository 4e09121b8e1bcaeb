// The swapper panel's model list on a real temporary folder: listing order, filtering, refresh,
// browsing and the index-change signal the window loads on.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/dialogs.h"
#include "face_panels/face_panels.h"
#include "face_panels/model_list.h"
#include "face_panels/panel_test_util.h"
#include "outside/lang.h"

namespace velm {
namespace {

using testing::Page;
using testing::role;

void touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write("x");
}

QStringList entries_text(const QComboBox* cb) {
  QStringList out;
  for (int i = 0; i < cb->count(); ++i) out << cb->itemText(i) + "|" + cb->itemData(i).toString();
  return out;
}

struct Folder {
  Folder() {
    for (const char* n : {"b.dfm", "A.dfm", "c.DFM", "notes.txt", "x.dfm.bak", "dfm", "a.b.dfm"})
      touch(tmp.filePath(n));
  }
  QString path() const { return tmp.path(); }
  QString file(const char* n) const { return QDir(tmp.path()).filePath(n); }
  QTemporaryDir tmp;
};

TEST(ModelList, FolderModelsInOrderAfterThePlaceholder) {
  Folder f;
  SwapperPanelHandles h = _panel_swapper({"CPU"}, f.path());
  Page page(h.page);
  EXPECT_EQ(entries_text(h.model_cb),
            (QStringList{t("swap_select_model") + "|", "a.b|" + f.file("a.b.dfm"), "A|" + f.file("A.dfm"),
                         "b|" + f.file("b.dfm"), "c|" + f.file("c.DFM")}));
  EXPECT_EQ(h.model_cb->currentIndex(), 0);
  EXPECT_EQ(h.get_mdl().path, "");
}

TEST(ModelList, NamesCompareByCodePointAfterLowerCasing) {
  QTemporaryDir tmp;
  // U+1D49C lies beyond the basic plane: by UTF-16 units it would sort before U+FF41.
  const QString names[] = {QString::fromUtf8("\xF0\x9D\x92\x9C.dfm"), QString::fromUtf8("\xEF\xBC\xA1.dfm"),
                           QString::fromUtf8("\xC3\xA9.dfm"), "z.dfm", "Y.dfm"};
  for (const QString& n : names) touch(QDir(tmp.path()).filePath(n));
  const QStringList got = sorted_dfm_names(tmp.path());
  EXPECT_EQ(got, (QStringList{"Y.dfm", "z.dfm", QString::fromUtf8("\xC3\xA9.dfm"),
                              QString::fromUtf8("\xEF\xBC\xA1.dfm"), QString::fromUtf8("\xF0\x9D\x92\x9C.dfm")}));
}

TEST(ModelList, MissingFolderGivesThePlaceholderAlone) {
  QTemporaryDir tmp;
  SwapperPanelHandles h = _panel_swapper({}, tmp.filePath("absent"));
  Page page(h.page);
  EXPECT_EQ(h.model_cb->count(), 1);
  const ModelChoice m = h.get_mdl();
  EXPECT_EQ(m.device, "CPU");
  EXPECT_EQ(m.path, "");
  EXPECT_TRUE(sorted_dfm_names(tmp.filePath("absent")).isEmpty());
  EXPECT_TRUE(sorted_dfm_names(QString()).isEmpty());
}

TEST(ModelList, RefreshEmitsNoIndexChangeAndDropsBrowsedEntries) {
  Folder f;
  ScopedRecordingDialogs dlg;
  SwapperPanelHandles h = _panel_swapper({"CPU"}, f.path());
  Page page(h.page);
  QTemporaryDir elsewhere;
  const QString outside_model = elsewhere.filePath("far.dfm");
  touch(outside_model);
  dlg->queue_answer(outside_model);
  role<QPushButton>(h.page, "browse_btn")->click();
  ASSERT_EQ(h.model_cb->count(), 6);
  h.model_cb->setCurrentIndex(2);

  QSignalSpy spy(h.model_cb, QOverload<int>::of(&QComboBox::currentIndexChanged));
  touch(f.file("d.dfm"));  // a model that arrived meanwhile
  role<QPushButton>(h.page, "ref_btn")->click();
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(h.model_cb->currentIndex(), 0);  // the placeholder again: nothing to load
  EXPECT_EQ(h.get_mdl().path, "");
  EXPECT_EQ(h.model_cb->count(), 6);  // placeholder + five folder models, the browsed one gone
  EXPECT_EQ(h.model_cb->itemText(5), "d");
  EXPECT_FALSE(h.model_cb->signalsBlocked());
  // A refill of a list whose placeholder is current emits nothing either.
  role<QPushButton>(h.page, "ref_btn")->click();
  EXPECT_EQ(spy.count(), 0);
}

TEST(ModelList, BrowseAppendsSelectsAndReusesEntries) {
  Folder f;
  ScopedRecordingDialogs dlg;
  SwapperPanelHandles h = _panel_swapper({"CPU"}, f.path());
  Page page(h.page);
  QSignalSpy spy(h.model_cb, QOverload<int>::of(&QComboBox::currentIndexChanged));
  auto* browse = role<QPushButton>(h.page, "browse_btn");

  // Cancelled: nothing changes.
  browse->click();
  EXPECT_EQ(h.model_cb->count(), 5);
  EXPECT_EQ(spy.count(), 0);
  ASSERT_EQ(dlg->entries().size(), 1u);
  EXPECT_EQ(dlg->entries()[0].kind, "open_file");
  EXPECT_EQ(dlg->entries()[0].title, "选择 DFM");
  EXPECT_EQ(dlg->entries()[0].text, "DFM (*.dfm);;所有(*)");

  QTemporaryDir elsewhere;
  const QString picked = elsewhere.filePath("my.face.dfm");
  touch(picked);
  dlg->queue_answer(picked);
  browse->click();
  ASSERT_EQ(h.model_cb->count(), 6);
  EXPECT_EQ(h.model_cb->itemText(5), "my.face *");
  EXPECT_EQ(h.model_cb->currentIndex(), 5);
  EXPECT_EQ(h.get_mdl().path, picked);
  EXPECT_EQ(spy.count(), 1);

  // The same file again: selected, not added, and no index change while it is current.
  dlg->queue_answer(picked);
  browse->click();
  EXPECT_EQ(h.model_cb->count(), 6);
  EXPECT_EQ(spy.count(), 1);

  // A folder model picked by dialog selects its listed entry.
  dlg->queue_answer(f.file("b.dfm"));
  browse->click();
  EXPECT_EQ(h.model_cb->count(), 6);
  EXPECT_EQ(h.model_cb->currentText(), "b");
  EXPECT_EQ(spy.count(), 2);

  // A path spelled differently is a different entry: no normalisation.
  dlg->queue_answer(f.path() + "//b.dfm");
  browse->click();
  EXPECT_EQ(h.model_cb->count(), 7);
  EXPECT_EQ(h.model_cb->currentText(), "b *");
}

TEST(ModelList, ChoiceHookLoadsOnlyEntriesWithAPath) {
  Folder f;
  ScopedRecordingDialogs dlg;
  SwapperPanelHandles h = _panel_swapper({"CPU"}, f.path());
  Page page(h.page);
  QStringList loads;
  QObject ctx;
  connect_model_choice(h.model_cb, &ctx, [&] { loads << h.get_mdl().path; });
  h.model_cb->setCurrentIndex(3);  // "b"
  EXPECT_EQ(loads, QStringList{f.file("b.dfm")});
  h.model_cb->setCurrentIndex(0);  // the placeholder loads nothing
  EXPECT_EQ(loads.size(), 1);
  h.model_cb->setCurrentIndex(1);
  role<QPushButton>(h.page, "ref_btn")->click();  // back to the placeholder, silently
  EXPECT_EQ(loads.size(), 2);
  QTemporaryDir elsewhere;
  const QString picked = elsewhere.filePath("z.dfm");
  touch(picked);
  dlg->queue_answer(picked);
  role<QPushButton>(h.page, "browse_btn")->click();
  ASSERT_EQ(loads.size(), 3);
  EXPECT_EQ(loads.back(), picked);
  dlg->queue_answer(picked);  // already current: no second load
  role<QPushButton>(h.page, "browse_btn")->click();
  EXPECT_EQ(loads.size(), 3);
}

TEST(ModelList, StemTable) {
  struct Case {
    QString path, stem;
  } cases[] = {
      {"/m/face.dfm", "face"}, {"/m/a.b.dfm", "a.b"}, {"/m/.dfm", ".dfm"},
      {"/m/noext", "noext"},   {"/m/end.", "end."},   {"rel/x.DFM", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(dfm_stem(c.path), c.stem) << c.path.toStdString();
}

}  // namespace
}  // namespace velm
