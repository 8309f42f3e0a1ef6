#include "shell/bridge_call.hpp"

#include "platform/json.hpp"

namespace halvex_desktop::shell {

platform::Result<BridgeCall> parse_bridge_call(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return platform::fail("uma chamada à ponte tem de ser JSON");
  if (!parsed->is_object()) return platform::fail("uma chamada à ponte tem de ser um objecto JSON");
  const auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) {
    return platform::fail("uma chamada à ponte precisa de um cmd em texto");
  }
  const auto args = parsed->find("args");
  return BridgeCall{cmd->get<std::string>(),
                    args == parsed->end() ? platform::json::Json::object() : std::move(*args)};
}

}  // namespace halvex_desktop::shell
