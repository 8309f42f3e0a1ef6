#pragma once
// One call as the bridge receives it from a page: the JSON text {"cmd": "...", "args": ...},
// parsed once and strictly (platform::json: a duplicate key or a nesting too deep is refused), so
// every command, the host's and the shell's own, reads the same value. Anything else is refused
// before a command is looked up; `args` may be any JSON value (absent means {}).

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace halvex_desktop::shell {

struct BridgeCall {
  std::string cmd;
  platform::json::Json args;
};

platform::Result<BridgeCall> parse_bridge_call(std::string_view text);

}  // namespace halvex_desktop::shell
