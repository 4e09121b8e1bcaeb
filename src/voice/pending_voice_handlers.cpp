// Stand-ins for the voice handlers until the voice worker lands.
#include "app/halvane.h"

namespace velm {

void Halvane::_on_voice_start() {}
void Halvane::_on_voice_stop() {}

}  // namespace velm
