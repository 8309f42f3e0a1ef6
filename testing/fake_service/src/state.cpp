#include "fake_service/state.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "fake_service/crypto.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"

namespace fake_service {

namespace json = platform::json;
using json::Json;

namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A rename chain (a -> b -> c) ends where the file lives now. Bounded: a cycle can arise when a
// file moves back to a former path, and then the newest hop is the answer.
std::string follow_moves(const std::map<std::string, std::string, std::less<>>& moved_to, std::string path) {
  for (std::size_t hops = 0; hops < moved_to.size(); ++hops) {
    const auto it = moved_to.find(path);
    if (it == moved_to.end()) break;
    path = it->second;
  }
  return path;
}

}  // namespace

ApiError api_error(unsigned status, std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return {status, std::move(body)};
}

ServiceState::ServiceState(StateOptions options, UserAccount user) : options_(options), user_(std::move(user)) {}

void ServiceState::set_commit_listener(CommitListener listener) {
  std::lock_guard lock(mutex_);
  commit_listener_ = std::move(listener);
}

void ServiceState::set_persistence(SpaceSink space_sink, UserSink user_sink) {
  std::lock_guard lock(mutex_);
  space_sink_ = std::move(space_sink);
  user_sink_ = std::move(user_sink);
}

// ---------------------------------------------------------------- accounts and tokens

platform::Status ServiceState::add_space(SpaceSeed seed) {
  if (seed.id.empty()) return platform::fail("a space needs an id");
  std::lock_guard lock(mutex_);
  if (find(seed.id) != nullptr) return platform::fail(fmt::format("space `{}` exists already", seed.id));
  Space space;
  space.info.id = seed.id;
  space.info.name = seed.name.empty() ? seed.id : std::move(seed.name);
  space.info.description = std::move(seed.description);
  space.info.workspace_name = seed.workspace_name.value_or(user_.workspace_name);
  space.info.created_at = platform::time::to_rfc3339(platform::time::now_utc());
  space.sync_tokens = std::move(seed.sync_tokens);
  spaces_.push_back(std::move(space));
  persist(spaces_.back());
  return {};
}

std::optional<SpaceInfo> ServiceState::space(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  const Space* space = find(space_id);
  if (space == nullptr) return std::nullopt;
  return space->info;
}

std::vector<SpaceInfo> ServiceState::spaces() const {
  std::lock_guard lock(mutex_);
  std::vector<SpaceInfo> out;
  for (const auto& space : spaces_) out.push_back(space.info);
  return out;
}

platform::Status ServiceState::add_sync_token(std::string_view space_id, std::string token) {
  if (token.empty()) return platform::fail("a sync token can't be empty");
  std::lock_guard lock(mutex_);
  HX_TRY(Space * space, require(space_id));
  if (std::ranges::find(space->sync_tokens, token) == space->sync_tokens.end()) {
    space->sync_tokens.push_back(std::move(token));
    persist(*space);
  }
  return {};
}

std::vector<std::string> ServiceState::sync_tokens(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  const Space* space = find(space_id);
  return space == nullptr ? std::vector<std::string>{} : space->sync_tokens;
}

UserAccount ServiceState::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void ServiceState::set_user(UserAccount user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
  persist_user();
}

http::AuthResult ServiceState::check_space_token(std::string_view space_id, const std::optional<std::string>& token) const {
  std::lock_guard lock(mutex_);
  const Space* space = find(space_id);
  if (space == nullptr) return http::AuthResult::kNoSuchTarget;
  if (!token) return http::AuthResult::kMissing;
  const bool known = std::ranges::any_of(space->sync_tokens, [&](const std::string& t) { return crypto::same_secret(t, *token); });
  return known ? http::AuthResult::kRight : http::AuthResult::kWrong;
}

http::AuthResult ServiceState::check_user_token(const std::optional<std::string>& token) const {
  std::lock_guard lock(mutex_);
  if (!token) return http::AuthResult::kMissing;
  return !user_.token.empty() && crypto::same_secret(user_.token, *token) ? http::AuthResult::kRight
                                                                           : http::AuthResult::kWrong;
}

// ---------------------------------------------------------------- server-side edits

platform::Result<std::string> ServiceState::put_file(std::string_view space_id, std::string path, std::string content) {
  if (path.empty()) return platform::fail("a file needs a path");
  if (!platform::unicode::is_valid_utf8(content)) return platform::fail("file content must be UTF-8 text");
  std::lock_guard lock(mutex_);
  HX_TRY(Space * space, require(space_id));
  return commit(*space, std::move(path), std::move(content), std::nullopt).version;
}

platform::Result<std::string> ServiceState::remove_file(std::string_view space_id, std::string_view path) {
  std::lock_guard lock(mutex_);
  HX_TRY(Space * space, require(space_id));
  const auto it = space->files.find(path);
  if (it == space->files.end() || it->second.deleted) return platform::fail(fmt::format("no file `{}` to delete", path));
  return commit(*space, std::string(path), std::nullopt, std::nullopt).version;
}

platform::Result<std::string> ServiceState::rename_file(std::string_view space_id, std::string_view from, std::string to) {
  if (to.empty() || to == from) return platform::fail("a rename needs a new, different path");
  std::lock_guard lock(mutex_);
  HX_TRY(Space * space, require(space_id));
  const auto it = space->files.find(from);
  if (it == space->files.end() || it->second.deleted) return platform::fail(fmt::format("no file `{}` to rename", from));
  std::string content = it->second.content;
  // The former path is gone, not deleted: it leaves the manifest and keeps no tombstone.
  space->files.erase(it);
  space->moved_to.insert_or_assign(std::string(from), to);
  return commit(*space, std::move(to), std::move(content), std::string(from)).version;
}

// ---------------------------------------------------------------- reads

platform::Result<std::vector<RemoteFile>> ServiceState::files(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  HX_TRY(const Space* space, require(space_id));
  std::vector<RemoteFile> out;
  for (const auto& [path, entry] : space->files) {
    if (!entry.deleted) out.push_back({path, entry.content, entry.version, entry.hash, false});
  }
  return out;
}

platform::Result<std::optional<RemoteFile>> ServiceState::file(std::string_view space_id, std::string_view path) const {
  std::lock_guard lock(mutex_);
  HX_TRY(const Space* space, require(space_id));
  const auto it = space->files.find(path);
  if (it == space->files.end()) return std::optional<RemoteFile>();
  return std::optional<RemoteFile>(RemoteFile{it->first, it->second.content, it->second.version, it->second.hash, it->second.deleted});
}

platform::Result<std::vector<ChangeRecord>> ServiceState::feed(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  HX_TRY(const Space* space, require(space_id));
  return space->feed;
}

platform::Result<std::uint64_t> ServiceState::head(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  HX_TRY(const Space* space, require(space_id));
  return space->head;
}

std::size_t ServiceState::upload_sessions() const {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

// ---------------------------------------------------------------- routes

Answer<Manifest> ServiceState::manifest(std::string_view space_id) const {
  std::lock_guard lock(mutex_);
  const Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  Manifest manifest;
  manifest.head = space->head;
  for (const auto& [path, entry] : space->files) {
    if (!entry.deleted) manifest.entries.push_back({path, entry.content, entry.version, entry.hash, false});
  }
  return manifest;
}

Answer<RemoteFile> ServiceState::content(std::string_view space_id, std::string_view path) const {
  std::lock_guard lock(mutex_);
  const Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  const auto it = space->files.find(path);
  if (it == space->files.end() || it->second.deleted) return std::unexpected(api_error(404, "not_found", "no such file"));
  return RemoteFile{it->first, it->second.content, it->second.version, it->second.hash, false};
}

Answer<ChangesPage> ServiceState::changes(std::string_view space_id, std::string_view cursor) const {
  const auto position = parse_decimal(cursor);
  if (!position) return std::unexpected(api_error(400, "invalid_cursor", "the cursor must be a decimal number"));
  std::lock_guard lock(mutex_);
  const Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  ChangesPage page;
  page.next_cursor = *position;
  auto it = std::ranges::upper_bound(space->feed, *position, {}, &ChangeRecord::seq);
  for (; it != space->feed.end() && page.rows.size() < options_.page_size; ++it) page.rows.push_back(*it);
  if (!page.rows.empty()) page.next_cursor = page.rows.back().seq;
  return page;
}

Answer<std::string> ServiceState::delete_with_base(std::string_view space_id, std::string_view path,
                                                   std::string_view base_version) {
  std::lock_guard lock(mutex_);
  Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  const auto it = space->files.find(path);
  if (it == space->files.end()) return std::unexpected(api_error(404, "not_found", "no such file"));
  // Deleting what is already deleted succeeds with the tombstone's version: two devices removing
  // the same file must not leave one of them retrying forever.
  if (it->second.deleted) return it->second.version;
  if (it->second.version != base_version) {
    return std::unexpected(conflict(*space, path, "base version is stale", std::nullopt));
  }
  return commit(*space, std::string(path), std::nullopt, std::nullopt).version;
}

Answer<PrepareOutcome> ServiceState::prepare_put(std::string_view space_id, PreparePut request) {
  if (request.path.empty()) return std::unexpected(api_error(400, "invalid_path", "the path is empty"));
  if (request.size > options_.max_upload_bytes) {
    return std::unexpected(api_error(413, "too_large", fmt::format("uploads are limited to {} bytes", options_.max_upload_bytes)));
  }
  std::lock_guard lock(mutex_);
  Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  const auto it = space->files.find(request.path);
  if (it != space->files.end() && !it->second.deleted && it->second.hash == request.hash) {
    PrepareOutcome outcome;
    outcome.existing_version = it->second.version;
    return outcome;
  }
  if (auto refusal = check_base(*space, request.path, request.base_version)) return std::unexpected(std::move(*refusal));

  UploadSession session;
  session.space_id = std::string(space_id);
  if (request.size > options_.chunk_threshold && options_.chunk_size > 0) {
    session.chunk_size = options_.chunk_size;
    session.chunk_count = static_cast<std::uint32_t>((request.size + options_.chunk_size - 1) / options_.chunk_size);
    session.chunks.resize(session.chunk_count);
  }
  session.path_touched_at = last_touched(*space, request.path);
  session.request = std::move(request);
  PrepareOutcome outcome;
  outcome.upload_token = crypto::random_token("up_", 16);
  outcome.chunk_count = session.chunk_count;
  outcome.chunk_size = session.chunk_size;
  uploads_.emplace(outcome.upload_token, std::move(session));
  return outcome;
}

Answer<std::uint64_t> ServiceState::upload_inline(std::string_view space_id, std::string_view token, std::string body) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(token);
  if (it == uploads_.end() || it->second.space_id != space_id) {
    return std::unexpected(api_error(404, "unknown_upload", "no such upload"));
  }
  if (it->second.chunk_count != 0) {
    return std::unexpected(api_error(400, "chunked_upload", "this upload must be sent in chunks"));
  }
  const std::uint64_t received = body.size();
  it->second.inline_body = std::move(body);
  return received;
}

Answer<std::uint64_t> ServiceState::upload_chunk(std::string_view space_id, std::string_view token, std::string_view index,
                                                 std::string body) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(token);
  if (it == uploads_.end() || it->second.space_id != space_id) {
    return std::unexpected(api_error(404, "unknown_upload", "no such upload"));
  }
  UploadSession& session = it->second;
  const auto i = parse_decimal(index);
  if (!i || *i >= session.chunk_count) {
    return std::unexpected(api_error(400, "invalid_chunk", fmt::format("chunk index must be below {}", session.chunk_count)));
  }
  const std::uint64_t start = *i * session.chunk_size;
  const std::uint64_t end = std::min(start + session.chunk_size, session.request.size);
  const std::uint64_t expected = start < end ? end - start : 0;
  if (body.size() != expected) {
    return std::unexpected(api_error(400, "chunk_size_mismatch",
                                     fmt::format("chunk {} must hold {} bytes, got {}", *i, expected, body.size())));
  }
  const std::uint64_t received = body.size();
  session.chunks[*i] = std::move(body);
  return received;
}

Answer<Committed> ServiceState::commit_put(std::string_view space_id, std::string_view token) {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(token);
  if (it == uploads_.end() || it->second.space_id != space_id) {
    return std::unexpected(api_error(404, "unknown_upload", "no such upload"));
  }
  UploadSession& session = it->second;
  std::string content;
  if (session.chunk_count == 0) {
    if (!session.inline_body) return std::unexpected(api_error(400, "incomplete_upload", "the content was not uploaded"));
    content = std::move(*session.inline_body);
  } else {
    for (std::size_t i = 0; i < session.chunks.size(); ++i) {
      if (!session.chunks[i]) {
        return std::unexpected(api_error(400, "incomplete_upload", fmt::format("chunk {} was not uploaded", i)));
      }
    }
    for (auto& chunk : session.chunks) content += *chunk;
  }
  // From here on the session is spent whatever the outcome: a client starts again with prepare-put.
  const UploadSession spent = std::move(session);
  uploads_.erase(it);
  if (content.size() != spent.request.size) {
    return std::unexpected(api_error(422, "size_mismatch", fmt::format("declared {} bytes, received {}", spent.request.size, content.size())));
  }
  if (crypto::sha256_hex(content) != spent.request.hash) {
    return std::unexpected(api_error(422, "hash_mismatch", "the content does not match the declared hash"));
  }
  if (!platform::unicode::is_valid_utf8(content)) {
    return std::unexpected(api_error(422, "not_text", "the content is not UTF-8 text"));
  }
  Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  // Another commit may have landed since prepare-put. Its base can still match when the path was
  // written and then removed or moved away meanwhile: committing then would bring back a file the
  // space no longer has there (a killed client's late commit, say), so any change counts.
  if (auto refusal = check_base(*space, spent.request.path, spent.request.base_version)) {
    return std::unexpected(std::move(*refusal));
  }
  if (last_touched(*space, spent.request.path) != spent.path_touched_at) {
    const std::string& path = spent.request.path;
    std::optional<std::string> renamed_to;
    if (space->moved_to.contains(path)) renamed_to = follow_moves(space->moved_to, path);
    return std::unexpected(conflict(*space, path, "the file changed on the server since prepare-put", renamed_to));
  }
  const ChangeRecord& row = commit(*space, spent.request.path, std::move(content), std::nullopt);
  return Committed{row.path, row.version};
}

Answer<SpaceInfo> ServiceState::create_space(std::string_view name) {
  if (platform::unicode::trim(name).empty()) return std::unexpected(api_error(400, "invalid_name", "the name is empty"));
  std::lock_guard lock(mutex_);
  Space space;
  space.info.id = crypto::random_token("sp-", 8);
  space.info.name = std::string(name);
  space.info.workspace_name = user_.workspace_name;
  space.info.created_at = platform::time::to_rfc3339(platform::time::now_utc());
  spaces_.push_back(std::move(space));
  persist(spaces_.back());
  return spaces_.back().info;
}

Answer<std::string> ServiceState::mint_sync_token(std::string_view space_id) {
  std::lock_guard lock(mutex_);
  Space* space = find(space_id);
  if (space == nullptr) return std::unexpected(api_error(404, "space_not_found", "no such space"));
  std::string token = crypto::random_token("hxs_", 24);
  space->sync_tokens.push_back(token);
  persist(*space);
  return token;
}

// ---------------------------------------------------------------- internals

ServiceState::Space* ServiceState::find(std::string_view space_id) {
  const auto it = std::ranges::find(spaces_, space_id, [](const Space& s) -> std::string_view { return s.info.id; });
  return it == spaces_.end() ? nullptr : &*it;
}

const ServiceState::Space* ServiceState::find(std::string_view space_id) const {
  return const_cast<ServiceState*>(this)->find(space_id);
}

platform::Result<ServiceState::Space*> ServiceState::require(std::string_view space_id) {
  Space* space = find(space_id);
  if (space == nullptr) return platform::fail(fmt::format("no space `{}`", space_id));
  return space;
}

platform::Result<const ServiceState::Space*> ServiceState::require(std::string_view space_id) const {
  const Space* space = find(space_id);
  if (space == nullptr) return platform::fail(fmt::format("no space `{}`", space_id));
  return space;
}

std::optional<ApiError> ServiceState::check_base(const Space& space, std::string_view path,
                                                 const std::optional<std::string>& base_version) const {
  const auto it = space.files.find(path);
  if (it != space.files.end() && !it->second.deleted) {
    if (base_version == it->second.version) return std::nullopt;
    return conflict(space, path, base_version ? "base version is stale" : "the file exists on the server", std::nullopt);
  }
  if (it != space.files.end()) {
    // A tombstone: re-creating the file is fine from nothing or from the delete itself.
    if (!base_version || *base_version == it->second.version) return std::nullopt;
    return conflict(space, path, "the file was deleted on the server", std::nullopt);
  }
  if (base_version && space.moved_to.contains(path)) {
    return conflict(space, path, "the file was renamed on the server", follow_moves(space.moved_to, std::string(path)));
  }
  return std::nullopt;
}

std::uint64_t ServiceState::last_touched(const Space& space, std::string_view path) {
  const auto it = space.last_touched.find(path);
  return it == space.last_touched.end() ? 0 : it->second;
}

ApiError ServiceState::conflict(const Space& space, std::string_view path, std::string_view message,
                                const std::optional<std::string>& renamed_to) const {
  // Describes the file where it is now: under its new name after a rename.
  const auto it = space.files.find(renamed_to ? std::string_view(*renamed_to) : path);
  const FileEntry* entry = it == space.files.end() ? nullptr : &it->second;
  const bool live = entry != nullptr && !entry->deleted;
  Json body = Json::object();
  body["message"] = std::string(message);
  body["path"] = std::string(path);
  body["currentVersion"] = entry != nullptr ? Json(entry->version) : Json(nullptr);
  body["server_hash"] = live ? Json(entry->hash) : Json(nullptr);
  body["server_size"] = live ? Json(entry->content.size()) : Json(nullptr);
  body["server_deleted"] = entry != nullptr && entry->deleted;
  body["server_content"] = live ? Json(entry->content) : Json(nullptr);
  body["renamed_to"] = optional_text(renamed_to);
  return {409, std::move(body)};
}

const ChangeRecord& ServiceState::commit(Space& space, std::string path, std::optional<std::string> content,
                                         std::optional<std::string> rename_from) {
  ChangeRecord row;
  row.seq = ++space.head;
  row.version = std::to_string(row.seq);
  row.path = path;
  row.deleted = !content.has_value();
  row.rename_from = std::move(rename_from);
  FileEntry& entry = space.files[path];
  entry.version = row.version;
  entry.deleted = row.deleted;
  entry.content = content.value_or("");
  entry.hash = row.deleted ? std::string() : crypto::sha256_hex(entry.content);
  row.content = std::move(content);
  space.moved_to.erase(path);
  space.last_touched.insert_or_assign(path, row.seq);
  if (row.rename_from) space.last_touched.insert_or_assign(*row.rename_from, row.seq);
  space.feed.push_back(std::move(row));
  const ChangeRecord& stored = space.feed.back();
  if (commit_listener_) commit_listener_(space.info.id, stored);
  persist(space);
  return stored;
}

void ServiceState::persist(const Space& space) const {
  if (space_sink_) space_sink_(space.info.id, export_space(space));
}

void ServiceState::persist_user() const {
  if (user_sink_) user_sink_(export_user());
}

Json ServiceState::export_space(const Space& space) const {
  Json out = Json::object();
  out["id"] = space.info.id;
  out["name"] = space.info.name;
  out["description"] = optional_text(space.info.description);
  out["workspace_name"] = space.info.workspace_name;
  out["created_at"] = space.info.created_at;
  out["sync_tokens"] = space.sync_tokens;
  out["head"] = space.head;
  Json files = Json::array();
  for (const auto& [path, entry] : space.files) {
    files.push_back(Json{{"path", path}, {"content", entry.content}, {"version", entry.version}, {"deleted", entry.deleted}});
  }
  out["files"] = std::move(files);
  Json moved = Json::array();
  for (const auto& [from, to] : space.moved_to) moved.push_back(Json{{"from", from}, {"to", to}});
  out["moved"] = std::move(moved);
  Json feed = Json::array();
  for (const auto& row : space.feed) {
    feed.push_back(Json{{"seq", row.seq},
                        {"path", row.path},
                        {"content", optional_text(row.content)},
                        {"version", row.version},
                        {"deleted", row.deleted},
                        {"rename_from", optional_text(row.rename_from)}});
  }
  out["feed"] = std::move(feed);
  return out;
}

Json ServiceState::export_user() const {
  return Json{{"user_id", user_.user_id}, {"email", user_.email}, {"token", user_.token}, {"workspace_name", user_.workspace_name}};
}

platform::Status ServiceState::import_space(const Json& snapshot) {
  HX_TRY(const auto reader, json::ObjectReader::of(snapshot));
  Space space;
  HX_TRY(space.info.id, reader.required<std::string>("id"));
  HX_TRY(space.info.name, reader.required<std::string>("name"));
  HX_TRY(space.info.description, reader.optional<std::string>("description"));
  HX_TRY(space.info.workspace_name, reader.required<std::string>("workspace_name"));
  HX_TRY(space.info.created_at, reader.required<std::string>("created_at"));
  HX_TRY(space.sync_tokens, reader.required<std::vector<std::string>>("sync_tokens"));
  HX_TRY(space.head, reader.required<std::uint64_t>("head"));
  HX_TRY(const Json files, reader.required<Json>("files"));
  HX_TRY(const Json moved, reader.required<Json>("moved"));
  HX_TRY(const Json feed, reader.required<Json>("feed"));
  if (!files.is_array() || !moved.is_array() || !feed.is_array()) return platform::fail("files, moved and feed must be lists");
  for (const auto& item : files) {
    HX_TRY(const auto file, json::ObjectReader::of(item));
    HX_TRY(std::string path, file.required<std::string>("path"));
    FileEntry entry;
    HX_TRY(entry.content, file.required<std::string>("content"));
    HX_TRY(entry.version, file.required<std::string>("version"));
    HX_TRY(entry.deleted, file.required<bool>("deleted"));
    if (!entry.deleted) entry.hash = crypto::sha256_hex(entry.content);
    space.files.insert_or_assign(std::move(path), std::move(entry));
  }
  for (const auto& item : moved) {
    HX_TRY(const auto hop, json::ObjectReader::of(item));
    HX_TRY(std::string from, hop.required<std::string>("from"));
    HX_TRY(std::string to, hop.required<std::string>("to"));
    space.moved_to.insert_or_assign(std::move(from), std::move(to));
  }
  for (const auto& item : feed) {
    HX_TRY(const auto row_reader, json::ObjectReader::of(item));
    ChangeRecord row;
    HX_TRY(row.seq, row_reader.required<std::uint64_t>("seq"));
    HX_TRY(row.path, row_reader.required<std::string>("path"));
    HX_TRY(row.content, row_reader.optional<std::string>("content"));
    HX_TRY(row.version, row_reader.required<std::string>("version"));
    HX_TRY(row.deleted, row_reader.required<bool>("deleted"));
    HX_TRY(row.rename_from, row_reader.optional<std::string>("rename_from"));
    if (!space.feed.empty() && row.seq <= space.feed.back().seq) return platform::fail("feed rows out of order");
    if (row.seq > space.head) return platform::fail("a feed row is newer than the space's head");
    space.feed.push_back(std::move(row));
  }
  std::lock_guard lock(mutex_);
  if (find(space.info.id) != nullptr) return platform::fail(fmt::format("space `{}` exists already", space.info.id));
  spaces_.push_back(std::move(space));
  return {};
}

platform::Status ServiceState::import_user(const Json& snapshot) {
  HX_TRY(const auto reader, json::ObjectReader::of(snapshot));
  UserAccount user;
  HX_TRY(user.user_id, reader.required<std::string>("user_id"));
  HX_TRY(user.email, reader.required<std::string>("email"));
  HX_TRY(user.token, reader.required<std::string>("token"));
  HX_TRY(user.workspace_name, reader.required<std::string>("workspace_name"));
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
  return {};
}

}  // namespace fake_service
