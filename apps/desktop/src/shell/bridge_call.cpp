#include "shell/bridge_call.hpp"

#include <nlohmann/json.hpp>

namespace halvex_desktop::shell {

platform::Result<BridgeCall> parse_bridge_call(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return platform::fail("uma chamada à ponte tem de ser JSON");
  if (!parsed.is_object()) return platform::fail("uma chamada à ponte tem de ser um objecto JSON");
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return platform::fail("uma chamada à ponte precisa de um cmd em texto");
  const auto args = parsed.find("args");
  // The args text is rebuilt from the parsed value: invalid UTF-8 inside strings cannot reach here
  // (the parser refuses it), so dumping cannot throw.
  return BridgeCall{cmd->get<std::string>(), args == parsed.end() ? std::string("{}") : args->dump()};
}

}  // namespace halvex_desktop::shell
