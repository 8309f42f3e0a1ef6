#pragma once
// A command's arguments as one struct: the struct lists its fields (the JSON key and the member it
// fills) in decoding order, and each member's type says how its key decodes, so the keys, their
// order and their types are written once, where the body reads them by name.
//
//   member type                               absent key     null          wrong type or range
//   std::string, std::int64_t                 missing key    wrong type    wrong type
//   std::optional<std::string>,               none           none          wrong type
//   std::optional<std::uint64_t>,
//   std::optional<std::uint32_t>,
//   std::optional<std::vector<std::string>>
//
// The first key that fails gives the refusal; a value that is not an object has no keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.hpp"

namespace halvex_desktop::commands {

// A call whose payload is bytes rather than a JSON value.
struct RawBytes {
  std::string bytes;
};
using Arguments = std::variant<platform::json::Json, RawBytes>;

template <class Args, class T>
struct Field {
  std::string_view key;
  T Args::*member;
};

template <class Args, class T>
constexpr Field<Args, T> field(std::string_view key, T Args::*member) {
  return {key, member};
}

// Commands without arguments.
struct NoArgs {
  static constexpr auto fields() { return std::tuple<>{}; }
};

// Commands that take one space.
struct SpaceArgs {
  std::string space_id;
  static constexpr auto fields() { return std::tuple{field("spaceId", &SpaceArgs::space_id)}; }
};

namespace argument_detail {

template <class T>
struct Optional : std::false_type {};
template <class U>
struct Optional<std::optional<U>> : std::true_type {};

template <class T>
inline constexpr bool kProtocolType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::uint64_t>> ||
    std::is_same_v<T, std::optional<std::uint32_t>> || std::is_same_v<T, std::optional<std::vector<std::string>>>;

std::string missing_key(std::string_view command, std::string_view key);
std::string wrong_value(std::string_view command, std::string_view key, const platform::Error& why);
std::string bytes_payload(std::string_view command, std::string_view key);
// The value under `key`, or null when `args` is not an object or has no such key.
const platform::json::Json* find_key(const platform::json::Json& args, std::string_view key);

template <class T>
std::expected<T, std::string> decode_value(std::string_view command, std::string_view key,
                                           const platform::json::Json* value) {
  static_assert(kProtocolType<T>, "an argument has one of the protocol's six types");
  if (value == nullptr) {
    if constexpr (Optional<T>::value) {
      return T();
    } else {
      return std::unexpected(missing_key(command, key));
    }
  }
  auto decoded = platform::json::decode<T>(*value, key);
  if (!decoded) return std::unexpected(wrong_value(command, key, decoded.error()));
  return std::move(decoded).value();
}

}  // namespace argument_detail

template <class Args>
std::expected<Args, std::string> decode_arguments(std::string_view command, const Arguments& args) {
  constexpr auto fields = Args::fields();
  Args out{};
  if (std::holds_alternative<RawBytes>(args)) {
    if constexpr (std::tuple_size_v<decltype(fields)> > 0) {
      return std::unexpected(argument_detail::bytes_payload(command, std::get<0>(fields).key));
    } else {
      return out;
    }
  }
  const auto& json = std::get<platform::json::Json>(args);
  std::string refusal;
  const auto decode_into = [&](const auto& f) {
    using T = std::remove_cvref_t<decltype(out.*(f.member))>;
    auto decoded = argument_detail::decode_value<T>(command, f.key, argument_detail::find_key(json, f.key));
    if (!decoded) {
      refusal = std::move(decoded).error();
      return false;
    }
    out.*(f.member) = std::move(*decoded);
    return true;
  };
  const bool decoded = std::apply([&](const auto&... f) { return (decode_into(f) && ...); }, fields);
  if (!decoded) return std::unexpected(std::move(refusal));
  return out;
}

}  // namespace halvex_desktop::commands
