/*
 * Fills each operation the caller left empty with the real daemon function, then forwards every
 * method to its operation, so callers needn't know which kind they hold.
 */
#include "host/daemon/daemon_unit.hpp"

#include <utility>

namespace halvex_desktop::daemon {

DaemonUnit::DaemonUnit(Options options, Operations operations)
    : options_(std::move(options)), operations_(std::move(operations)) {
  // The lambdas capture `real` by value, which copies the Options themselves. They stay valid when
  // the DaemonUnit is copied or moved.
  const Options& real = options_;
  if (!operations_.stop_for_takeover) {
    operations_.stop_for_takeover = [real] { daemon::stop_for_desktop_takeover(real); };
  }
  if (!operations_.start_for_handoff) operations_.start_for_handoff = [real] { return daemon::start_for_handoff(real); };
  if (!operations_.is_active) operations_.is_active = [real] { return daemon::status(real).active; };
  if (!operations_.ready_for_handoff) operations_.ready_for_handoff = [real] { return daemon::ready_for_handoff(real); };
}

void DaemonUnit::stop_for_takeover() const { operations_.stop_for_takeover(); }

bool DaemonUnit::start_for_handoff() const { return operations_.start_for_handoff(); }

bool DaemonUnit::is_active() const { return operations_.is_active(); }

platform::Status DaemonUnit::ready_for_handoff() const { return operations_.ready_for_handoff(); }

}  // namespace halvex_desktop::daemon
