#pragma once
// Keeps short button texts whole: a fixed-size button whose text does not fit between the style
// sheets' padding loses its horizontal padding, and widens when even that is not enough.
class QWidget;

namespace velm {

void fit_button_texts(QWidget* root);

}  // namespace velm
