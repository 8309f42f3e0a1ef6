#pragma once
// The service's data: spaces of versioned text files with a changes feed, upload sessions, the
// user account, and the tokens that guard them. No HTTP here: the routes translate requests into
// these operations and their answers (or ApiErrors) into responses.
//
// Versions and cursors share one per-space sequence: every commit (upload, delete, rename,
// server-side edit) takes the next number, which becomes the file's version ("7") and the feed
// row's cursor position; the manifest's commitHash is the newest number ("0" for an empty space).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/http_types.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace fake_service {

struct UserAccount {
  std::string user_id = "user-1";
  std::string email = "tester@halvex.test";
  std::string token;  // the user token; empty: every user route answers 401
  std::string workspace_name = "Personal";

  static UserAccount with_token(std::string token) {
    UserAccount user;
    user.token = std::move(token);
    return user;
  }
};

struct SpaceSeed {
  std::string id;
  std::string name;  // empty: the id
  std::optional<std::string> description;
  std::vector<std::string> sync_tokens;
  std::optional<std::string> workspace_name;  // absent: the user's

  static SpaceSeed named(std::string id, std::vector<std::string> tokens = {}) {
    SpaceSeed seed;
    seed.id = std::move(id);
    seed.sync_tokens = std::move(tokens);
    return seed;
  }
};

struct SpaceInfo {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string workspace_name;
  std::string created_at;  // RFC 3339
};

// A file as the server holds it now; a deleted one is a tombstone that keeps its last version.
struct RemoteFile {
  std::string path;
  std::string content;  // empty for a tombstone
  std::string version;
  std::string hash;     // SHA-256 hex of content; empty for a tombstone
  bool deleted = false;
};

// One row of the changes feed.
struct ChangeRecord {
  std::uint64_t seq = 0;  // position in the feed; the version is its decimal text
  std::string path;
  std::optional<std::string> content;  // the text after the change; absent for a delete
  std::string version;
  bool deleted = false;
  std::optional<std::string> rename_from;
};

// A refusal of a route, with the JSON body to send.
struct ApiError {
  unsigned status = 400;
  platform::json::Json body;
};
ApiError api_error(unsigned status, std::string_view code, std::string_view message);

template <class T>
using Answer = std::expected<T, ApiError>;

struct Manifest {
  std::uint64_t head = 0;
  std::vector<RemoteFile> entries;  // live files in path order
};

struct ChangesPage {
  std::vector<ChangeRecord> rows;
  std::uint64_t next_cursor = 0;
};

struct PreparePut {
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  std::optional<std::string> base_version;
};

struct PrepareOutcome {
  std::optional<std::string> existing_version;  // set: "already_exists"
  std::string upload_token;
  std::uint32_t chunk_count = 0;
  std::uint32_t chunk_size = 0;
};

struct Committed {
  std::string path;
  std::string version;
};

struct StateOptions {
  std::size_t page_size = 500;             // rows per changes page
  std::uint64_t chunk_threshold = 1u << 20;  // prepare-put asks for chunks above this many bytes
  std::uint32_t chunk_size = 256u * 1024u;
  std::uint64_t max_upload_bytes = 64u << 20;  // prepare-put answers 413 above this
};

class ServiceState {
 public:
  // Called under the state's lock after every commit, in commit order. Must not call back.
  using CommitListener = std::function<void(const std::string& space_id, const ChangeRecord& change)>;
  // Called under the state's lock with the whole space (or user) as JSON after every change to
  // it, for persistence. Must not call back.
  using SpaceSink = std::function<void(const std::string& space_id, const platform::json::Json& snapshot)>;
  using UserSink = std::function<void(const platform::json::Json& snapshot)>;

  explicit ServiceState(StateOptions options, UserAccount user = {});

  void set_commit_listener(CommitListener listener);
  void set_persistence(SpaceSink space_sink, UserSink user_sink);

  // --- accounts and tokens
  platform::Status add_space(SpaceSeed seed);
  std::optional<SpaceInfo> space(std::string_view space_id) const;
  std::vector<SpaceInfo> spaces() const;  // in creation order
  platform::Status add_sync_token(std::string_view space_id, std::string token);
  std::vector<std::string> sync_tokens(std::string_view space_id) const;
  UserAccount user() const;
  void set_user(UserAccount user);

  http::AuthResult check_space_token(std::string_view space_id, const std::optional<std::string>& token) const;
  http::AuthResult check_user_token(const std::optional<std::string>& token) const;

  // --- edits made on the server's side (another device, the web editor); each is one commit
  platform::Result<std::string> put_file(std::string_view space_id, std::string path, std::string content);
  platform::Result<std::string> remove_file(std::string_view space_id, std::string_view path);
  platform::Result<std::string> rename_file(std::string_view space_id, std::string_view from, std::string to);

  // --- what the server holds
  platform::Result<std::vector<RemoteFile>> files(std::string_view space_id) const;  // live, path order
  platform::Result<std::optional<RemoteFile>> file(std::string_view space_id, std::string_view path) const;  // tombstones too
  platform::Result<std::vector<ChangeRecord>> feed(std::string_view space_id) const;
  platform::Result<std::uint64_t> head(std::string_view space_id) const;
  std::size_t upload_sessions() const;

  // --- the routes' operations
  Answer<Manifest> manifest(std::string_view space_id) const;
  Answer<RemoteFile> content(std::string_view space_id, std::string_view path) const;
  Answer<ChangesPage> changes(std::string_view space_id, std::string_view cursor) const;
  Answer<std::string> delete_with_base(std::string_view space_id, std::string_view path, std::string_view base_version);
  Answer<PrepareOutcome> prepare_put(std::string_view space_id, PreparePut request);
  Answer<std::uint64_t> upload_inline(std::string_view space_id, std::string_view token, std::string body);
  Answer<std::uint64_t> upload_chunk(std::string_view space_id, std::string_view token, std::string_view index,
                                     std::string body);
  Answer<Committed> commit_put(std::string_view space_id, std::string_view token);
  Answer<SpaceInfo> create_space(std::string_view name);
  Answer<std::string> mint_sync_token(std::string_view space_id);

  // --- persistence: the JSON forms the sinks receive, and their loading
  platform::Status import_space(const platform::json::Json& snapshot);
  platform::Status import_user(const platform::json::Json& snapshot);

 private:
  struct FileEntry {
    std::string content;
    std::string version;
    std::string hash;
    bool deleted = false;
  };
  struct Space {
    SpaceInfo info;
    std::vector<std::string> sync_tokens;
    std::uint64_t head = 0;
    std::map<std::string, FileEntry, std::less<>> files;
    std::map<std::string, std::string, std::less<>> moved_to;  // former path -> path it moved to
    std::vector<ChangeRecord> feed;
    // The seq of the last commit that wrote, removed or moved away each path (not persisted: it
    // only compares a prepare-put with its commit-put, and upload sessions don't outlive a run).
    std::map<std::string, std::uint64_t, std::less<>> last_touched;
  };
  struct UploadSession {
    std::string space_id;
    PreparePut request;
    std::uint64_t path_touched_at = 0;  // the path's last_touched when it was prepared
    std::uint32_t chunk_count = 0;
    std::uint32_t chunk_size = 0;
    std::optional<std::string> inline_body;
    std::vector<std::optional<std::string>> chunks;
  };

  Space* find(std::string_view space_id);
  const Space* find(std::string_view space_id) const;
  platform::Result<Space*> require(std::string_view space_id);
  platform::Result<const Space*> require(std::string_view space_id) const;
  std::optional<ApiError> check_base(const Space& space, std::string_view path,
                                     const std::optional<std::string>& base_version) const;
  static std::uint64_t last_touched(const Space& space, std::string_view path);
  ApiError conflict(const Space& space, std::string_view path, std::string_view message,
                    const std::optional<std::string>& renamed_to) const;
  const ChangeRecord& commit(Space& space, std::string path, std::optional<std::string> content,
                             std::optional<std::string> rename_from);
  void persist(const Space& space) const;
  void persist_user() const;
  platform::json::Json export_space(const Space& space) const;
  platform::json::Json export_user() const;

  const StateOptions options_;
  mutable std::mutex mutex_;
  UserAccount user_;
  std::vector<Space> spaces_;  // few per test; creation order is the user's space list order
  std::map<std::string, UploadSession, std::less<>> uploads_;
  CommitListener commit_listener_;
  SpaceSink space_sink_;
  UserSink user_sink_;
};

}  // namespace fake_service
