#pragma once
// Request-target handling shared by every route: splitting, percent-decoding, query values, and
// the glob patterns that scripted faults use to pick requests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace fake_service::url {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Target {
  std::string raw_path;  // as received, before decoding
  std::string query;     // after "?", as received; empty when there is none
};

Target split_target(std::string_view target);

// "%XX" becomes its byte; "+" stays "+" (clients encode a blank as "%20"). A "%" not followed by
// two hexadecimal digits is an error, never passed through, so two different raw paths can't
// decode to the same text by accident.
platform::Result<std::string> percent_decode(std::string_view text);

// Splits at "/" first and decodes each segment on its own, so an encoded "%2F" inside a space id
// stays inside its segment. The leading "/" gives no empty first segment.
platform::Result<std::vector<std::string>> decode_segments(std::string_view raw_path);

// "a=1&b=%20x" -> {{"a","1"},{"b"," x"}}; a parameter without "=" has an empty value.
platform::Result<QueryParams> parse_query(std::string_view query);

std::optional<std::string> query_value(const QueryParams& params, std::string_view name);

// "*" matches any run of characters ("/" included), "?" exactly one; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex(std::string_view bytes);

}  // namespace fake_service::url
