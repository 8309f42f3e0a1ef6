#pragma once
// One call as the bridge receives it from a page: the JSON text {"cmd": "...", "args": ...}.
// Anything else is refused before a command is looked up; `args` may be any JSON value and goes on
// to the command as it came (absent means {}).

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace halvex_desktop::shell {

struct BridgeCall {
  std::string cmd;
  std::string args_json;
};

platform::Result<BridgeCall> parse_bridge_call(std::string_view text);

}  // namespace halvex_desktop::shell
