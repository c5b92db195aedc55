// Telling the service manager (systemd, with Type=notify) how the process is doing: ready
// once it serves, stopping once it drains. Without NOTIFY_SOCKET in the environment these
// calls do nothing, so a process started by hand behaves as before.
#pragma once

namespace platform::systemd {

// READY=1: the listener is open and connections are being taken.
void notify_ready();
// STOPPING=1: the process has begun to stop (a drain started).
void notify_stopping();

}  // namespace platform::systemd
