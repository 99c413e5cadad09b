#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kelvara {

// Whether the user's session bus answers, asked without Qt on a thread of its own. Qt's
// first use of the session bus (the tray's availability, the accessibility bridge, desktop
// notifications) waits on the calling thread for the bus's handshake, without a bound: a
// bus that accepts connections but never answers would keep the application from showing
// anything. So before Qt starts, the bus is asked once, for a bounded time.
namespace SessionBusProbe {

enum class Outcome {
    answered,     // the bus authenticated us and answered Hello
    unreachable,  // nothing listens there: Qt finds that out at once too
    mute,         // it took the connection but did not answer in time
    notProbed,    // an address this probe does not speak (not a Unix socket)
};

// The address the bus library would use: DBUS_SESSION_BUS_ADDRESS, else
// unix:path=$XDG_RUNTIME_DIR/bus when that socket exists; none without either.
std::optional<std::string> sessionAddress();

// Connects to the first Unix-socket address of `address` (a D-Bus address list) and asks
// for an EXTERNAL authentication and Hello, giving up after `patience`.
Outcome probe(const std::string& address, std::chrono::milliseconds patience);

// Before QApplication: a session bus that does not answer within `patience` is set aside
// for this run (DBUS_SESSION_BUS_ADDRESS names no bus, so Qt's use of it fails at once: no
// D-Bus tray, notifications through the tray or the log). True when it was set aside.
bool setAsideIfMute(std::chrono::milliseconds patience);

}  // namespace SessionBusProbe

}  // namespace kelvara
