#pragma once
// The help page: a fixed Chinese guide to the basic workflow, the last settings tab.
class QWidget;

namespace velm {

// A scroll area holding the read-only guide; the same in both languages and both looks.
QWidget* _build_help_tab();

}  // namespace velm
