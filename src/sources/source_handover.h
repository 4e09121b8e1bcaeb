#pragma once
// Hands the source panel's handles to the main window: stores the getters and the widgets the
// window's handlers use, and connects the transport, start and image buttons to them.
#include "sources/source_panel.h"

namespace velm {

class Halvane;

// Stores items 1-7 and 17-19 of `h` in the window's fields and connects the buttons of items
// 7-16, 20 and 21 to their handlers. The page (item 0) is left to the caller, who adds it to the
// settings tabs.
void hand_over_source_panel(Halvane& w, const SourcePanelHandles& h);

}  // namespace velm
