// The one exchange every route makes: bearer header, send, answer check.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sync_core/api.hpp"

namespace sync_core::api::detail {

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
    co_return platform::fail(
        platform::Error::with_cause(platform::http::TransportError{platform::http::TransportError::Kind::kTooLarge},
                                    fmt::format("a resposta do serviço excede o limite de {} bytes", limit))
            .add_context(std::move(send_context)));
  }
  co_return ok_text(std::move(*response));
}

}  // namespace sync_core::api::detail
