// The desktop's entry for end-to-end tests: the same roads, with the installer base (and the
// package cap and stall window) taken from the test's environment, which the product binary never
// does.
#include <chrono>
#include <cstdlib>
#include <string>

#include "entry.hpp"

int main(int argc, char** argv) {
  halvex_desktop::EntryOptions options;
  if (const char* base = std::getenv("HALVEX_TEST_INSTALLER_BASE")) options.upgrade.installer_base = base;
  if (const char* cap = std::getenv("HALVEX_TEST_MAX_PACKAGE_BYTES")) options.upgrade.max_package_bytes = std::stoull(cap);
  if (const char* stall = std::getenv("HALVEX_TEST_STALL_SECONDS")) {
    options.upgrade.stall_window = std::chrono::seconds(std::stoll(stall));
  }
  return halvex_desktop::main(argc, argv, options);
}
