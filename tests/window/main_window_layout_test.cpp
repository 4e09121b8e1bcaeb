/*
 * Checks the built main window and its handlers: the top bar's items, sizes and texts, the eleven
 * settings tabs, the preview toolbar and splitter, and the compare, stop, floating-preview and
 * stay-on-top buttons. It also covers the theme and language switches and the help tab. Each test
 * builds its own window inside a WindowEnv, whose config file the language switch writes and
 * saved_language reads back. The floating-preview tests depend on call order: the stay-on-top
 * button acts only once the float button has created the floating window, and a double-click hides
 * that window while the float button stays pressed.
 */
#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLayout>
#include <QScrollArea>
#include <QTextBrowser>
#include <QLabel>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTest>
#include <gtest/gtest.h>

#include "app/halvane.h"
#include "support/window_env.h"
#include "window/styles.h"
#include "window/theme_switch.h"

namespace velm {
namespace {

using testing::WindowEnv;

// Returns the first unnamed label in the top bar, which the tests take as the title and
// dereference.
QLabel* title_label(Halvane& w) {
  for (QLabel* l : w._top_bar->findChildren<QLabel*>())
    if (l->objectName().isEmpty()) return l;
  return nullptr;
}
// Found by object name; nullptr when no child has it.
QLabel* logo_label(Halvane& w) { return w._top_bar->findChild<QLabel*>("logo_icon"); }

TEST(MainWindowLayout, TopBarHasItsItemsInOrderWithTheirLooks) {
  WindowEnv env;
  Halvane w;
  EXPECT_EQ(w._top_bar->height(), 50);
  EXPECT_EQ(w._top_bar->styleSheet(), TOP_BAR_LIGHT);
  // Left to right: theme, language, logo, title, status, rate, start, stop, About.
  auto* lay = w._top_bar->layout();
  QStringList order;
  // Layout items without a widget, such as stretches, are skipped; an unnamed widget is entered as
  // "title", so the list holds the object names that select each button's sheet rule.
  for (int i = 0; i < lay->count(); ++i)
    if (QWidget* wi = lay->itemAt(i)->widget()) order << (wi->objectName().isEmpty() ? "title" : wi->objectName());
  // Three buttons share the name abtn, so their position in this list, not their name, tells
  // theme, language and About apart.
  EXPECT_EQ(order, QStringList({"abtn", "abtn", "logo_icon", "title", "status_lbl", "fps_hdr", "gbtn",
                                "rbtn", "abtn"}));
  EXPECT_EQ(w._theme_btn->text(), t("top_dark_mode"));
  EXPECT_EQ(w._theme_btn->size(), QSize(68, 26));
  EXPECT_EQ(w._lang_btn->text(), "English");  // current language "zh"
  EXPECT_EQ(title_label(w)->text(), t("top_title"));
  EXPECT_EQ(title_label(w)->styleSheet(), "font-size:14px;font-weight:bold;color:#2222aa;letter-spacing:2px;");
  EXPECT_EQ(logo_label(w)->size(), QSize(32, 32));
  EXPECT_EQ(w.status_lbl->text(), "● " + t("status_ready"));
  EXPECT_TRUE(w.fps_hdr->text().isEmpty());
  EXPECT_EQ(w.start_btn->text(), t("top_start"));
  EXPECT_EQ(w.start_btn->size(), QSize(80, 30));
  EXPECT_TRUE(w.start_btn->isEnabled());
  EXPECT_EQ(w.stop_btn->text(), t("top_stop"));
  EXPECT_FALSE(w.stop_btn->isEnabled());
  // The last layout item is taken as the About button, so it has to stay the bar's final widget.
  auto* about = qobject_cast<QPushButton*>(lay->itemAt(lay->count() - 1)->widget());
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text(), "ⓘ");
  EXPECT_EQ(about->toolTip(), t("top_about_tip"));
  EXPECT_FALSE(w.windowIcon().isNull());
}

TEST(MainWindowLayout, LanguageButtonNamesTheOtherLanguage) {
  // "xx" is not a known language; every language other than "zh" gives the built button the text
  // "中文".
  for (const char* lang : {"zh", "en", "xx"}) {
    SCOPED_TRACE(lang);
    WindowEnv env;
    set_language(lang);
    Halvane w;
    EXPECT_EQ(w._lang_btn->text(), QString(lang) == "zh" ? "English" : "中文");
  }
}

TEST(MainWindowLayout, ElevenSettingsTabsInOrderSwapperFirst) {
  WindowEnv env;
  Halvane w;
  const char* keys[] = {"tab_swap",  "tab_source",    "tab_blend", "tab_output",
                        "tab_detect", "tab_marker",   "tab_align", "tab_streaming",
                        "tab_voice", "tab_background", "tab_help"};
  ASSERT_EQ(w._left_tabs->count(), 11);
  // The tab order is fixed; tests reach the help tab by index 10 through it.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w._left_tabs->tabText(i), t(keys[i])) << i;
  EXPECT_EQ(w._left_tabs->currentIndex(), 0);
  EXPECT_EQ(w._left_tabs->objectName(), "left_tabs");
  EXPECT_EQ(w._left_tabs->minimumWidth(), 560);
  // No expanding, scroll buttons on and no eliding, so the eleven tabs keep their full text and
  // scroll within the 560 px minimum width.
  EXPECT_FALSE(w._left_tabs->tabBar()->expanding());
  EXPECT_TRUE(w._left_tabs->tabBar()->usesScrollButtons());
  EXPECT_EQ(w._left_tabs->tabBar()->elideMode(), Qt::ElideNone);
}

TEST(MainWindowLayout, PreviewColumnToolbarAndStatusBarStartState) {
  WindowEnv env;
  Halvane w;
  ASSERT_TRUE(w._preview);
  EXPECT_EQ(w._preview->objectName(), "preview");
  EXPECT_EQ(w._preview->text(), t("status_ready"));
  // For each toolbar button: its text, fixed size and enabled state at build, all unchecked;
  // stay-on-top starts disabled until a floating window exists.
  struct Btn {
    QPushButton* b;
    QString text;
    QSize size;
    bool enabled;
  } const buttons[] = {
      {w.orig_btn, t("preview_compare"), {90, 26}, true},
      {w._preview_save_btn, "💾", {32, 26}, true},
      {w._float_btn, t("preview_float"), {82, 26}, true},
      {w._topmost_btn, t("preview_topmost"), {60, 26}, false},
  };
  for (const Btn& b : buttons) {
    SCOPED_TRACE(b.text.toStdString());
    ASSERT_NE(b.b, nullptr);
    EXPECT_EQ(b.b->text(), b.text);
    EXPECT_EQ(b.b->size(), b.size);
    EXPECT_EQ(b.b->isEnabled(), b.enabled);
    EXPECT_FALSE(b.b->isChecked());
    EXPECT_EQ(b.b->objectName(), "abtn");
  }
  EXPECT_TRUE(w.orig_btn->isCheckable());
  EXPECT_FALSE(w._preview_save_btn->isCheckable());
  EXPECT_EQ(w._preview_save_btn->toolTip(), t("preview_save_hdr"));
  EXPECT_TRUE(w.res_lbl->text().isEmpty());
  // The status bar shows the init hint while the preview label shows the ready text.
  EXPECT_EQ(w.statusBar()->currentMessage(), t("status_init_hint"));
  EXPECT_FALSE(w._show_orig);
  EXPECT_EQ(w._float_win, nullptr);

  // Toolbar order and the splitter's two columns.
  QWidget* bar = w.orig_btn->parentWidget();
  EXPECT_EQ(bar->height(), 34);
  auto* splitter = w.findChild<QSplitter*>();
  ASSERT_NE(splitter, nullptr);
  EXPECT_FALSE(splitter->childrenCollapsible());
  // The left column is the tab widget itself and the right column is the widget that holds the
  // preview label.
  EXPECT_EQ(splitter->widget(0), w._left_tabs.data());
  EXPECT_EQ(splitter->widget(1), w._preview->parentWidget());
}

TEST(MainWindowLayout, WideningTheWindowWidensOnlyThePreviewColumn) {
  WindowEnv env;
  Halvane w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, testing::kEventWaitMs));
  auto* splitter = w.findChild<QSplitter*>();
  const int left_before = splitter->sizes()[0];
  const int right_before = splitter->sizes()[1];
  w.resize(1800, 860);
  QCoreApplication::processEvents();
  // The expected 300 is the width the resize adds, so the test assumes a shown width of 1500 and a
  // splitter spanning the window, with the left column passing all of the added width to the
  // preview.
  EXPECT_EQ(splitter->sizes()[0], left_before);
  EXPECT_EQ(splitter->sizes()[1], right_before + 300);
  EXPECT_GE(splitter->sizes()[0], 560);
}

TEST(MainWindowLayout, CompareButtonFollowsItsState) {
  WindowEnv env;
  Halvane w;
  // Each click flips _show_orig and sets the button text to name the other view.
  w.orig_btn->click();
  EXPECT_TRUE(w._show_orig);
  EXPECT_EQ(w.orig_btn->text(), t("preview_show_swap"));
  w.orig_btn->click();
  EXPECT_FALSE(w._show_orig);
  EXPECT_EQ(w.orig_btn->text(), t("preview_compare"));
}

TEST(MainWindowLayout, RunButtonsReachTheRunHandlers) {
  WindowEnv env;
  Halvane w;
  w._running = true;
  // click() on a disabled button does nothing, so stop is enabled first to let the click reach the
  // stop handler.
  w.stop_btn->setEnabled(true);
  w.stop_btn->click();
  EXPECT_FALSE(w._running);
}

// ---- Floating preview handlers ----------------------------------------------------------------

TEST(MainWindowFloat, FloatButtonCreatesShowsHidesAndReusesTheWindow) {
  WindowEnv env;
  Halvane w;
  // The first press creates and shows the floating window and enables stay-on-top, with the window
  // not yet on top.
  w._float_btn->click();
  ASSERT_NE(w._float_win, nullptr);
  FloatPreview* first = w._float_win;
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(w._topmost_btn->isEnabled());
  EXPECT_FALSE(first->windowFlags() & Qt::WindowStaysOnTopHint);

  w._float_btn->click();  // release
  EXPECT_FALSE(first->isVisible());
  EXPECT_FALSE(w._topmost_btn->isEnabled());

  // A second press reuses the window kept in _float_win instead of building another.
  w._float_btn->click();  // press again: same window
  EXPECT_EQ(w._float_win, first);
  EXPECT_TRUE(first->isVisible());
}

TEST(MainWindowFloat, TopmostChoiceIsAppliedAndRemembered) {
  WindowEnv env;
  Halvane w;
  w._float_btn->click();
  // Stay-on-top acts as a toggle: this click sets the flag, and a later click clears it and, as
  // shown below, shows a hidden window again.
  w._topmost_btn->click();
  EXPECT_TRUE(w._float_win->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w._float_win->isVisible());

  // Closed by a double-click: the float button stays pressed; topmost shows it again.
  QTest::mouseDClick(w._float_win, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  EXPECT_FALSE(w._float_win->isVisible());
  EXPECT_TRUE(w._float_btn->isChecked());
  w._topmost_btn->click();
  EXPECT_TRUE(w._float_win->isVisible());
  EXPECT_FALSE(w._float_win->windowFlags() & Qt::WindowStaysOnTopHint);
  w._topmost_btn->click();

  // Released and pressed again: the remembered stay-on-top choice comes back.
  w._float_btn->click();
  EXPECT_FALSE(w._topmost_btn->isEnabled());
  EXPECT_TRUE(w._topmost_btn->isChecked());
  w._float_btn->click();
  EXPECT_TRUE(w._float_win->isVisible());
  EXPECT_TRUE(w._float_win->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST(MainWindowFloat, ReleasingAfterADoubleClickOnlyDisablesTopmost) {
  WindowEnv env;
  Halvane w;
  w._float_btn->click();
  QTest::mouseDClick(w._float_win, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  // The release finds the window already hidden, and the next press shows the same window again.
  w._float_btn->click();
  EXPECT_FALSE(w._topmost_btn->isEnabled());
  EXPECT_FALSE(w._float_win->isVisible());
  w._float_btn->click();
  EXPECT_TRUE(w._float_win->isVisible());
}

// Closing the main window while the floating preview is shown ends the application's event
// loop, and the floating preview goes with it.
TEST(MainWindowFloat, ClosingTheMainWindowWithTheFloatingPreviewEndsTheEventLoop) {
  // Windows that earlier tests left visible would keep the application open on their own.
  for (QWidget* top : QApplication::topLevelWidgets()) top->hide();
  // The event loop can end by itself only if closing the last window quits the application.
  ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
  WindowEnv env;
  Halvane w;
  w.show();
  w._float_btn->click();
  ASSERT_NE(w._float_win, nullptr);
  ASSERT_TRUE(w._float_win->isVisible());
  // Counts lastWindowClosed so that exactly one emission can be required.
  QSignalSpy last_closed(qApp, &QGuiApplication::lastWindowClosed);

  // The close is queued to run once exec() has started the loop below.
  QTimer closer;
  closer.setSingleShot(true);
  QObject::connect(&closer, &QTimer::timeout, &w, [&w] { w.close(); });
  QTimer watchdog;  // stops a loop that would not end; gone with the test
  watchdog.setSingleShot(true);
  bool hung = false;
  QObject::connect(&watchdog, &QTimer::timeout, [&hung] {
    hung = true;
    // Exit code 7 sets a watchdog stop apart from the 0 that a normal quit returns.
    QCoreApplication::exit(7);
  });
  closer.start(0);
  watchdog.start(10000);
  // Blocks until the application quits, normally when the main window closes and takes the
  // floating preview with it.
  const int rc = QCoreApplication::exec();
  EXPECT_FALSE(hung);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(last_closed.count(), 1);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w._float_win->isVisible());
}

TEST(MainWindowFloat, TopmostWithoutFloatingWindowDoesNothing) {
  WindowEnv env;
  Halvane w;
  // The button starts disabled and a disabled button ignores click(), so it is enabled by hand to
  // reach the handler with no floating window present.
  w._topmost_btn->setEnabled(true);
  w._topmost_btn->click();
  EXPECT_EQ(w._float_win, nullptr);
}

// ---- Theme and language switches --------------------------------------------------------------

TEST(ThemeSwitch, OneClickGoesDarkTwoClicksRestoreTheFreshLook) {
  WindowEnv env;
  Halvane w;
  // The logo's sheet is captured to show that neither toggle touches it.
  const QString logo_style = logo_label(w)->styleSheet();
  w.status_lbl->setStyleSheet("color:#55cc55;font-size:11px;");  // as a run start leaves it
  w._theme_btn->click();
  EXPECT_TRUE(w._dark_mode);
  EXPECT_EQ(w.styleSheet(), looks_sheet());  // one sheet with both looks; the property picks one
  EXPECT_EQ(w.property("look").toString(), "dark");
  EXPECT_EQ(w._theme_btn->text(), t("top_light_mode"));
  EXPECT_EQ(w._top_bar->styleSheet(), TOP_BAR_DARK);
  EXPECT_EQ(title_label(w)->styleSheet(), "font-size:14px;font-weight:bold;color:#9090ff;letter-spacing:2px;");
  EXPECT_EQ(logo_label(w)->styleSheet(), logo_style);
  EXPECT_EQ(w.status_lbl->styleSheet(), "color:#55cc55;font-size:11px;");
  w._theme_btn->click();
  EXPECT_FALSE(w._dark_mode);
  EXPECT_EQ(w.styleSheet(), looks_sheet());
  EXPECT_EQ(w.property("look").toString(), "light");
  EXPECT_EQ(w._theme_btn->text(), t("top_dark_mode"));
  EXPECT_EQ(w._top_bar->styleSheet(), TOP_BAR_LIGHT);
  // The second toggle restores the light title sheet, the same one the built window shows.
  EXPECT_EQ(title_label(w)->styleSheet(), title_style(false));
  EXPECT_EQ(logo_label(w)->styleSheet(), logo_style);
}

QString saved_language(const WindowEnv& env) {
  QFile f(env.config_file());
  // A missing or unreadable file gives an empty string, as does a config without a language key.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object().value("language").toString();
}

TEST(LanguageSwitch, TwoSwitchesSaveEnThenZhAndRetextTheWindow) {
  WindowEnv env;
  Halvane w;
  // Run-like state is set by hand so the switch can be shown to leave the status label's sheet and
  // the stop button's enabled state as they were.
  w.status_lbl->setStyleSheet("color:#55cc55;font-size:11px;");
  w.stop_btn->setEnabled(true);
  w._lang_btn->click();
  EXPECT_EQ(saved_language(env), "en");
  EXPECT_EQ(get_language(), "en");
  EXPECT_EQ(w._lang_btn->text(), "English");
  EXPECT_EQ(w.windowTitle(), t("app_title") + VX);
  EXPECT_EQ(title_label(w)->text(), t("top_title"));
  EXPECT_EQ(w._left_tabs->tabText(7), t("tab_streaming"));
  EXPECT_EQ(w.start_btn->text(), t("top_start"));
  EXPECT_EQ(w._theme_btn->text(), t("top_light_mode"));  // names the current look
  EXPECT_EQ(w.status_lbl->text(), "● " + t("status_ready"));
  EXPECT_EQ(w.status_lbl->styleSheet(), "color:#55cc55;font-size:11px;");
  EXPECT_TRUE(w.stop_btn->isEnabled());
  EXPECT_EQ(w.orig_btn->text(), t("preview_compare"));  // re-texted by the table

  w._lang_btn->click();
  EXPECT_EQ(saved_language(env), "zh");
  EXPECT_EQ(get_language(), "zh");
  EXPECT_EQ(w._lang_btn->text(), "中文");
  EXPECT_EQ(w._left_tabs->tabText(0), t("tab_swap"));
}

TEST(LanguageSwitch, TitleKeepsTheColourOfTheCurrentLook) {
  WindowEnv env;
  Halvane w;
  w._theme_btn->click();
  // Called directly while the look is dark; the title keeps the dark style and the theme button
  // names the current look.
  w._apply_language_to_ui("en");
  EXPECT_EQ(title_label(w)->styleSheet(), title_style(true));
  EXPECT_EQ(w._theme_btn->text(), t("top_dark_mode"));
  // An unknown code is not treated as Chinese, so the button shows "English".
  w._apply_language_to_ui("xx");
  EXPECT_EQ(w._lang_btn->text(), "English");
}

}  // namespace
}  // namespace velm

namespace velm {
namespace {

TEST(HelpPage, IsTheLastTabTheSameInBothLanguages) {
  testing::WindowEnv env;
  Halvane w;
  // The help tab is index 10, the last; its scroll area resizes the read-only browser to fit.
  auto* area = qobject_cast<QScrollArea*>(w._left_tabs->widget(10));
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->widgetResizable());
  auto* browser = qobject_cast<QTextBrowser*>(area->widget());
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(browser->isReadOnly());
  // The plain text is snapshotted in the built language, and the help text must be identical after
  // the language switch.
  const QString before = browser->toPlainText();
  EXPECT_TRUE(before.startsWith("▶ DFM 模型换脸（共 4 步）")) << before.left(40).toStdString();
  for (const char* step : {"第一步", "第二步", "第三步", "第四步"}) EXPECT_TRUE(before.contains(step));
  EXPECT_TRUE(before.contains("💡 小技巧"));
  w._lang_btn->click();
  EXPECT_EQ(browser->toPlainText(), before);
}

}  // namespace
}  // namespace velm
