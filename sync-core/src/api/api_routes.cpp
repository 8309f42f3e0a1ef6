// The space's read and delete routes: one request, one record each.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sync_core/api.hpp"

namespace sync_core::api {

namespace {

using platform::context;
using platform::http::Request;

// A read brings a body of any length (a text, the manifest, a feed page): on a slow link it takes
// as long as it takes, and only a transfer that stalls ends.
Request get_request(std::string url, const RouteOptions& options, std::uint64_t reply_limit) {
  Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.low_speed = detail::stall_limit(options);
  request.max_response_bytes = reply_limit;
  return request;
}

// A text above the space's maximum is never taken in, whatever the manifest said of its size.
Error file_too_large(std::uint64_t max_file_size_bytes) {
  return Error::with_cause(
      platform::http::TransportError{platform::http::TransportError::Kind::kTooLarge},
      fmt::format("o ficheiro no serviço excede o tamanho máximo do espaço ({} bytes)", max_file_size_bytes));
}

}  // namespace

Async<Result<ManifestResponse>> fetch_space_manifest(platform::http::Client& client, SyncConfig config,
                                                     std::string token, RouteOptions options) {
  auto exchanging = detail::exchange(client, get_request(fmt::format("{}/manifest", space_files_url(config)), options,
                                                                 kManifestReplyLimit),
                                     std::move(token), "fetch_manifest");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_manifest_response(text), "parse manifest");
}

Async<Result<FileContent>> get_file_content(platform::http::Client& client, SyncConfig config, std::string token,
                                            std::string path, RouteOptions options) {
  auto url = fmt::format("{}/content?path={}", space_files_url(config), percent_encode(path));
  const std::uint64_t max_size = config.max_file_size_bytes;
  auto exchanging = detail::exchange(client, get_request(std::move(url), options, content_reply_limit(max_size)),
                                     std::move(token), "get_file_content");
  Result<std::string> text = co_await std::move(exchanging);
  if (!text && is_too_large(text.error())) co_return platform::fail(file_too_large(max_size).add_context("get_file_content"));
  if (!text) co_return platform::fail(std::move(text.error()));
  HX_CO_TRY(FileContent content, context(read_file_content(*text), "parse file content"));
  if (content.content.size() > max_size) co_return platform::fail(file_too_large(max_size).add_context("get_file_content"));
  co_return content;
}

Async<Result<DeleteResult>> delete_file(platform::http::Client& client, SyncConfig config, std::string token,
                                        std::string path, std::string base_version, RouteOptions options) {
  Request request;
  request.method = "POST";
  request.url = fmt::format("{}/delete", space_files_url(config));
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = to_json_text(DeleteBody{std::move(path), std::move(base_version)});
  request.timeout = options.timeout;
  request.low_speed = detail::stall_limit(options);
  // Its 409 carries the server's text of the file.
  request.max_response_bytes = content_reply_limit(config.max_file_size_bytes);
  auto exchanging = detail::exchange(client, std::move(request), std::move(token), "delete_file");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_delete_result(text), "parse delete");
}

}  // namespace sync_core::api
