/*
 * Builds the Qt style sheets of the program's dark and light looks. Each look has a fixed base
 * sheet, STYLE or STYLE_LIGHT, and window_sheet appends state rules to it. The state rules come
 * from one template whose @-tokens are replaced by the look's colours and by the look's name,
 * which picks that look's arrow images among the compiled-in resources. window_sheet builds both
 * full sheets once and returns the cached text afterwards. failure_rules, title_style and the two
 * top-bar strings are small extra sheets for single widgets.
 */
#include "window/styles.h"

#include <QtGlobal>

// The resources of a static library are registered by hand, at global scope.
static void init_arrow_images() { Q_INIT_RESOURCE(window_arrows); }

namespace velm {

// Dark base sheet. The first rule gives every widget its background, text colour and font, and
// later rules narrow that by type, sub-control, state or object name (#left_tabs, #gbtn, #preview
// and so on). The 5px border-radius of QLabel#preview is what PreviewLabel's 6-pixel corner fill
// is sized to cover, so the two have to change together.
const QString STYLE = QStringLiteral(
    "\n"
    "QMainWindow,QWidget{background:#0c0c18;color:#d0d0f0;\n"
    "  font-family:'Microsoft YaHei','Segoe UI',sans-serif;font-size:12px;}\n"
    "QTabWidget::pane{border:1px solid #252550;background:#0c0c18;}\n"
    "QTabWidget#left_tabs::pane{border:1px solid #252550;}\n"
    "QTabWidget#left_tabs QTabBar::tab{\n"
    "  background:#13132a;color:#7070a0;padding:3px 2px;\n"
    "  border:1px solid #252550;margin:1px;\n"
    "  min-width:30px;font-size:10px;\n"
    "  text-align:center;}\n"
    "QTabWidget#left_tabs QTabBar::tab:selected{\n"
    "  background:#202050;color:#aaaaff;border-left:2px solid #6666ee;}\n"
    "QTabWidget#left_tabs QTabBar::tab:hover{background:#1a1a40;}\n"
    "QTabBar::tab{background:#161630;color:#8888aa;padding:5px 8px;\n"
    "  border:1px solid #252550;margin:1px;font-size:11px;}\n"
    "QTabBar::tab:selected{background:#202060;color:#aaaaff;border-bottom:2px solid #6666ee;}\n"
    "QGroupBox{border:1px solid #202048;border-radius:4px;margin-top:11px;\n"
    "  padding-top:5px;color:#6068a0;font-size:11px;}\n"
    "QGroupBox::title{subcontrol-origin:margin;left:8px;padding:0 4px;background:#0c0c18;}\n"
    "QPushButton{background:#181840;color:#c0c0f0;border:1px solid #404090;\n"
    "  border-radius:4px;padding:4px 10px;}\n"
    "QPushButton:hover{background:#242468;border-color:#6666cc;}\n"
    "QPushButton:pressed{background:#0e0e30;}\n"
    "QPushButton:disabled{background:#111128;color:#3a3a5a;border-color:#1e1e40;}\n"
    "QPushButton#gbtn{background:#162816;color:#88ee88;border-color:#448844;}\n"
    "QPushButton#gbtn:hover{background:#1f3f1f;}\n"
    "QPushButton#rbtn{background:#2a1212;color:#ee8888;border-color:#884444;}\n"
    "QPushButton#abtn{background:#261e08;color:#ddaa44;border-color:#886622;}\n"
    "QPushButton#abtn:hover{background:#332a0e;}\n"
    "QSlider::groove:horizontal{height:4px;background:#202045;border-radius:2px;}\n"
    "QSlider::handle:horizontal{width:12px;height:12px;margin:-4px 0;\n"
    "  background:#5050d0;border-radius:6px;border:2px solid #3333aa;}\n"
    "QSlider::sub-page:horizontal{background:#5050d0;border-radius:2px;}\n"
    "QComboBox{background:#14142e;border:1px solid #383878;border-radius:4px;\n"
    "  padding:2px 6px;color:#c0c0f0;min-height:20px;}\n"
    "QComboBox::drop-down{border:none;width:14px;}\n"
    "QComboBox QAbstractItemView{background:#14142e;border:1px solid #383878;\n"
    "  selection-background-color:#282868;color:#c0c0f0;}\n"
    "QDoubleSpinBox,QSpinBox{background:#14142e;border:1px solid #383878;\n"
    "  border-radius:4px;padding:2px 4px;color:#c0c0f0;min-width:54px;}\n"
    "QCheckBox{spacing:5px;color:#c0c0f0;}\n"
    "QCheckBox::indicator{width:13px;height:13px;border:1px solid #404090;\n"
    "  background:#14142e;border-radius:3px;}\n"
    "QCheckBox::indicator:checked{background:#5050cc;border-color:#8888ff;}\n"
    "QRadioButton{spacing:5px;color:#c0c0f0;}\n"
    "QRadioButton::indicator{width:13px;height:13px;border:1px solid #404090;\n"
    "  background:#14142e;border-radius:7px;}\n"
    "QRadioButton::indicator:checked{background:#5050cc;border-color:#8888ff;}\n"
    "QScrollArea{background:#0c0c18;border:none;}\n"
    "QStatusBar{background:#06060e;color:#5060a0;font-size:11px;border-top:1px solid #1a1a35;}\n"
    "QLineEdit{background:#14142e;border:1px solid #383878;border-radius:4px;\n"
    "  padding:2px 6px;color:#c0c0f0;}\n"
    "QLabel#hd{color:#6068a0;font-size:10px;margin-top:2px;}\n"
    "QFrame#sep{background:#1e1e42;}\n"
    "QLabel#preview{background:#05050f;border:1px solid #151535;border-radius:5px;color:#253050;font-size:13px;}\n"
    "QLabel#status_lbl{color:#606080;font-size:11px;}\n"
    "QLabel#fps_hdr{color:#4488ee;font-size:11px;margin-left:10px;min-width:170px;}\n"
    "QSplitter::handle{background:#1e1e42;width:5px;}\n"
    "QSplitter::handle:hover{background:#404090;}\n"
    "QSplitter::handle:pressed{background:#6666cc;}\n");

// Light base sheet, with the same selectors in the same order as STYLE and only the colours
// changed. The slider handle and its sub-page keep the same blue in both looks. A rule added to
// one sheet and not the other shows up in only one look.
const QString STYLE_LIGHT = QStringLiteral(
    "\n"
    "QMainWindow,QWidget{background:#f2f2fa;color:#202040;\n"
    "  font-family:'Microsoft YaHei','Segoe UI',sans-serif;font-size:12px;}\n"
    "QTabWidget::pane{border:1px solid #b8b8d8;background:#f2f2fa;}\n"
    "QTabWidget#left_tabs::pane{border:1px solid #b8b8d8;}\n"
    "QTabWidget#left_tabs QTabBar::tab{\n"
    "  background:#e4e4f4;color:#404068;padding:3px 2px;\n"
    "  border:1px solid #b8b8d8;margin:1px;\n"
    "  min-width:30px;font-size:10px;\n"
    "  text-align:center;}\n"
    "QTabWidget#left_tabs QTabBar::tab:selected{\n"
    "  background:#d0d0ec;color:#2222aa;border-left:2px solid #4444cc;}\n"
    "QTabWidget#left_tabs QTabBar::tab:hover{background:#dcdcf4;}\n"
    "QTabBar::tab{background:#e4e4f4;color:#404068;padding:5px 8px;\n"
    "  border:1px solid #b8b8d8;margin:1px;font-size:11px;}\n"
    "QTabBar::tab:selected{background:#d0d0ec;color:#2222aa;border-bottom:2px solid #4444cc;}\n"
    "QGroupBox{border:1px solid #b8b8d8;border-radius:4px;margin-top:11px;\n"
    "  padding-top:5px;color:#3840a0;font-size:11px;}\n"
    "QGroupBox::title{subcontrol-origin:margin;left:8px;padding:0 4px;background:#f2f2fa;}\n"
    "QPushButton{background:#e0e0f2;color:#202040;border:1px solid #8888cc;\n"
    "  border-radius:4px;padding:4px 10px;}\n"
    "QPushButton:hover{background:#d0d0ea;border-color:#5555cc;}\n"
    "QPushButton:pressed{background:#c4c4e0;}\n"
    "QPushButton:disabled{background:#eaeaf2;color:#8888aa;border-color:#c0c0d8;}\n"
    "QPushButton#gbtn{background:#e0f2e0;color:#1a601a;border-color:#55a055;}\n"
    "QPushButton#gbtn:hover{background:#d0ecd0;}\n"
    "QPushButton#rbtn{background:#f2e0e0;color:#801a1a;border-color:#a05555;}\n"
    "QPushButton#abtn{background:#f8f0d8;color:#604020;border-color:#a08040;}\n"
    "QPushButton#abtn:hover{background:#f0e8cc;}\n"
    "QSlider::groove:horizontal{height:4px;background:#c0c0dc;border-radius:2px;}\n"
    "QSlider::handle:horizontal{width:12px;height:12px;margin:-4px 0;\n"
    "  background:#5050d0;border-radius:6px;border:2px solid #3333aa;}\n"
    "QSlider::sub-page:horizontal{background:#5050d0;border-radius:2px;}\n"
    "QComboBox{background:#eeeef8;border:1px solid #8888cc;border-radius:4px;\n"
    "  padding:2px 6px;color:#202040;min-height:20px;}\n"
    "QComboBox::drop-down{border:none;width:14px;}\n"
    "QComboBox QAbstractItemView{background:#eeeef8;border:1px solid #8888cc;\n"
    "  selection-background-color:#d0d0ec;color:#202040;}\n"
    "QDoubleSpinBox,QSpinBox{background:#eeeef8;border:1px solid #8888cc;\n"
    "  border-radius:4px;padding:2px 4px;color:#202040;min-width:54px;}\n"
    "QCheckBox{spacing:5px;color:#202040;}\n"
    "QCheckBox::indicator{width:13px;height:13px;border:1px solid #8888cc;\n"
    "  background:#eeeef8;border-radius:3px;}\n"
    "QCheckBox::indicator:checked{background:#5050cc;border-color:#3333aa;}\n"
    "QRadioButton{spacing:5px;color:#202040;}\n"
    "QRadioButton::indicator{width:13px;height:13px;border:1px solid #8888cc;\n"
    "  background:#eeeef8;border-radius:7px;}\n"
    "QRadioButton::indicator:checked{background:#5050cc;border-color:#3333aa;}\n"
    "QScrollArea{background:#f2f2fa;border:none;}\n"
    "QStatusBar{background:#e8e8f4;color:#404080;font-size:11px;border-top:1px solid #b8b8d8;}\n"
    "QLineEdit{background:#eeeef8;border:1px solid #8888cc;border-radius:4px;\n"
    "  padding:2px 6px;color:#202040;}\n"
    "QLabel#hd{color:#5060a0;font-size:10px;margin-top:2px;}\n"
    "QFrame#sep{background:#b8b8d8;}\n"
    "QLabel#preview{background:#f8f8ff;border:1px solid #c0c0d8;border-radius:5px;color:#8090b8;font-size:13px;}\n"
    "QLabel#status_lbl{color:#404060;font-size:11px;}\n"
    "QLabel#fps_hdr{color:#3366cc;font-size:11px;margin-left:10px;min-width:170px;}\n"
    "QSplitter::handle{background:#b0b0d0;width:5px;}\n"
    "QSplitter::handle:hover{background:#7070cc;}\n"
    "QSplitter::handle:pressed{background:#4444aa;}\n");

// A sheet with no selector, only declarations, so it applies to whichever widget takes it as its
// own sheet. The gradient runs from x1:0 to x2:1 with y fixed, so the colour changes across the
// width only.
const QString TOP_BAR_LIGHT = QStringLiteral(
    "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #e4e4ff,stop:1 #d0d0f4);border-radius:5px;");
// Same declarations as TOP_BAR_LIGHT, with dark stops that fit the #0c0c18 window background of
// STYLE.
const QString TOP_BAR_DARK = QStringLiteral(
    "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #050514,stop:1 #0e0e32);border-radius:5px;");

// Declarations for a title label, also with no selector. For dark it gives
// "font-size:14px;font-weight:bold;color:#9090ff;letter-spacing:2px;", and for light the colour is
// #2222aa.
QString title_style(bool dark) {
  return QStringLiteral("font-size:14px;font-weight:bold;color:") +
         (dark ? QStringLiteral("#9090ff") : QStringLiteral("#2222aa")) +
         QStringLiteral(";letter-spacing:2px;");
}

namespace {

// The window's own rules, laid over the fixed sheet of a look: disabled controls dimmed, checked
// buttons marked, the arrows of combo and spin boxes drawn (small images compiled in as Qt
// resources, one set per look), the preview toolbar's buttons readable on its dark strip, whose
// background reaches them through the strip's own sheet, and the tooltips' box and text (the
// window shows every tip on its widgets' behalf, so no other sheet reaches them).
const char* const kStateRules =
    "QComboBox:disabled,QSpinBox:disabled,QDoubleSpinBox:disabled,QLineEdit:disabled"
    "{background:@dim_bg;color:@dim_fg;border-color:@dim_border;}\n"
    "QCheckBox:disabled,QRadioButton:disabled,QGroupBox:disabled{color:@dim_fg;}\n"
    "QCheckBox::indicator:disabled,QRadioButton::indicator:disabled"
    "{background:@dim_bg;border-color:@dim_border;}\n"
    "QCheckBox::indicator:checked:disabled,QRadioButton::indicator:checked:disabled"
    "{background:@dim_mark;border-color:@dim_border;}\n"
    "QSlider::handle:horizontal:disabled{background:@dim_mark;border-color:@dim_border;}\n"
    "QSlider::sub-page:horizontal:disabled{background:@dim_mark;}\n"
    "QPushButton#gbtn:disabled{background:@gdim_bg;color:@gdim_fg;border-color:@gdim_border;}\n"
    "QPushButton#rbtn:disabled{background:@rdim_bg;color:@rdim_fg;border-color:@rdim_border;}\n"
    "QPushButton#abtn:disabled{background:@adim_bg;color:@adim_fg;border-color:@adim_border;}\n"
    "QPushButton:checked{background:@chk_bg;color:@chk_fg;border-color:@chk_border;}\n"
    "QPushButton#abtn:checked{background:@achk_bg;color:@achk_fg;border-color:@achk_border;}\n"
    "QComboBox::down-arrow{image:url(:/velm/arrows/arrow_down_@look.png);width:9px;height:5px;}\n"
    "QComboBox::down-arrow:disabled{image:url(:/velm/arrows/arrow_down_@look_dim.png);}\n"
    "QSpinBox::up-button,QDoubleSpinBox::up-button{subcontrol-origin:border;"
    "subcontrol-position:top right;width:14px;border:none;background:transparent;}\n"
    "QSpinBox::down-button,QDoubleSpinBox::down-button{subcontrol-origin:border;"
    "subcontrol-position:bottom right;width:14px;border:none;background:transparent;}\n"
    "QSpinBox::up-arrow,QDoubleSpinBox::up-arrow"
    "{image:url(:/velm/arrows/arrow_up_@look.png);width:9px;height:5px;}\n"
    "QSpinBox::down-arrow,QDoubleSpinBox::down-arrow"
    "{image:url(:/velm/arrows/arrow_down_@look.png);width:9px;height:5px;}\n"
    "QSpinBox::up-arrow:disabled,QSpinBox::up-arrow:off,"
    "QDoubleSpinBox::up-arrow:disabled,QDoubleSpinBox::up-arrow:off"
    "{image:url(:/velm/arrows/arrow_up_@look_dim.png);}\n"
    "QSpinBox::down-arrow:disabled,QSpinBox::down-arrow:off,"
    "QDoubleSpinBox::down-arrow:disabled,QDoubleSpinBox::down-arrow:off"
    "{image:url(:/velm/arrows/arrow_down_@look_dim.png);}\n"
    "QWidget#preview_bar QPushButton{color:@bar_fg;border-color:@bar_border;}\n"
    "QWidget#preview_bar QPushButton:checked{color:@bar_chk_fg;border-color:@bar_chk_border;}\n"
    "QWidget#preview_bar QPushButton:disabled{color:@bar_dim_fg;border-color:@bar_dim_border;}\n"
    "QToolTip{background:@tip_bg;color:@tip_fg;border:1px solid @tip_border;padding:2px;}\n";

// One placeholder of kStateRules and the text that replaces it in each look. The text is not
// always a colour: @look becomes the word "dark" or "light".
struct Colour {
  const char* token;
  const char* dark;
  const char* light;
};

// Longer tokens first, so that no token is replaced inside a longer one.
const Colour kStateColours[] = {
    {"@bar_chk_border", "#ffd060", "#ffd060"}, {"@bar_dim_border", "#2a2a40", "#33334a"},
    {"@tip_border", "#5050a0", "#a0a0c8"},     {"@tip_bg", "#1c1c40", "#fdfdf0"},
    {"@tip_fg", "#e0e0ff", "#202040"},
    {"@bar_chk_fg", "#fff2c8", "#fff2c8"},     {"@bar_dim_fg", "#5a5a70", "#6a6a80"},
    {"@bar_border", "#886622", "#a08040"},     {"@bar_fg", "#ddaa44", "#f0d8a0"},
    {"@gdim_border", "#1e301e", "#c0d8c0"},    {"@gdim_bg", "#101a10", "#eef4ee"},
    {"@gdim_fg", "#3e6a3e", "#8ab08a"},        {"@rdim_border", "#3a2020", "#dcc4c4"},
    {"@rdim_bg", "#1a0e0e", "#f4eeee"},        {"@rdim_fg", "#7a4a4a", "#c09a9a"},
    {"@adim_border", "#3a3018", "#d8ccb0"},    {"@adim_bg", "#16120a", "#f2eee6"},
    {"@adim_fg", "#6a5a30", "#b0a080"},        {"@achk_border", "#ffd060", "#805010"},
    {"@achk_bg", "#6a4c10", "#e8b850"},        {"@achk_fg", "#fff2c8", "#2a1800"},
    {"@chk_border", "#8888ff", "#3333aa"},     {"@chk_bg", "#34347a", "#b8b8ec"},
    {"@chk_fg", "#ffffff", "#10104a"},         {"@dim_border", "#1c1c38", "#d0d0e0"},
    {"@dim_mark", "#34345a", "#b4b4cc"},       {"@dim_bg", "#0e0e1e", "#e8e8ee"},
    {"@dim_fg", "#4a4a6a", "#9c9cb4"},
    {"@look", "dark", "light"},
};

// Starts from a fresh copy of the template on each call, so both looks can be built from the same
// source text.
QString state_rules(bool dark) {
  // Registers the arrow image resources, so the url(:/velm/arrows/...) images named in the rules
  // can be found once the sheet is applied.
  init_arrow_images();
  QString rules = QString::fromLatin1(kStateRules);
  for (const Colour& c : kStateColours)
    rules.replace(QLatin1String(c.token), QLatin1String(dark ? c.dark : c.light));
  // Every @-token used in kStateRules has a row in kStateColours, so none is left in the result. A
  // new token without a row would stay in the sheet as literal text, and Qt would not read it as a
  // colour.
  return rules;
}

}  // namespace

// Three rules for widgets matching the selector whose failed property is the string "true". The
// first has no look qualifier and uses dark colours; it applies when no ancestor has a look
// property. The other two apply under an ancestor whose look property is "dark" or "light". Their
// ancestor attribute makes them more specific, so they override the first rule.
QString failure_rules(const QString& selector) {
  // The same colours as the "rbtn" rules of STYLE and STYLE_LIGHT.
  const QString dark = QStringLiteral("{background:#2a1212;color:#ee8888;border-color:#884444;}\n");
  // Light colours for a failed widget, equal to the light sheet's QPushButton#rbtn rule.
  const QString light = QStringLiteral("{background:#f2e0e0;color:#801a1a;border-color:#a05555;}\n");
  // For the selector "QPushButton" this gives QPushButton[<kFailedProperty>="true"]. The property
  // value is compared as the text "true", and the same selector is reused in all three rules.
  const QString failed = selector + QStringLiteral("[") + QLatin1String(kFailedProperty) + QStringLiteral("=\"true\"]");
  return failed + dark + QStringLiteral("*[look=\"dark\"] ") + failed + dark + QStringLiteral("*[look=\"light\"] ") +
         failed + light;
}

// Both sheets are function-local statics, so the first call builds the dark and the light sheet
// together, whichever look it asks for. Later calls only return the cached text.
QString window_sheet(bool dark) {
  // The base sheet comes first and the state rules after it. Where a state rule has the same
  // specificity as a base rule, the later one wins, so the disabled and checked colours override
  // the base colours.
  static const QString dark_sheet = STYLE + state_rules(true);
  static const QString light_sheet = STYLE_LIGHT + state_rules(false);
  return dark ? dark_sheet : light_sheet;
}

}  // namespace velm
