#include "sources/display_probe_x11.h"

#include "sources/x11_common.h"

namespace velm {

// The same connection the screen grabber opens (with its retries), so the panel and the grabber
// never disagree about whether a display is there.
bool x11_display_available() { return static_cast<bool>(x11::open_display()); }

}  // namespace velm
