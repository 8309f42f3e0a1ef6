#pragma once
// How the desktop reaches the daemon's unit when it hands sync over or takes it back, and the
// waits around that. The defaults are the real unit operations and the system's times; tests put
// recording stand-ins and short waits in their place.

#include <chrono>
#include <functional>

#include "host/daemon.hpp"
#include "platform/error.hpp"

namespace halvex_desktop::handover {

struct Controls {
  std::function<void()> stop_unit_for_takeover;  // empty: daemon::stop_for_desktop_takeover()
  std::function<bool()> start_unit_for_handoff;  // empty: daemon::start_for_handoff(); true: it runs
  std::function<bool()> unit_active;             // empty: daemon::status().active
  std::chrono::milliseconds takeover_wait{450};  // after the unit is stopped, before engines start
  std::chrono::milliseconds watch_interval{30000};
  std::function<platform::Status()> daemon_ready;  // empty: daemon::ready_for_handoff()
  daemon::Options daemon;                          // what the real operations run with
};

// `controls` with every empty operation replaced by the real one.
Controls with_real_operations(Controls controls);

}  // namespace halvex_desktop::handover
