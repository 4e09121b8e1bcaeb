#pragma once
// Whether the X11 screen grabber can work here: an X display can be opened.
namespace velm {
bool x11_display_available();
}  // namespace velm
