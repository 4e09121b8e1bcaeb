/*
 * Tests the output panel that _panel_output builds. Each test builds a Panel, which keeps the
 * returned handles and owns the page. It then drives the page's widgets and checks what the handle
 * getters return. The widgets are reached in three ways: combo boxes by creation order, the folder
 * edit by excluding spin-box editors, and buttons and checkboxes by their exact text. Dialogs are
 * intercepted by ScopedRecordingDialogs, which records each request and answers from a queue.
 */
#include "outputs/output_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>

#include "common/dialogs.h"
#include "outside/lang.h"

namespace velm {
namespace {

// h is declared before page, so it is built first; page can then wrap h.page and delete it at the
// end of the test. The factory gets "/srv/out" as the default folder and a lambda reporting
// whether the virtual camera is available.
struct Panel {
  OutputPanelHandles h;
  std::unique_ptr<QWidget> page;
  explicit Panel(bool vcam) : h(_panel_output("/srv/out", [vcam] { return vcam; })), page(h.page) {}
  // Returns the first child of type T whose text() matches exactly, or nullptr; T must have a
  // text() method.
  template <class T>
  T* find(const QString& text) {
    for (T* w : page->findChildren<T*>())
      if (w->text() == text) return w;
    return nullptr;
  }
  // Indexes follow creation order; the tests rely on 0 being the view combo, 1 the rotation and 2
  // the scale.
  QComboBox* combo(int i) { return page->findChildren<QComboBox*>().at(i); }
  QLineEdit* folder_edit() {
    // Each spin box holds an inner QLineEdit parented to it; skipping those leaves the save-folder
    // edit.
    for (QLineEdit* e : page->findChildren<QLineEdit*>())
      if (!qobject_cast<QAbstractSpinBox*>(e->parentWidget())) return e;
    return nullptr;
  }
};

TEST(OutputPanel, FreshPanelDefaults) {
  Panel p(false);
  EXPECT_EQ(p.h.get_view(), "merged");
  EXPECT_EQ(p.h.get_out_rot(), 0);
  const OutputScale s = p.h.get_out_scale();
  EXPECT_EQ(s.scale_mode, "origin");
  EXPECT_EQ(s.fit_width, 720);
  EXPECT_EQ(s.fit_height, 1000);
  EXPECT_FALSE(p.h.get_passthru());
  EXPECT_TRUE(p.h.get_fill_missing());
  EXPECT_EQ(p.h.get_save_dir(), "/srv/out");
  const VcamSettings v = p.h.get_vcam_settings();
  EXPECT_FALSE(v.vcam.value());
  EXPECT_FALSE(v.superres.value());
  EXPECT_NE(v.vcam_status_lbl, nullptr);
  EXPECT_TRUE(p.h.rec_btn->isCheckable());
  EXPECT_FALSE(p.h.rec_btn->isChecked());
  EXPECT_EQ(p.h.rec_btn->text(), t("output_record_btn"));
  EXPECT_EQ(p.h.face_lbl_out->text(), tf("label_face_count_n", 0));
}

TEST(OutputPanel, ItemDataDrivesTheGetters) {
  Panel p(false);
  const QStringList views{"merged", "swapped", "source", "h_split", "v_split"};
  for (int i = 0; i < 5; ++i) {
    p.combo(0)->setCurrentIndex(i);
    EXPECT_EQ(p.h.get_view(), views[i]);
  }
  p.combo(1)->setCurrentIndex(3);
  EXPECT_EQ(p.h.get_out_rot(), 3);
  p.combo(2)->setCurrentIndex(3);
  EXPECT_EQ(p.h.get_out_scale().scale_mode, "1080");
  EXPECT_EQ(p.h.get_out_scale().fit_width, 720);  // still returned in other modes
}

// Text that is only whitespace falls back to the default folder; other text is returned trimmed.
TEST(OutputPanel, SaveFolderTrimsAndFallsBack) {
  Panel p(false);
  auto* edit = p.folder_edit();
  edit->setText("   ");
  EXPECT_EQ(p.h.get_save_dir(), "/srv/out");
  edit->setText("  /tmp/shots  ");
  EXPECT_EQ(p.h.get_save_dir(), "/tmp/shots");
}

TEST(OutputPanel, FolderDialogStartsAtOutputFolderAndCancelKeepsText) {
  ScopedRecordingDialogs rec;
  Panel p(false);
  auto* edit = p.folder_edit();
  edit->setText("/elsewhere");
  QPushButton* browse = p.find<QPushButton>("📂");
  ASSERT_NE(browse, nullptr);
  browse->click();  // cancelled
  EXPECT_EQ(edit->text(), "/elsewhere");
  // The queued answer is what the next dialog returns; with nothing queued, the first click
  // counted as cancelled.
  rec->queue_answer("/picked");
  browse->click();
  EXPECT_EQ(edit->text(), "/picked");
  // Both clicks are recorded. The first shows the dialog opened at the default folder, not at the
  // "/elsewhere" typed into the edit.
  const auto e = rec->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, "existing_directory");
  EXPECT_EQ(e[0].title, QString::fromUtf8("选择保存目录"));
  EXPECT_EQ(e[0].text, "/srv/out");
}

TEST(OutputPanel, VirtualCameraSwitchFollowsAvailability) {
  for (bool available : {false, true}) {
    Panel p(available);
    QCheckBox* vcam = p.find<QCheckBox>(t("output_vcam_enable"));
    ASSERT_NE(vcam, nullptr);
    EXPECT_EQ(vcam->isEnabled(), available);
    EXPECT_TRUE(vcam->toolTip().endsWith(t(available ? "output_vcam_ready" : "output_vcam_need_install")));
    // Even when checked by code, the setting reads false when the camera is unavailable.
    vcam->setChecked(true);
    EXPECT_EQ(p.h.get_vcam_settings().vcam.value(), available);
  }
}

TEST(OutputPanel, RecordButtonEndsTheSaveGroupAndPassThroughEndsThePage) {
  Panel p(false);
  auto* save_group = qobject_cast<QGroupBox*>(p.h.save_frame_btn->parentWidget());
  ASSERT_NE(save_group, nullptr);
  EXPECT_EQ(p.h.rec_btn->parentWidget(), save_group);
  auto* glay = save_group->layout();
  EXPECT_EQ(glay->itemAt(glay->count() - 1)->widget(), p.h.rec_btn);
  // The page is a QScrollArea; its inner widget's layout ends with a spacer and then the
  // pass-through checkbox.
  auto* panel = qobject_cast<QScrollArea*>(p.page.get())->widget();
  auto* lay = panel->layout();
  auto* last = qobject_cast<QCheckBox*>(lay->itemAt(lay->count() - 1)->widget());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text(), t("output_passthru"));
  EXPECT_NE(lay->itemAt(lay->count() - 2)->spacerItem(), nullptr);
  last->setChecked(true);
  EXPECT_TRUE(p.h.get_passthru());
}

}  // namespace
}  // namespace velm
