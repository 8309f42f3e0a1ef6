#pragma once
// JSON text and strict record decoding over nlohmann::ordered_json (key order is part of our file
// formats, so the ordered flavour is used throughout).
//
// Records are decoded strictly: a duplicate key, a fraction where an integer belongs, a value
// outside the integer's width or a null where a value is required is an error that names the key,
// never a silent coercion.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace platform::json {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused by parse(): dumping and destroying a value
// recurse, so a hostile document must not be able to choose the recursion depth.
inline constexpr std::size_t kMaxDepth = 512;

// Strict parse: exactly one JSON value with only white space after it; an object with a duplicate
// key (at any depth) is refused with "duplicate field `k`".
Result<Json> parse(std::string_view text);

// Two-space indentation as nlohmann's dump(2), no newline at the end. Non-ASCII stays UTF-8;
// invalid UTF-8 inside strings becomes U+FFFD.
std::string pretty(const Json& value);
// No blanks at all, same UTF-8 rules.
std::string compact(const Json& value);

namespace detail {

// How a found value is named in error texts. Strings are not quoted back: they may hold secrets.
std::string describe(const Json& value);
// For a custom SAX reader that refuses as parse() does. A key from outside input, cut short for an
// error text without cutting a UTF-8 sequence.
std::string shown_key(std::string_view key);
// nlohmann's parse error text without its "[json.exception.parse_error.101] " tag and without the
// offending token it quotes ("; last read: '...'"): the token may be part of a secret.
std::string parse_error_text(const std::string& what);
// Appends to `object` a member known not to be there yet and returns its (null) value, in
// constant time: ordered_map's own insertion searches linearly and would make a large object
// quadratic to parse.
Json* append_new_member(Json& object, std::string key);
std::unexpected<Error> invalid_type(std::string_view what, std::string_view expected, const Json& found);

Result<std::string> decode_string(const Json& value, std::string_view what);
Result<bool> decode_bool(const Json& value, std::string_view what);
Result<std::uint64_t> decode_unsigned(const Json& value, std::string_view what, std::uint64_t max,
                                      std::string_view type_name);
Result<std::int64_t> decode_signed(const Json& value, std::string_view what, std::int64_t min,
                                   std::int64_t max, std::string_view type_name);
Result<double> decode_double(const Json& value, std::string_view what);

template <class T>
struct Decoder {
  static_assert(!std::is_same_v<T, T>, "platform::json::decode: unsupported type");
};

template <>
struct Decoder<std::string> {
  static Result<std::string> run(const Json& v, std::string_view what) { return decode_string(v, what); }
};

template <>
struct Decoder<bool> {
  static Result<bool> run(const Json& v, std::string_view what) { return decode_bool(v, what); }
};

template <class T>
struct UnsignedDecoder {
  static Result<T> run(const Json& v, std::string_view what, std::string_view name) {
    HX_TRY(std::uint64_t n, decode_unsigned(v, what, std::numeric_limits<T>::max(), name));
    return static_cast<T>(n);
  }
};

template <class T>
struct SignedDecoder {
  static Result<T> run(const Json& v, std::string_view what, std::string_view name) {
    HX_TRY(std::int64_t n, decode_signed(v, what, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
    return static_cast<T>(n);
  }
};

template <>
struct Decoder<std::uint16_t> {
  static Result<std::uint16_t> run(const Json& v, std::string_view what) {
    return UnsignedDecoder<std::uint16_t>::run(v, what, "unsigned 16-bit integer");
  }
};
template <>
struct Decoder<std::uint32_t> {
  static Result<std::uint32_t> run(const Json& v, std::string_view what) {
    return UnsignedDecoder<std::uint32_t>::run(v, what, "unsigned 32-bit integer");
  }
};
template <>
struct Decoder<std::uint64_t> {
  static Result<std::uint64_t> run(const Json& v, std::string_view what) {
    return UnsignedDecoder<std::uint64_t>::run(v, what, "unsigned 64-bit integer");
  }
};
template <>
struct Decoder<std::int32_t> {
  static Result<std::int32_t> run(const Json& v, std::string_view what) {
    return SignedDecoder<std::int32_t>::run(v, what, "signed 32-bit integer");
  }
};
template <>
struct Decoder<std::int64_t> {
  static Result<std::int64_t> run(const Json& v, std::string_view what) {
    return SignedDecoder<std::int64_t>::run(v, what, "signed 64-bit integer");
  }
};

template <>
struct Decoder<double> {
  static Result<double> run(const Json& v, std::string_view what) { return decode_double(v, what); }
};

// Any value, null included: a Json field is the caller's to interpret.
template <>
struct Decoder<Json> {
  static Result<Json> run(const Json& v, std::string_view) { return v; }
};

template <class U>
struct Decoder<std::vector<U>> {
  static Result<std::vector<U>> run(const Json& v, std::string_view what) {
    if (!v.is_array()) return invalid_type(what, "a list", v);
    std::vector<U> out;
    out.reserve(v.size());
    std::size_t index = 0;
    for (const auto& item : v) {
      const std::string item_name = fmt::format("{}[{}]", what, index++);
      HX_TRY(U decoded, Decoder<U>::run(item, item_name));
      out.push_back(std::move(decoded));
    }
    return out;
  }
};

template <class U>
struct Decoder<std::optional<U>> {
  static Result<std::optional<U>> run(const Json& v, std::string_view what) {
    if (v.is_null()) return std::optional<U>();
    HX_TRY(U decoded, Decoder<U>::run(v, what));
    return std::optional<U>(std::move(decoded));
  }
};

}  // namespace detail

// Decodes one value into T: std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t,
// std::int32_t, std::int64_t, double, Json, and std::vector / std::optional of those. Integers must
// have been written as integers (5.0 and 1e3 are refused) and fit T; null is refused unless T is
// optional (or Json). `what` names the value in error texts.
template <class T>
Result<T> decode(const Json& value, std::string_view what) {
  return detail::Decoder<T>::run(value, what);
}

// Reads the fields of one JSON object. The reader refers to the object it was made from, which must
// outlive it (temporaries are refused at compile time).
class ObjectReader {
 public:
  // Fails with "expected a JSON object" unless `value` is an object.
  static Result<ObjectReader> of(const Json& value);
  static Result<ObjectReader> of(const Json&& value) = delete;

  // Missing -> "missing field `key`"; null -> error unless T is optional.
  template <class T>
  Result<T> required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return missing(key);
    return decode<T>(*v, key);
  }

  // Missing or null -> nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    HX_TRY(T decoded, decode<T>(*v, key));
    return std::optional<T>(std::move(decoded));
  }

  // Missing -> fallback; null -> error unless T is optional.
  template <class T>
  Result<T> value_or(std::string_view key, T fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return decode<T>(*v, key);
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json& raw() const { return *object_; }

 private:
  explicit ObjectReader(const Json& object) : object_(&object) {}
  const Json* find(std::string_view key) const;
  static std::unexpected<Error> missing(std::string_view key);

  const Json* object_;
};

}  // namespace platform::json
