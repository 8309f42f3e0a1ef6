#pragma once
// The 38 commands: each row is a name and a body that takes the command's argument struct, so the
// keys a row decodes are the fields its body reads (commands/arguments.hpp).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/services.hpp"
#include "platform/runtime.hpp"

namespace halvex_desktop::commands {

struct CommandEntry {
  std::string_view name;
  // Decodes the arguments into the command's struct and gives the body, not yet started; or the
  // refusal of the first key that fails.
  std::function<std::expected<platform::runtime::Async<Reply>, std::string>(
      std::shared_ptr<const Services> services, CallScope scope, const Arguments& args)>
      start;
  // The decoding alone: the refusal, or none when the arguments decode.
  std::function<std::optional<std::string>(const Arguments& args)> refusal;
};

const std::vector<CommandEntry>& command_table();

// Exact, whole, case-sensitive name; null for any other.
const CommandEntry* find_command(std::string_view name);

}  // namespace halvex_desktop::commands
