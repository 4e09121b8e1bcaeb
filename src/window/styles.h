#pragma once
// The two style sheets of the window: STYLE (dark) and STYLE_LIGHT (light). Both hold the same 43
// rules and differ only in colours. Widgets take a special look through their object names:
// left_tabs, gbtn, rbtn, abtn, hd, sep, preview, status_lbl, fps_hdr.
#include <QString>

namespace velm {

extern const QString STYLE;
extern const QString STYLE_LIGHT;

// Top-bar gradients of the two looks, and the title style (colour "#9090ff" dark, "#2222aa" light).
extern const QString TOP_BAR_LIGHT;
extern const QString TOP_BAR_DARK;
QString title_style(bool dark);

// The whole sheet the window wears in a look: the fixed sheet of that look, then the window's own
// additions. Everything that applies a look goes through this.
QString window_sheet(bool dark);

// The dynamic property that marks a widget showing a failure (set true or false, then repolish).
inline constexpr char kFailedProperty[] = "failed";

// Rules that give `selector`, while its kFailedProperty is true, the kit's red (the colours of
// its "rbtn" buttons) of the window's look; outside a looked window, the dark look's. Meant for
// a widget's own sheet, which wins over the window's.
QString failure_rules(const QString& selector);

}  // namespace velm
