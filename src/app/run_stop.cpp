// Run stop. Minimal until the run-core feature lands: only clears the run flag.
#include "app/halvane.h"

namespace velm {

void Halvane::_on_stop() {
  if (!_running) return;
  _running = false;
}

}  // namespace velm
