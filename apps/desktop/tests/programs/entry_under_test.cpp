// The desktop's entry for end-to-end tests: the same roads, with the installer base (and the
// package cap) taken from the test's environment, which the product binary never does.
#include <cstdlib>
#include <string>

#include "entry.hpp"

int main(int argc, char** argv) {
  halvex_desktop::EntryOptions options;
  if (const char* base = std::getenv("HALVEX_TEST_INSTALLER_BASE")) options.upgrade.installer_base = base;
  if (const char* cap = std::getenv("HALVEX_TEST_MAX_PACKAGE_BYTES")) options.upgrade.max_package_bytes = std::stoull(cap);
  return halvex_desktop::main(argc, argv, options);
}
