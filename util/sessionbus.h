#pragma once

// The desktop's session bus, asked about without starting one: a program that asks libdbus or GLib
// for a session bus where none runs gets one autolaunched (dbus-launch), which outlives it.
namespace util {

// The address that stands for "no session bus" in this program's environment: every D-Bus library
// fails to connect to it at once, and none autolaunches in its place.
inline constexpr const char* noSessionBusAddress = "disabled:";

// Whether a session bus can be reached: DBUS_SESSION_BUS_ADDRESS names one (not the address
// above), or the user's bus socket is at its usual place, $XDG_RUNTIME_DIR/bus.
bool sessionBusReachable();

// Where no session bus can be reached, sets DBUS_SESSION_BUS_ADDRESS to noSessionBusAddress, so that
// nothing in this process (Qt, GLib) nor started by it autolaunches one. Call before any thread.
void keepSessionBusFromAutolaunching();

}  // namespace util
