// The compare button of the preview toolbar: while it is down the preview shows the raw frame.
#include "app/halvane.h"
#include "outside/lang.h"

namespace velm {

void Halvane::_on_toggle_orig(bool on) {
  _show_orig = on;
  orig_btn->setText(on ? t("preview_show_swap") : t("preview_compare"));
}

}  // namespace velm
