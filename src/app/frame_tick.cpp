// The frame clock: a 33 ms timer owned by the window, started once by the constructor.
#include "app/halvane.h"

namespace velm {

void Halvane::_start_timer() {
  _timer = new QTimer(this);
  _timer->setInterval(33);
  connect(_timer, &QTimer::timeout, this, [this] { _tick(); });
  _timer->start();
}

// Takes no frame until the run-core feature lands.
void Halvane::_tick() {}

}  // namespace velm
