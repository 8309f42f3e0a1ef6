// The user routes, authorised with the user token.
#include "sync_core/user_api.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "sync_core/api.hpp"

namespace sync_core::user_api {

namespace {

using platform::context;
using platform::http::Request;
using platform::json::Json;
using platform::json::ObjectReader;

Result<Me> me_fields(const ObjectReader& fields) {
  Me me;
  HX_TRY(me.user_id, fields.required<std::string>("userId"));
  HX_TRY(me.email, fields.required<std::string>("email"));
  return me;
}

Result<UserSpace> user_space_fields(const ObjectReader& fields) {
  UserSpace space;
  HX_TRY(space.id, fields.required<std::string>("id"));
  HX_TRY(space.name, fields.required<std::string>("name"));
  HX_TRY(space.description, fields.optional<std::string>("description"));
  HX_TRY(space.workspace_name, fields.required<std::string>("workspaceName"));
  HX_TRY(space.created_at, fields.optional<std::string>("createdAt"));
  return space;
}

Result<UserSpacesResponse> user_spaces_response_fields(const ObjectReader& fields) {
  UserSpacesResponse response;
  HX_TRY(response.spaces,
         api::detail::read_record_list<UserSpace>(fields, "spaces", "UserSpace", &user_space_fields));
  return response;
}

Result<UserSpaceResponse> user_space_response_fields(const ObjectReader& fields) {
  const auto& object = fields.raw();
  const auto found = object.find("space");
  if (found == object.end()) return platform::fail("missing field `space`");
  auto space = api::detail::read_record<UserSpace>(*found, "UserSpace", &user_space_fields);
  if (!space) return platform::fail(std::move(space.error()).add_context("space"));
  return UserSpaceResponse{std::move(*space)};
}

Result<SyncTokenResponse> sync_token_response_fields(const ObjectReader& fields) {
  SyncTokenResponse response;
  HX_TRY(response.token, fields.required<std::string>("token"));
  return response;
}

Request request_to(std::string method, std::string url) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

}  // namespace

Result<std::string> ok_text(platform::http::Response response) { return api::ok_text(std::move(response)); }

Result<Me> read_me(std::string_view text) { return api::detail::read_record_text<Me>(text, "Me", &me_fields); }

Result<UserSpacesResponse> read_user_spaces_response(std::string_view text) {
  return api::detail::read_record_text<UserSpacesResponse>(text, "UserSpacesResponse", &user_spaces_response_fields);
}

Result<UserSpaceResponse> read_user_space_response(std::string_view text) {
  return api::detail::read_record_text<UserSpaceResponse>(text, "UserSpaceResponse", &user_space_response_fields);
}

Result<SyncTokenResponse> read_sync_token_response(std::string_view text) {
  return api::detail::read_record_text<SyncTokenResponse>(text, "SyncTokenResponse", &sync_token_response_fields);
}

std::string to_json_text(const CreateSpaceBody& body) {
  Json json = Json::object();
  json["name"] = body.name;
  return platform::json::compact(json);
}

Async<Result<Me>> fetch_me(platform::http::Client& client, std::string base_url, std::string user_token) {
  auto exchanging = api::detail::exchange(
      client, request_to("GET", fmt::format("{}/user/me", user_api_base(base_url))), std::move(user_token),
      "user/me send");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_me(text), "parse user/me");
}

Async<Result<std::vector<UserSpace>>> list_user_spaces(platform::http::Client& client, std::string base_url,
                                                       std::string user_token) {
  auto exchanging = api::detail::exchange(
      client, request_to("GET", fmt::format("{}/user/spaces", user_api_base(base_url))), std::move(user_token),
      "user/spaces send");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  HX_CO_TRY(UserSpacesResponse response, context(read_user_spaces_response(text), "parse user/spaces"));
  co_return std::move(response.spaces);
}

Async<Result<UserSpace>> create_user_space(platform::http::Client& client, std::string base_url,
                                           std::string user_token, std::string name) {
  Request request = request_to("POST", fmt::format("{}/user/spaces", user_api_base(base_url)));
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = to_json_text(CreateSpaceBody{std::move(name)});
  auto exchanging = api::detail::exchange(client, std::move(request), std::move(user_token), "create space send");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  HX_CO_TRY(UserSpaceResponse response, context(read_user_space_response(text), "parse create space"));
  co_return std::move(response.space);
}

Async<Result<std::string>> create_sync_token(platform::http::Client& client, std::string base_url,
                                             std::string user_token, std::string space_id) {
  Request request = request_to(
      "POST", fmt::format("{}/user/spaces/{}/sync-token", user_api_base(base_url), api::percent_encode(space_id)));
  // No body: the client itself declares Content-Length 0 on an empty POST (and refuses a
  // Content-Length header of ours).
  auto exchanging = api::detail::exchange(client, std::move(request), std::move(user_token), "create sync-token send");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  HX_CO_TRY(SyncTokenResponse response, context(read_sync_token_response(text), "parse sync-token"));
  co_return std::move(response.token);
}

}  // namespace sync_core::user_api
