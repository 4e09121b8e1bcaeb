/*
 * Checks the fixed dark and light sheets as text, the title style strings, and window_sheet, which
 * appends state rules to a fixed sheet. rules_of splits a sheet into selector-and-block rules, and
 * without_colours masks six-digit hex colours so that the two looks can be compared for layout
 * alone.
 */
#include "window/styles.h"

#include <QImage>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace velm {
namespace {

QStringList rules_of(const QString& sheet) {
  QStringList rules;
  // Matches a selector run free of braces, then one brace block with no nested braces; captured(0)
  // is the whole rule, trimmed of the whitespace between rules.
  const QRegularExpression rule(R"(([^{}]+)\{([^{}]*)\})");
  auto it = rule.globalMatch(sheet);
  while (it.hasNext()) rules << it.next().captured(0).trimmed();
  return rules;
}

QString without_colours(QString s) {
  // Only six-digit hex colours are masked, so any other colour form must be the same in both
  // sheets for them to compare equal.
  return s.replace(QRegularExpression("#[0-9a-fA-F]{6}"), "#------");
}

TEST(StyleSheets, BothSheetsAre43AsciiRulesOfTheSameShape) {
  for (const QString* sheet : {&STYLE, &STYLE_LIGHT}) {
    // Both sheets must be exactly 3466 characters, all ASCII, and start with a newline.
    EXPECT_EQ(sheet->size(), 3466);
    for (QChar c : *sheet) EXPECT_LT(c.unicode(), 128);
    EXPECT_TRUE(sheet->startsWith('\n'));
    EXPECT_TRUE(sheet->endsWith("}\n"));
    EXPECT_EQ(rules_of(*sheet).size(), 43);
  }
  // Same rules, properties and layout; only six-digit colours differ.
  EXPECT_EQ(without_colours(STYLE), without_colours(STYLE_LIGHT));
  EXPECT_NE(STYLE, STYLE_LIGHT);
  const QStringList dark = rules_of(STYLE), light = rules_of(STYLE_LIGHT);
  // Rules 21, 22 and 24, counted from one, are alike in both looks; with 40 of the 43 rules
  // differing, these are the only identical ones.
  for (int n : {21, 22, 24}) EXPECT_EQ(dark[n - 1], light[n - 1]) << n;
  int differing = 0;
  for (int i = 0; i < 43; ++i) differing += dark[i] != light[i];
  EXPECT_EQ(differing, 40);
}

TEST(StyleSheets, ObjectHooksAndKeyColoursArePresent) {
  struct Probe {
    const QString* sheet;
    const char* text;
  } const probes[] = {
      {&STYLE, "QMainWindow,QWidget{background:#0c0c18;color:#d0d0f0;\n  font-family:"},
      {&STYLE_LIGHT, "QMainWindow,QWidget{background:#f2f2fa;color:#202040;\n  font-family:"},
      {&STYLE, "QTabWidget#left_tabs QTabBar::tab{\n  background:#13132a;"},
      {&STYLE_LIGHT, "QTabWidget#left_tabs QTabBar::tab:selected{\n  background:#d0d0ec;"},
      {&STYLE, "QPushButton:hover{background:#242468;border-color:#6666cc;}"},
      {&STYLE_LIGHT, "QPushButton:hover{background:#d0d0ea;border-color:#5555cc;}"},
      {&STYLE_LIGHT, "QSplitter::handle:pressed{background:#4444aa;}\n"},
      {&STYLE, "QPushButton#rbtn{background:#2a1212;color:#ee8888;border-color:#884444;}"},
      {&STYLE_LIGHT, "QLabel#fps_hdr{color:#3366cc;font-size:11px;margin-left:10px;min-width:170px;}"},
  };
  for (const Probe& p : probes) EXPECT_TRUE(p.sheet->contains(QString::fromUtf8(p.text))) << p.text;
  EXPECT_FALSE(STYLE.contains("ybtn"));
  EXPECT_FALSE(STYLE_LIGHT.contains("ybtn"));
}

TEST(StyleSheets, TitleStyleNamesTheLooksColour) {
  EXPECT_EQ(title_style(true), "font-size:14px;font-weight:bold;color:#9090ff;letter-spacing:2px;");
  EXPECT_EQ(title_style(false), "font-size:14px;font-weight:bold;color:#2222aa;letter-spacing:2px;");
}

// The whole sheet of a look: the fixed sheet unchanged, then the window's own rules, which name
// only images that are there and leave no placeholder behind.
TEST(StyleSheets, WindowSheetIsTheFixedSheetThenTheStateRules) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const QString& fixed = dark ? STYLE : STYLE_LIGHT;
    const QString sheet = window_sheet(dark);
    ASSERT_TRUE(sheet.startsWith(fixed));
    const QString extra = sheet.mid(fixed.size());
    // An '@' left in the added rules would mean a placeholder was not filled in.
    EXPECT_FALSE(extra.contains('@')) << extra.toStdString();
    for (const char* selector : {"QComboBox:disabled", "QPushButton:checked", "QPushButton#abtn:checked",
                                 "QPushButton#abtn:disabled", "QComboBox::down-arrow",
                                 "QSpinBox::up-arrow", "QDoubleSpinBox::down-arrow",
                                 "QWidget#preview_bar QPushButton"})
      EXPECT_TRUE(extra.contains(QString::fromLatin1(selector))) << selector;
    const QStringList rules = rules_of(extra);
    // Whole rules joined by single newlines plus one character must equal the added text's length,
    // so nothing outside the matched rules remains beyond one separating character.
    EXPECT_EQ(rules.join("\n").size() + 1, extra.size());  // nothing but whole rules
    // Each url(...) path must name its look's image file and load as an image; at least six must
    // appear.
    QRegularExpressionMatchIterator it = QRegularExpression(R"(url\(([^)]+)\))").globalMatch(extra);
    int images = 0;
    while (it.hasNext()) {
      const QString path = it.next().captured(1);
      EXPECT_TRUE(path.contains(dark ? "_dark" : "_light")) << path.toStdString();
      EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
      ++images;
    }
    EXPECT_GE(images, 6);
  }
  EXPECT_NE(window_sheet(true), window_sheet(false));
}

}  // namespace
}  // namespace velm
