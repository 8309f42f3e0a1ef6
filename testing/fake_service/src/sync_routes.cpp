/*
 * Connects HTTP routes to a ServiceState and an EventHub. A handler takes its inputs from the
 * path, query or JSON body, hands them to the state, and shapes the result as JSON. Input that
 * can't be read gets a 400 before the handler calls the state, while a refusal by the state keeps
 * the status and body it came with. Each route is registered with an authorize callback next to
 * its handler. The callbacks hold the state and hub by reference, so both must outlive the
 * router's use of them.
 */
#include "fake_service/sync_routes.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace fake_service {

namespace {

namespace json = platform::json;
using json::Json;
using http::Params;
using http::Request;
using http::Response;

// The name in braces is the key that handlers and authorize callbacks pass to param(). Rename one
// without the other and the lookup finds nothing and yields an empty string.
constexpr const char* kSpacePrefix = "/api/device/spaces/{space}";
constexpr const char* kFilesPrefix = "/api/device/spaces/{space}/files";

Response from_error(const ApiError& error) { return http::json_response(error.status, error.body); }

// `make_body` runs only on success, so it can take the value without a check. `status` also
// applies to success alone: create-space passes 201, yet its failures keep the status from the
// ApiError.
template <class T, class MakeBody>
Response answer(const Answer<T>& result, MakeBody&& make_body, unsigned status = 200) {
  if (!result) return from_error(result.error());
  return http::json_response(status, make_body(*result));
}

// Returns a reference into `params`, or to a static empty string when the name is absent. The
// static is needed because a local string would be gone by the time the caller reads it. A missing
// parameter therefore looks the same as an empty one.
const std::string& param(const Params& params, std::string_view name) {
  static const std::string kEmpty;
  const auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

Response bad_request(std::string_view message) { return http::error_response(400, "invalid_request", message); }

// A request body as one JSON object, strictly (duplicate keys refused).
platform::Result<Json> json_body(const Request& request) {
  HX_TRY(Json body, platform::context(json::parse(request.body), "request body"));
  // `[]` or `"x"` parses as JSON but stops here. Callers depend on that, since they dereference
  // the result of ObjectReader::of without testing it.
  if (!body.is_object()) return platform::fail("request body: expected a JSON object");
  return body;
}

Json user_space(const SpaceInfo& info) {
  Json out = Json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  // The key is written even without a description, as null. Both branches are spelled as Json
  // because the conditional needs one common type.
  out["description"] = info.description ? Json(*info.description) : Json(nullptr);
  out["workspaceName"] = info.workspace_name;
  out["createdAt"] = info.created_at;
  return out;
}

// Optional parts are left out rather than sent as null. Content is inlined up to and including the
// limit: with a limit of 10, a 10-byte file is sent and an 11-byte file loses only its `content`
// key, keeping path, version and deleted flag.
Json change_row(const ChangeRecord& row, std::size_t inline_limit) {
  Json out = Json::object();
  out["path"] = row.path;
  if (row.content && row.content->size() <= inline_limit) out["content"] = *row.content;
  out["version"] = row.version;
  out["deleted"] = row.deleted;
  if (row.rename_from) out["rename_from"] = *row.rename_from;
  return out;
}

}  // namespace

// Only the events route uses the hub and only the changes route uses the options. The changes
// handler copies the options, because this parameter ends with the call while the handler lives on
// in the router.
void add_space_routes(http::Router& router, ServiceState& state, EventHub& hub, SpaceRouteOptions options) {
  // The space is read from the same path parameter that the handlers use, so the token check and
  // the work that follows concern the same space.
  auto authorize = [&state](const Request& request, const Params& params) {
    return state.check_space_token(param(params, "space"), http::bearer_token(request));
  };
  // `handle` is generic because each lambda has a type of its own. This helper is called only
  // within the function, so it may capture locals by reference; the handlers it registers outlast
  // the function and must name what they capture.
  auto add = [&](const char* method, std::string pattern, const char* name, auto handle) {
    router.add({method, std::move(pattern), name, authorize, std::move(handle)});
  };
  const std::string files = kFilesPrefix;

  add("GET", files + "/manifest", route::kManifest, [&state](const Request&, const Params& params) {
    return answer(state.manifest(param(params, "space")), [](const Manifest& manifest) {
      Json entries = Json::array();
      for (const auto& file : manifest.entries) {
        Json entry = Json::object();
        entry["path"] = file.path;
        entry["version"] = file.version;
        // The size is counted in bytes from the stored content, which itself isn't part of the
        // manifest.
        entry["size"] = file.content.size();
        entry["hash"] = file.hash;
        entries.push_back(std::move(entry));
      }
      Json body = Json::object();
      // Sent as decimal text, not as a number: a head of 0 becomes `"0"`.
      body["commitHash"] = std::to_string(manifest.head);
      body["entries"] = std::move(entries);
      return body;
    });
  });

  add("GET", files + "/content", route::kContent, [&state](const Request& request, const Params& params) {
    const auto path = request.query_value("path");
    if (!path) return bad_request("the query needs `path`");
    return answer(state.content(param(params, "space"), *path), [](const RemoteFile& file) {
      Json body = Json::object();
      body["content"] = file.content;
      body["version"] = file.version;
      return body;
    });
  });

  // The cursor goes to the state as text, so judging its form is left to the state. The
  // row-building lambda can capture by reference because answer() runs it before returning.
  add("GET", std::string(kSpacePrefix) + "/changes", route::kChanges,
      [&state, options](const Request& request, const Params& params) {
        const auto cursor = request.query_value("cursor");
        if (!cursor) return bad_request("the query needs `cursor`");
        return answer(state.changes(param(params, "space"), *cursor), [&](const ChangesPage& page) {
          Json rows = Json::array();
          for (const auto& row : page.rows) rows.push_back(change_row(row, options.inline_content_limit));
          Json body = Json::object();
          body["changes"] = std::move(rows);
          body["next_cursor"] = std::to_string(page.next_cursor);
          return body;
        });
      });

  add("POST", files + "/delete", route::kDelete, [&state](const Request& request, const Params& params) {
    auto body = json_body(request);
    if (!body) return bad_request(fmt::format("{:#}", body.error()));
    auto reader = json::ObjectReader::of(*body);
    auto path = reader->required<std::string>("path");
    auto base = reader->required<std::string>("base_version");
    // Both fields have been read by now, but one message is sent: when both are bad, the path's
    // error wins.
    if (!path || !base) return bad_request(fmt::format("{:#}", !path ? path.error() : base.error()));
    return answer(state.delete_with_base(param(params, "space"), *path, *base),
                  [](const std::string& version) { return Json{{"version", version}}; });
  });

  add("POST", files + "/prepare-put", route::kPreparePut, [&state](const Request& request, const Params& params) {
    auto body = json_body(request);
    if (!body) return bad_request(fmt::format("{:#}", body.error()));
    auto reader = json::ObjectReader::of(*body);
    PreparePut prepare;
    auto path = reader->required<std::string>("path");
    auto hash = reader->required<std::string>("hash");
    auto size = reader->required<std::uint64_t>("size");
    // Unlike in delete, the base version may be missing. `!base` below tests whether the field
    // could be read, not whether it was there, so an absent key passes through to the state as no
    // base.
    auto base = reader->optional<std::string>("base_version");
    if (!path) return bad_request(fmt::format("{:#}", path.error()));
    if (!hash) return bad_request(fmt::format("{:#}", hash.error()));
    if (!size) return bad_request(fmt::format("{:#}", size.error()));
    if (!base) return bad_request(fmt::format("{:#}", base.error()));
    prepare.path = std::move(*path);
    prepare.hash = std::move(*hash);
    prepare.size = *size;
    prepare.base_version = std::move(*base);
    return answer(state.prepare_put(param(params, "space"), std::move(prepare)), [](const PrepareOutcome& outcome) {
      Json out = Json::object();
      // An existing version means there is nothing to upload, so no token is sent. Otherwise the
      // token leads through the next steps: the upload routes take it in their path and commit-put
      // takes it in its body.
      if (outcome.existing_version) {
        out["status"] = "already_exists";
        out["new_version"] = *outcome.existing_version;
      } else {
        out["status"] = "upload_required";
        out["upload_token"] = outcome.upload_token;
        out["chunk_count"] = outcome.chunk_count;
        out["chunk_size"] = outcome.chunk_size;
      }
      return out;
    });
  });

  // Takes the request body as it is, with no JSON around it, and reports the number of bytes
  // received.
  add("PUT", files + "/uploads/{token}", route::kUpload, [&state](const Request& request, const Params& params) {
    return answer(state.upload_inline(param(params, "space"), param(params, "token"), request.body),
                  [](std::uint64_t received) { return Json{{"received_bytes", received}}; });
  });

  // The chunk index stays text here, like the token, and is left to the state to interpret.
  add("PUT", files + "/uploads/{token}/chunks/{index}", route::kUploadChunk,
      [&state](const Request& request, const Params& params) {
        return answer(state.upload_chunk(param(params, "space"), param(params, "token"), param(params, "index"), request.body),
                      [](std::uint64_t received) { return Json{{"received_bytes", received}}; });
      });

  add("POST", files + "/commit-put", route::kCommitPut, [&state](const Request& request, const Params& params) {
    auto body = json_body(request);
    if (!body) return bad_request(fmt::format("{:#}", body.error()));
    // The token is the only field needed: the path was given at prepare-put, and the state returns
    // it along with the new version.
    auto token = json::ObjectReader::of(*body)->required<std::string>("upload_token");
    if (!token) return bad_request(fmt::format("{:#}", token.error()));
    return answer(state.commit_put(param(params, "space"), *token), [](const Committed& committed) {
      Json out = Json::object();
      out["path"] = committed.path;
      out["version"] = committed.version;
      return out;
    });
  });

  add("GET", std::string(kSpacePrefix) + "/events", route::kEvents, [&hub](const Request& request, const Params& params) {
    Response response;
    response.content_type = "text/event-stream";
    // An absent `since` is passed on as absent, not as an empty string, so the hub can tell a
    // fresh connection from one that wants a replay. Setting `stream` is what makes this response
    // a stream instead of a finished body.
    response.stream = hub.subscribe(param(params, "space"), request.query_value("since"));
    return response;
  });
}

void add_user_routes(http::Router& router, ServiceState& state) {
  // The path plays no part here, so sync-token requests are also judged by the user token alone,
  // whatever space they name.
  auto authorize = [&state](const Request& request, const Params&) {
    return state.check_user_token(http::bearer_token(request));
  };
  auto add = [&](const char* method, const char* pattern, const char* name, auto handle) {
    router.add({method, pattern, name, authorize, std::move(handle)});
  };

  add("GET", "/api/user/me", route::kUserMe, [&state](const Request&, const Params&) {
    const UserAccount user = state.user();
    Json body = Json::object();
    body["userId"] = user.user_id;
    body["email"] = user.email;
    return http::json_response(200, body);
  });

  add("GET", "/api/user/spaces", route::kUserSpaces, [&state](const Request&, const Params&) {
    Json spaces = Json::array();
    for (const auto& info : state.spaces()) spaces.push_back(user_space(info));
    return http::json_response(200, Json{{"spaces", std::move(spaces)}});
  });

  add("POST", "/api/user/spaces", route::kCreateSpace, [&state](const Request& request, const Params&) {
    auto body = json_body(request);
    if (!body) return bad_request(fmt::format("{:#}", body.error()));
    auto name = json::ObjectReader::of(*body)->required<std::string>("name");
    if (!name) return bad_request(fmt::format("{:#}", name.error()));
    return answer(state.create_space(*name), [](const SpaceInfo& info) { return Json{{"space", user_space(info)}}; }, 201);
  });

  // Reads no body; the space in the path is the whole input.
  add("POST", "/api/user/spaces/{space}/sync-token", route::kSyncToken, [&state](const Request&, const Params& params) {
    return answer(state.mint_sync_token(param(params, "space")),
                  [](const std::string& token) { return Json{{"token", token}}; });
  });
}

}  // namespace fake_service
