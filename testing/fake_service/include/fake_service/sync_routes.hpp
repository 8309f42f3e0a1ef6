#pragma once
// The sync service's own routes under "/api": the device routes of a space (manifest, content,
// changes feed, delete, the upload protocol, the event stream), authorised with a sync token of
// that space, and the user routes, authorised with the user token.

#include <cstddef>

#include "fake_service/event_hub.hpp"
#include "fake_service/router.hpp"
#include "fake_service/state.hpp"

namespace fake_service {

struct SpaceRouteOptions {
  // A changes row carries the file's text inline up to this many bytes; larger ones leave it out
  // and the client fetches the content.
  std::size_t inline_content_limit = 65536;
};

// The state and hub must outlive the router.
void add_space_routes(http::Router& router, ServiceState& state, EventHub& hub, SpaceRouteOptions options);
void add_user_routes(http::Router& router, ServiceState& state);

// The route names, for faults and for reading the request log.
namespace route {
inline constexpr const char* kManifest = "manifest";
inline constexpr const char* kContent = "content";
inline constexpr const char* kChanges = "changes";
inline constexpr const char* kDelete = "delete";
inline constexpr const char* kPreparePut = "prepare-put";
inline constexpr const char* kUpload = "upload";
inline constexpr const char* kUploadChunk = "upload-chunk";
inline constexpr const char* kCommitPut = "commit-put";
inline constexpr const char* kEvents = "events";
inline constexpr const char* kUserMe = "user-me";
inline constexpr const char* kUserSpaces = "user-spaces";
inline constexpr const char* kCreateSpace = "create-space";
inline constexpr const char* kSyncToken = "sync-token";
}  // namespace route

}  // namespace fake_service
