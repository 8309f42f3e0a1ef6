// Addresses, the answer check and the error classes of the space routes.
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"

namespace sync_core::api {

namespace {

using platform::fail;
using platform::http::Header;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const HttpError* http_error_of(const Error& error) { return error.root_as<HttpError>(); }

}  // namespace

std::string to_string(const HttpError& error) { return fmt::format("HTTP {}: {}", error.status, error.body); }

std::string debug_string(const HttpError& error) {
  const std::string retry = error.retry_after_ms ? std::to_string(*error.retry_after_ms) : std::string("none");
  return fmt::format("HttpError {{ status: {}, body: {:?}, retry_after_ms: {} }}", error.status, error.body, retry);
}

Error make_http_error(HttpError error) {
  std::string text = to_string(error);
  return Error::with_cause(std::move(error), std::move(text));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string space_url(const SyncConfig& config) {
  return fmt::format("{}/device/spaces/{}", config::api_base(config), percent_encode(config.space_id));
}

std::string space_files_url(const SyncConfig& config) { return fmt::format("{}/files", space_url(config)); }

std::string sse_url_with_since(const SyncConfig& config, std::string_view since) {
  const std::string_view anchor = platform::unicode::trim(since);
  if (anchor.empty() || anchor == "0") return fmt::format("{}/events", space_url(config));
  return fmt::format("{}/events?since={}", space_url(config), percent_encode(anchor));
}

Result<std::string> ok_text(platform::http::Response response) {
  const std::uint16_t status = response.status;
  const auto retry_after = parse_retry_after_ms(response.headers);
  // A body cut short is no answer at all: a 2xx then fails in the route's parse step, anything
  // else keeps its status, which is what the engine classifies.
  std::string body = response.body_error ? std::string() : platform::unicode::decode_lossy(response.body);
  if (status >= 200 && status <= 299) return body;
  return fail(make_http_error(HttpError{status, std::move(body), retry_after}));
}

std::optional<std::uint64_t> parse_retry_after_ms(const std::vector<Header>& headers) {
  const Header* found = nullptr;
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, "Retry-After")) {
      found = &header;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  for (const char ch : found->value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  }
  std::string_view value = trim_blanks(found->value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  return seconds * 1000;
}

std::optional<std::uint64_t> retry_after_ms(const Error& error) {
  const HttpError* http = http_error_of(error);
  return http != nullptr ? http->retry_after_ms : std::nullopt;
}

bool is_conflict(const Error& error) {
  const HttpError* http = http_error_of(error);
  return http != nullptr && http->status == 409;
}

bool is_auth_error(const Error& error) {
  const HttpError* http = http_error_of(error);
  return http != nullptr && (http->status == 401 || http->status == 403);
}

bool is_terminal_client_error(const Error& error) {
  const HttpError* http = http_error_of(error);
  if (http == nullptr) return false;
  switch (http->status) {
    case 400:
    case 404:
    case 410:
    case 413:
    case 422:
      return true;
    default:
      return false;
  }
}

namespace {

// The "message" of a JSON error body, without control characters and at most ~300 bytes (cut at a
// character boundary); none for any other body.
std::optional<std::string> service_message(std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("message");
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  std::string message;
  for (const char ch : found->get<std::string>()) {
    const auto c = static_cast<unsigned char>(ch);
    message.push_back(c < 0x20 || c == 0x7F ? ' ' : ch);
  }
  constexpr std::size_t kMostBytes = 300;
  if (message.size() > kMostBytes) {
    std::size_t cut = kMostBytes;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    message += "…";
  }
  const std::string_view trimmed = platform::unicode::trim(message);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string transport_message(const Error& error, const platform::http::TransportError& cause) {
  using Kind = platform::http::TransportError::Kind;
  switch (cause.kind) {
    case Kind::kConnect:
      return cause.name_unresolved ? "o serviço não respondeu: endereço não encontrado"
                                   : "o serviço não respondeu: ligação recusada";
    case Kind::kTimeout: return "o serviço não respondeu: o tempo de espera esgotou";
    case Kind::kTls: return "o serviço não respondeu: a ligação segura (TLS) falhou";
    case Kind::kProtocol: return "a ligação ao serviço foi interrompida";
    case Kind::kInvalidRequest: return "o pedido não pôde ser feito: o endereço do serviço ou o token não são válidos";
    case Kind::kCancelled: return "o pedido foi cancelado";
    case Kind::kTooLarge: return error.root_message();
    case Kind::kBodySource:
    case Kind::kOther: break;
  }
  return "o pedido ao serviço falhou";
}

}  // namespace

std::string user_message(const Error& error) {
  if (const HttpError* http = http_error_of(error)) {
    std::string text = is_auth_error(error) ? fmt::format("o serviço recusou o token ({})", http->status)
                                            : fmt::format("o serviço respondeu com o erro {}", http->status);
    if (auto message = service_message(http->body)) text += fmt::format(": {}", *message);
    return text;
  }
  if (const auto* cause = error.root_as<platform::http::TransportError>()) return transport_message(error, *cause);
  // What is left is an answer that could not be read as the record the route expects.
  return "o serviço deu uma resposta inesperada";
}

bool is_too_large(const Error& error) {
  return platform::http::transport_error_kind(error) == platform::http::TransportError::Kind::kTooLarge;
}

std::uint64_t content_reply_limit(std::uint64_t max_file_size_bytes) {
  constexpr std::uint64_t kRecord = 64 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (max_file_size_bytes > (kMax - kRecord) / 2) return kMax;
  return 2 * max_file_size_bytes + kRecord;
}

std::uint64_t changes_reply_limit(std::uint64_t max_file_size_bytes) {
  constexpr std::uint64_t kRows = 16ull << 20;
  constexpr std::uint64_t kTexts = 16;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t text = content_reply_limit(max_file_size_bytes);
  if (text > (kMax - kRows) / kTexts) return kMax;
  return kTexts * text + kRows;
}

bool is_transient(const Error& error) {
  const HttpError* http = http_error_of(error);
  if (http == nullptr) return !is_too_large(error);
  return http->status == 408 || http->status == 429 || http->status >= 500;
}

std::optional<ConflictInfo> parse_conflict_info(const Error& error) {
  const HttpError* http = http_error_of(error);
  if (http == nullptr || http->status != 409) return std::nullopt;
  auto info = read_conflict_info(http->body);
  if (!info) return std::nullopt;
  return std::move(*info);
}

Result<Header> bearer_header(std::string_view token) {
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return fail(Error::with_cause(
          platform::http::TransportError{platform::http::TransportError::Kind::kInvalidRequest},
          "the token holds a control character, which an Authorization header cannot carry"));
    }
  }
  return Header{"Authorization", fmt::format("Bearer {}", token), /*sensitive=*/true};
}

}  // namespace sync_core::api
