#include "fake_service/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace fake_service::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Response json_response(unsigned status, const platform::json::Json& body) {
  Response response;
  response.status = status;
  response.body = platform::json::compact(body);
  return response;
}

Response error_response(unsigned status, std::string_view code, std::string_view message) {
  platform::json::Json body = platform::json::Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return json_response(status, body);
}

std::string_view to_string(AuthResult result) {
  switch (result) {
    case AuthResult::kNotChecked: return "not_checked";
    case AuthResult::kMissing: return "missing";
    case AuthResult::kWrong: return "wrong";
    case AuthResult::kRight: return "right";
    case AuthResult::kNoSuchTarget: return "no_such_target";
  }
  return "unknown";
}

std::optional<std::string> bearer_token(const Request& request) {
  const auto value = request.header("Authorization");
  static constexpr std::string_view kScheme = "Bearer ";
  if (!value || value->size() <= kScheme.size() || !value->starts_with(kScheme)) return std::nullopt;
  return value->substr(kScheme.size());
}

}  // namespace fake_service::http
