#pragma once
// The process entry of halvex-desktop: the first command-line word chooses the road.

#include "host/upgrade.hpp"

namespace halvex_desktop {

struct EntryOptions {
  upgrade::Options upgrade;  // the product passes the build's installer base; tests their own
};

// "upgrade" or "update" (exactly) runs the command-line upgrade on a runtime of its own thread:
// 0 on success, 1 after "❌ upgrade falhou: ..." on standard error, 101 when logging or the
// runtime cannot be set up. The application itself is not part of this build yet.
int main(int argc, char** argv, EntryOptions options = {});

}  // namespace halvex_desktop
