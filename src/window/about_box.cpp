// The About box: a small modal dialog opened by the top bar's "ⓘ" button.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/halvane.h"
#include "app/startup.h"
#include "window/about_box.h"
#include "outside/lang.h"

namespace velm {

// Builds the dialog without showing it. Widgets added to the layout become children of the dialog,
// which is itself a child of parent.
QDialog* make_about_dialog(QWidget* parent) {
  auto* dlg = new QDialog(parent);
  dlg->setWindowTitle(t("about_title"));
  dlg->setFixedWidth(420);
  dlg->setStyleSheet("background:#0d0d1e;color:#e0e0ff;");
  auto* lay = new QVBoxLayout(dlg);
  lay->setSpacing(10);
  lay->setContentsMargins(24, 20, 24, 20);

  auto* title = new QLabel(t("about_app_name"));
  title->setStyleSheet("font-size:16px;font-weight:bold;color:#9090ff;");
  title->setAlignment(Qt::AlignCenter);
  lay->addWidget(title);

  const QString gold = QStringLiteral("color:#ffcc44;font-size:13px;font-weight:bold;");
  // Rows in display order. An empty pair gives a blank spacer label that keeps the dialog's own
  // colours.
  const std::pair<QString, QString> rows[] = {
      {t("about_version"), QStringLiteral("color:#aaaacc;font-size:11px;")},
      {QString(), QString()},
      {t("about_copyright"), gold},
      {tf("about_author", VX), gold},
      {QString(), QString()},
      {t("about_disclaimer"), QStringLiteral("color:#ff8888;font-size:11px;")},
      {QString(), QString()},
      {CR, QStringLiteral("color:#333355;font-size:9px;")},
  };
  for (const auto& [text, style] : rows) {
    auto* l = new QLabel(text);
    // Plain format keeps markup-like characters in translations or the notice from being rendered
    // as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    if (!style.isEmpty()) l->setStyleSheet(style);
    // The texts can be selected and copied, but not edited or followed as links.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lay->addWidget(l);
  }
  auto* ok = new QPushButton(t("about_ok"));
  ok->setFixedHeight(30);
  ok->setStyleSheet("background:#2222aa;color:#fff;border-radius:4px;");
  // OK only accepts the dialog; closing the window rejects it, and both end exec().
  QObject::connect(ok, &QPushButton::clicked, dlg, &QDialog::accept);
  lay->addWidget(ok);
  return dlg;
}

void Halvane::_show_about() {
  QDialog* dlg = make_about_dialog(this);
  dlg->exec();
  // Deleting right after exec keeps each click from leaving another dialog behind as a child of
  // the window.
  delete dlg;
}

}  // namespace velm
