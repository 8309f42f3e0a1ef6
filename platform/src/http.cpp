// What of the HTTP client needs no curl: header lookup, request checks, URL redaction.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/http.hpp"

namespace platform::http {
namespace {

// The sizes are compared first because std::equal would otherwise read past the end of b. The
// casts matter since std::tolower is undefined for negative values other than EOF, which a plain
// char can hold.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// The first match wins; values of a repeated header are not joined. The view points into headers,
// so it must not be used after that vector changes or is destroyed.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// RFC 9110 tchar.
bool is_token(std::string_view text) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  // all_of is true for an empty range, so empty text has to be refused separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || kPunctuation.find(ch) != std::string_view::npos;
  });
}

// Tab passes because header values may contain it. CR and LF are caught, so a value cannot begin a
// new header line; bytes from 0x80 up pass.
bool is_control(unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7F; }

// The cause carries kInvalidRequest, so transport_error_kind can tell a refused request from a
// failed transfer.
std::unexpected<Error> invalid(std::string text) {
  return fail(Error::with_cause(TransportError{TransportError::Kind::kInvalidRequest}, std::move(text)));
}

// Set by the client from the body; a caller's own would contradict what is actually sent.
bool is_framing_header(std::string_view name) {
  return equals_ignoring_case(name, "Content-Length") || equals_ignoring_case(name, "Transfer-Encoding");
}

}  // namespace

// A status not listed, such as 299, gives an empty view, so callers must cope without a phrase.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The view points into this response and must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> StreamingResponse::header(std::string_view name) const {
  return find_header(headers_, name);
}

std::string_view kind_name(TransportError::Kind kind) {
  using Kind = TransportError::Kind;
  switch (kind) {
    case Kind::kInvalidRequest: return "invalid request";
    case Kind::kConnect: return "connect";
    case Kind::kTimeout: return "timeout";
    case Kind::kTls: return "tls";
    case Kind::kProtocol: return "protocol";
    case Kind::kCancelled: return "cancelled";
    case Kind::kBodySource: return "body source";
    case Kind::kTooLarge: return "too large";
    case Kind::kOther: return "other";
  }
  // Reached only by a value outside the enumerators above. Having no default label lets the
  // compiler warn when a new kind is not handled.
  return "other";
}

// nullopt means that the root cause is not a TransportError, not that there was no error.
std::optional<TransportError::Kind> transport_error_kind(const Error& error) {
  if (const auto* cause = error.root_as<TransportError>()) return cause->kind;
  return std::nullopt;
}

// False for a root cause of another type as well as for a transport failure without the stalled
// mark.
bool is_stall(const Error& error) {
  const auto* cause = error.root_as<TransportError>();
  return cause != nullptr && cause->stalled;
}

// Stops at the first rule broken. ClientCore::start calls it before building a transfer, so a
// request refused here never reaches curl. The messages leave out the URL and header values, which
// may hold credentials.
Status validate_request(const Request& request) {
  if (!is_token(request.method)) return invalid("the request method is not a valid token");
  if (request.url.empty()) return invalid("the request has no URL");
  if (std::any_of(request.url.begin(), request.url.end(),
                  [](char ch) { return ch == ' ' || is_control(static_cast<unsigned char>(ch)); })) {
    return invalid("the request URL contains a space or a control character");
  }
  if (!starts_with_ignoring_case(request.url, "http://") && !starts_with_ignoring_case(request.url, "https://")) {
    return invalid("the request URL is not an http or https URL");
  }
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const auto& header = request.headers[i];
    // The name is shown only once it is known to be a plain token.
    if (!is_token(header.name)) return invalid(fmt::format("request header #{} has an invalid name", i + 1));
    if (std::any_of(header.value.begin(), header.value.end(),
                    [](char ch) { return is_control(static_cast<unsigned char>(ch)); })) {
      return invalid(fmt::format("the value of request header {} contains a control character", header.name));
    }
    if (is_framing_header(header.name)) {
      return invalid(fmt::format("request header {} is set from the body and cannot be given", header.name));
    }
  }
  // An absent time-out is fine, but zero is refused because curl reads 0 as no limit. The
  // low-speed values below are checked for the same reason: 0 would switch that limit off.
  if (request.timeout && request.timeout->count() <= 0) return invalid("the request time-out is not positive");
  if (request.low_speed && (request.low_speed->bytes_per_second == 0 || request.low_speed->window.count() <= 0)) {
    return invalid("the request's low-speed limit is not positive");
  }
  // An empty body string counts as no body, so it may accompany a stream.
  if (request.body_stream) {
    if (!request.body.empty()) return invalid("the request has both a body and a body stream");
    if (!request.body_stream->read) return invalid("the request body stream has no reader");
  }
  // A stream counts as a body even when its declared length is 0, so HEAD is refused with it too.
  const bool has_body = request.body_stream.has_value() || !request.body.empty();
  if (has_body && equals_ignoring_case(request.method, "HEAD")) return invalid("a HEAD request cannot have a body");
  return {};
}

// Makes a URL fit for messages by dropping user information, query and fragment. After the scheme,
// "user:pw@host:81/a?k=1" becomes "host:81/a"; the path is kept as it is.
std::string redact_url(std::string_view url) {
  // A missing character gives npos, the largest value, so min picks the earlier cut or keeps the
  // whole text. Cutting first keeps a "://", '/' or '@' inside the query from being taken for part
  // of the address.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  const auto scheme_end = url.find("://");
  // Without a scheme the parts cannot be told apart, so none of the text is shown.
  if (scheme_end == std::string_view::npos) return "(not a URL)";
  const auto authority_start = scheme_end + 3;
  // With no path this is url.size(), and the substr for the path below then gives an empty view.
  const auto path_start = std::min(url.find('/', authority_start), url.size());
  auto authority = url.substr(authority_start, path_start - authority_start);
  // The last '@' ends the user information, so a password containing one is removed whole:
  // "u:a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return fmt::format("{}://{}{}", url.substr(0, scheme_end), authority, url.substr(path_start));
}

}  // namespace platform::http
