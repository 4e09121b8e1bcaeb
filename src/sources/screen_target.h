#pragma once
// One capture target of the screen source: a monitor by its number in the monitor grabber's list
// (1 is the first single monitor) or a top-level window by its X11 id, with the text the target
// list shows for it.
#include <QMetaType>
#include <QString>

namespace velm {

struct ScreenTarget { enum class Kind { Monitor, Window } kind; int monitor = 0; unsigned long window = 0; QString text; };

}  // namespace velm

Q_DECLARE_METATYPE(velm::ScreenTarget)
