#pragma once
// How the desktop reaches the daemon's unit when it hands sync over or takes it back, and the
// waits around that. The defaults are the real unit operations and the system's times; tests put
// recording stand-ins and short waits in their place.

#include <chrono>
#include <functional>

namespace halvex_desktop::handover {

struct Controls {
  std::function<void()> stop_unit_for_takeover;  // empty: daemon::stop_for_desktop_takeover()
  std::function<void()> start_unit_for_handoff;  // empty: daemon::start_for_handoff()
  std::function<bool()> unit_active;             // empty: daemon::status().active
  std::chrono::milliseconds takeover_wait{450};  // after the unit is stopped, before engines start
  std::chrono::milliseconds watch_interval{30000};
};

// `controls` with every empty operation replaced by the real one.
Controls with_real_operations(Controls controls);

}  // namespace halvex_desktop::handover
