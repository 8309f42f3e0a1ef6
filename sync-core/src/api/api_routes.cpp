// The space's read and delete routes: one request, one record each.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sync_core/api.hpp"

namespace sync_core::api {

namespace {

using platform::context;
using platform::http::Request;

Request get_request(std::string url, const RouteOptions& options) {
  Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = options.timeout;
  return request;
}

}  // namespace

Async<Result<ManifestResponse>> fetch_space_manifest(platform::http::Client& client, SyncConfig config,
                                                     std::string token, RouteOptions options) {
  auto exchanging = detail::exchange(client, get_request(fmt::format("{}/manifest", space_files_url(config)), options),
                                     std::move(token), "fetch_manifest");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_manifest_response(text), "parse manifest");
}

Async<Result<FileContent>> get_file_content(platform::http::Client& client, SyncConfig config, std::string token,
                                            std::string path, RouteOptions options) {
  auto url = fmt::format("{}/content?path={}", space_files_url(config), percent_encode(path));
  auto exchanging = detail::exchange(client, get_request(std::move(url), options), std::move(token),
                                     "get_file_content");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_file_content(text), "parse file content");
}

Async<Result<ChangesResponse>> fetch_changes(platform::http::Client& client, SyncConfig config, std::string token,
                                             std::string cursor, RouteOptions options) {
  auto url = fmt::format("{}/changes?cursor={}", space_url(config), percent_encode(cursor));
  auto exchanging = detail::exchange(client, get_request(std::move(url), options), std::move(token),
                                     "fetch_changes");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_changes_response(text), "parse changes");
}

Async<Result<DeleteResult>> delete_file(platform::http::Client& client, SyncConfig config, std::string token,
                                        std::string path, std::string base_version, RouteOptions options) {
  Request request;
  request.method = "POST";
  request.url = fmt::format("{}/delete", space_files_url(config));
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = to_json_text(DeleteBody{std::move(path), std::move(base_version)});
  request.timeout = options.timeout;
  auto exchanging = detail::exchange(client, std::move(request), std::move(token), "delete_file");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_delete_result(text), "parse delete");
}

}  // namespace sync_core::api
