#pragma once
// Keeps texts whole in the current language. A fixed-size button whose text does not fit between
// the style sheets' padding loses its horizontal padding, and widens when even that is not enough.
// A caption of fixed or bounded width grows to its text, and goes back to its built width when a
// shorter text (another language) fits there again. Both run after the window is built and after
// every language switch.
class QLabel;
class QTabWidget;
class QWidget;

namespace velm {

void fit_button_texts(QWidget* root);
void fit_label_texts(QWidget* root);

// The width a plain-text label needs for its text (its widest line) in its current font,
// margins and indent included; 0 for an empty, rich-text or word-wrapped label.
int label_text_need(QLabel* l);

// Widens a tab widget that sits first in a splitter so that every tab title shows, taking the
// room from the splitter's other side down to that side's minimum (scroll buttons stay for what
// still does not fit). Before the window is shown it starts from the built sizes 560 and 940.
void fit_tab_titles(QTabWidget* tabs);

}  // namespace velm
