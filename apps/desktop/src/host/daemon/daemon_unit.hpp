#pragma once
// The daemon's unit as the desktop moves sync between itself and the daemon. The AppState holds
// one, and every path that moves sync reaches the unit through it: the take-over before engines
// start, the start-up take-over, an engine's recovery from a space lock the daemon holds, the
// watch on the unit, the hand-over to the tray, the close without tray and quit_app.
//
// Every operation blocks on child processes: callers run it on the blocking pool (the close
// without tray excepted, see window_handlers). None fails towards its caller; the unit module logs.

#include <functional>

#include "host/daemon/daemon.hpp"
#include "platform/error.hpp"

namespace halvex_desktop::daemon {

class DaemonUnit {
 public:
  // Stand-ins for what the unit does; each one left empty is the real operation run with the
  // unit's options.
  struct Operations {
    std::function<void()> stop_for_takeover;      // stop_for_desktop_takeover
    std::function<bool()> start_for_handoff;      // start_for_handoff; true: the unit runs afterwards
    std::function<bool()> is_active;              // status().active
    std::function<platform::Status()> ready_for_handoff;  // ready_for_handoff
  };

  // The real unit with the default options.
  DaemonUnit() : DaemonUnit(Options{}) {}
  explicit DaemonUnit(Options options, Operations operations = {});

  // Stops the unit when it is active, so the desktop's engines find the spaces free.
  void stop_for_takeover() const;
  // Starts the unit unless it is active; true when it runs afterwards.
  bool start_for_handoff() const;
  bool is_active() const;
  // Whether a daemon could take sync over now, or why not in the user's words.
  platform::Status ready_for_handoff() const;

  // What the real operations run with; the start-up bootstrap and the daemon commands use them too.
  const Options& options() const { return options_; }

 private:
  Options options_;
  Operations operations_;
};

}  // namespace halvex_desktop::daemon
