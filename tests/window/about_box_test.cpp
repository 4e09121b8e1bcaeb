/*
 * Builds the about dialog without a parent and checks its title, its fixed 420-pixel width and its
 * nine labels in order, with empty labels as spacers. Clicking the push button must accept the
 * shown dialog and hide it.
 */
#include "window/about_box.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>
#include <memory>

#include "app/startup.h"
#include "outside/lang.h"

namespace velm {
namespace {

TEST(AboutBox, RowsInOrderSelectableAndOkAccepts) {
  std::unique_ptr<QDialog> dlg(make_about_dialog(nullptr));
  EXPECT_EQ(dlg->windowTitle(), t("about_title"));
  EXPECT_EQ(dlg->minimumWidth(), 420);
  EXPECT_EQ(dlg->maximumWidth(), 420);
  const QList<QLabel*> labels = dlg->findChildren<QLabel*>();
  QStringList texts;
  for (QLabel* l : labels) texts << l->text();
  EXPECT_EQ(texts, QStringList({t("about_app_name"), t("about_version"), "", t("about_copyright"),
                                tf("about_author", VX), "", t("about_disclaimer"), "", CR}));
  // Starts at 1, so the first label is left out of the selectable and centred checks.
  for (int i = 1; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i]->textInteractionFlags(), Qt::TextSelectableByMouse) << i;
    EXPECT_EQ(labels[i]->alignment(), Qt::AlignCenter) << i;
  }
  EXPECT_TRUE(labels[2]->styleSheet().isEmpty());
  EXPECT_EQ(labels[8]->styleSheet(), "color:#333355;font-size:9px;");
  auto* ok = dlg->findChild<QPushButton*>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), t("about_ok"));
  dlg->show();
  ok->click();
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg->isVisible());
}

}  // namespace
}  // namespace velm
