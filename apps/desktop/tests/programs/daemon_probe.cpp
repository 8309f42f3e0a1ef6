// Runs one daemon operation in a process of its own and prints its outcome on one line, so tests
// can put this very program on PATH under the daemon's name. The candidate paths come from the
// environment (HALVEX_PROBE_PACKAGED, HALVEX_PROBE_DEVELOPMENT; unset: none), never the real ones.
//
//   halvex-daemon-probe status | enable | locate
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "host/daemon/daemon.hpp"

namespace unit = halvex_desktop::daemon;

int main(int argc, char** argv) {
  const std::string_view operation = argc > 1 ? argv[1] : "";
  unit::Options options;
  options.candidates.packaged = std::getenv("HALVEX_PROBE_PACKAGED") ? std::getenv("HALVEX_PROBE_PACKAGED") : "";
  options.candidates.development.reset();
  if (const char* development = std::getenv("HALVEX_PROBE_DEVELOPMENT")) options.candidates.development = development;

  if (operation == "status") {
    std::cout << platform::json::compact(unit::to_json(unit::status(options))) << '\n';
    return 0;
  }
  if (operation == "enable") {
    auto enabled = unit::enable(options);
    if (!enabled) {
      std::cout << "error: " << enabled.error().full() << '\n';
      return 1;
    }
    std::cout << platform::json::compact(unit::to_json(*enabled)) << '\n';
    return 0;
  }
  if (operation == "locate") {
    std::cout << unit::locate_bundled_daemon(options).value_or("none") << '\n';
    return 0;
  }
  std::cerr << "usage: halvex-daemon-probe status|enable|locate\n";
  return 2;
}
