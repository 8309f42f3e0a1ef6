// The one exchange every route makes: bearer header, send, answer check.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "sync_core/api.hpp"

namespace sync_core::api::detail {

platform::http::LowSpeedLimit stall_limit(const RouteOptions& options) {
  return platform::http::LowSpeedLimit{.bytes_per_second = 1, .window = options.stall_window};
}

Async<Result<std::string>> exchange(platform::http::Client& client, platform::http::Request request,
                                    std::string token, std::string send_context) {
  auto authorization = bearer_header(token);
  if (!authorization) co_return platform::fail(std::move(authorization.error()).add_context(std::move(send_context)));
  request.headers.push_back(std::move(*authorization));
  if (!request.max_response_bytes) request.max_response_bytes = kSmallReplyLimit;
  const std::uint64_t limit = *request.max_response_bytes;
  // The send is started in its own statement: a temporary with a destructor inside a co_await
  // expression is destroyed twice by GCC 12.
  auto sending = client.send(std::move(request));
  Result<platform::http::Response> response = co_await std::move(sending);
  if (!response) co_return platform::fail(std::move(response.error()).add_context(std::move(send_context)));
  if (response->body_error && is_too_large(*response->body_error)) {
    // A refusal is still a refusal when its body runs long (a conflict that carries a large text,
    // an error page): the status is what the caller classifies, so it stays, with the part of the
    // body that arrived within the limit.
    if (response->status < 200 || response->status > 299) {
      const auto retry_after = parse_retry_after_ms(response->headers);
      co_return platform::fail(make_http_error(
          HttpError{response->status, platform::unicode::decode_lossy(response->body), retry_after}));
    }
    co_return platform::fail(
        platform::Error::with_cause(platform::http::TransportError{platform::http::TransportError::Kind::kTooLarge},
                                    fmt::format("a resposta do serviço excede o limite de {} bytes", limit))
            .add_context(std::move(send_context)));
  }
  co_return ok_text(std::move(*response));
}

}  // namespace sync_core::api::detail
