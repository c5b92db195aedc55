#include "platform/systemd/notify.h"

#include <systemd/sd-daemon.h>

namespace platform::systemd {

// sd_notify sends one datagram on a socket of its own and never waits for an answer, so it
// may be called from an I/O thread. Its result is ignored: a manager that cannot be told
// changes nothing about serving.
void notify_ready() { sd_notify(0, "READY=1"); }

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace platform::systemd
