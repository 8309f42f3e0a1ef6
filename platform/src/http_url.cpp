// URL parsing with curl's own parser, so that what a check reads from a URL is what a transfer
// of it would reach.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/http.hpp"

namespace platform::http {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const std::unique_ptr<CURLU, UrlHandleDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return UrlParts{
      .scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0),
      .host = url_part(parsed.get(), CURLUPART_HOST, 0),
      .port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
      .written_port = url_part(parsed.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT),
  };
}

}  // namespace platform::http
