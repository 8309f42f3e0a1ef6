#pragma once
// The sync service's user routes: who is signed in, the user's spaces, creating a space and
// minting a space sync token. They are authorised with the user token, not a space's sync token,
// and share the space routes' HttpError and error classes (sync_core/api.hpp).
//
// No state, no retries, no time limit of their own, no log lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace sync_core::user_api {

using platform::Result;
using platform::runtime::Async;

// JSON keys are the service's camelCase ones, noted where they differ from the field's name.
struct Me {
  std::string user_id;  // "userId"
  std::string email;

  friend bool operator==(const Me&, const Me&) = default;
};

struct UserSpace {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string workspace_name;             // "workspaceName"
  std::optional<std::string> created_at;  // "createdAt"

  friend bool operator==(const UserSpace&, const UserSpace&) = default;
};

struct UserSpacesResponse {
  std::vector<UserSpace> spaces;
};

struct UserSpaceResponse {
  UserSpace space;
};

struct SyncTokenResponse {
  std::string token;
};

struct CreateSpaceBody {
  std::string name;
};

// The same rule as config::api_base, applied to a session's api_url.
std::string user_api_base(std::string_view base_url);
// The same check as api::ok_text.
Result<std::string> ok_text(platform::http::Response response);

Result<Me> read_me(std::string_view text);
Result<UserSpacesResponse> read_user_spaces_response(std::string_view text);
Result<UserSpaceResponse> read_user_space_response(std::string_view text);
Result<SyncTokenResponse> read_sync_token_response(std::string_view text);
std::string to_json_text(const CreateSpaceBody& body);

Async<Result<Me>> fetch_me(platform::http::Client& client, std::string base_url, std::string user_token);
// In the service's order.
Async<Result<std::vector<UserSpace>>> list_user_spaces(platform::http::Client& client, std::string base_url,
                                                       std::string user_token);
// Sends `name` as given; trimming and refusing an empty one is the caller's.
Async<Result<UserSpace>> create_user_space(platform::http::Client& client, std::string base_url,
                                           std::string user_token, std::string name);
// A new sync token of the space (a secret: store it, never show it).
Async<Result<std::string>> create_sync_token(platform::http::Client& client, std::string base_url,
                                             std::string user_token, std::string space_id);

}  // namespace sync_core::user_api
