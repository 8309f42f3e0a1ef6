#pragma once
// The process entry of halvex-desktop: the first command-line word chooses the road.

#include <functional>
#include <string>

#include "host/daemon/upgrade.hpp"

namespace halvex_desktop {

struct EntryOptions {
  upgrade::Options upgrade;  // the product passes the build's installer base; tests their own
  // The desktop application (the shell's road); given argc and argv, answers the exit status.
  std::function<int(int, char**)> run_desktop;
};

// The first word only, exactly:
//   "help", "--help", "-h"          the help text on standard output, 0
//   "version", "--version", "-V"    "halvex-desktop v<version>" on standard output, 0
//   "upgrade", "update"             the command-line upgrade on a runtime of its own thread: 0 on
//                                   success, 1 after "❌ upgrade falhou: ..." on standard error,
//                                   101 when logging or the runtime cannot be set up
// Anything else (no word included) starts the desktop application with `run_desktop`; a program
// built without it says so in one line on standard error and answers 101.
int main(int argc, char** argv, EntryOptions options = {});

// The texts of the help and version roads, each line ended by a newline.
std::string help_text();
std::string version_line();

}  // namespace halvex_desktop
