#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace halvex_desktop::commands::argument_detail {

namespace {

std::string refusal(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

}  // namespace

std::string missing_key(std::string_view command, std::string_view key) {
  return refusal(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string wrong_value(std::string_view command, std::string_view key, const platform::Error& why) {
  return refusal(command, key, why.full());
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return refusal(command, key,
                 fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
}

const platform::json::Json* find_key(const platform::json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace halvex_desktop::commands::argument_detail
