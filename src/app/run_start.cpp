// Run start. Minimal until the run-core feature lands: starts nothing.
#include "app/halvane.h"

namespace velm {

void Halvane::_on_start() {}

}  // namespace velm
