#pragma once
// The client of the sync service's space routes: addresses, the check every answer goes through,
// the error classes the engine decides retries, merges and sign-outs from, the read and delete
// routes, and the upload protocol.
//
// Nothing here keeps state, retries, waits or logs. Every route adds one context message to its own
// failures; an answer outside 2xx fails with an HttpError root cause and no context at all, so
// "{}" of such an error is "HTTP <status>: <body>".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "sync_core/api_types.hpp"
#include "sync_core/config.hpp"

namespace sync_core::api {

using platform::Error;
using platform::Result;
using platform::Status;
using platform::runtime::Async;
using config::SyncConfig;

// ---------------------------------------------------------------------------------------------
// Errors

// An answer whose status is outside 200..299. Travels as the root cause of the error value.
struct HttpError {
  std::uint16_t status = 0;
  std::string body;  // as ok_text read it
  std::optional<std::uint64_t> retry_after_ms;

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// "HTTP {status}: {body}", the error's own text.
std::string to_string(const HttpError& error);
// Every field by name, for diagnostics: HttpError { status: 409, body: "...", retry_after_ms: none }.
std::string debug_string(const HttpError& error);
// The error value whose root cause is `error`.
Error make_http_error(HttpError error);

// Root cause of an upload stopped because the caller's is_cancelled() said so.
struct UploadCancelled {};
inline constexpr std::string_view kCancelledByUser = "cancelled by user";

// ---------------------------------------------------------------------------------------------
// Addresses

// RFC 3986 unreserved characters stay; every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// "{api base}/device/spaces/{encoded space id}"
std::string space_url(const SyncConfig& config);
// space_url + "/files"
std::string space_files_url(const SyncConfig& config);
// space_url + "/events", with "?since={encoded anchor}" unless the trimmed anchor is empty or "0".
std::string sse_url_with_since(const SyncConfig& config, std::string_view since);

// ---------------------------------------------------------------------------------------------
// Answers and error classes

// The body as lossy UTF-8 for a 2xx answer; otherwise an HttpError (status, body, Retry-After).
// A body that failed to arrive in full reads as empty text.
Result<std::string> ok_text(platform::http::Response response);
// The delay of the first Retry-After header, given as a whole number of seconds.
std::optional<std::uint64_t> parse_retry_after_ms(const std::vector<platform::http::Header>& headers);

// These look at the root cause, so context added above an HttpError doesn't hide it.
std::optional<std::uint64_t> retry_after_ms(const Error& error);
bool is_conflict(const Error& error);                // 409
bool is_auth_error(const Error& error);              // 401, 403
bool is_terminal_client_error(const Error& error);   // 400, 404, 410, 413, 422
bool is_transient(const Error& error);               // 408, 429, 5xx, and every error without a status
                                                     // but an answer too large (it stays so)
// An answer longer than its route takes, or a file text above the space's maximum size.
bool is_too_large(const Error& error);
// What a person reads of a failed request, in Portuguese, under the app's own text: who failed
// and why ("o serviço não respondeu: ligação recusada", "o serviço recusou o token (401): <the
// service's own message>"), never a raw body, a route's name or the HTTP client's English.
std::string user_message(const Error& error);

// The body of a 409 answer, when it is a readable ConflictInfo.
std::optional<ConflictInfo> parse_conflict_info(const Error& error);

// ---------------------------------------------------------------------------------------------
// Records: strict readers of the answers, compact writers of the request bodies. A reader's errors
// name the record as "struct <Name>".

Result<ManifestResponse> read_manifest_response(std::string_view text);
// Drops the inline texts kInlineTextLimit and kPageTextBudget say, as fetch_changes does.
Result<ChangesResponse> read_changes_response(std::string_view text);
Result<FileContent> read_file_content(std::string_view text);
Result<DeleteResult> read_delete_result(std::string_view text);
Result<PreparePutResponse> read_prepare_put_response(std::string_view text);
Result<UpsertResult> read_upsert_result(std::string_view text);
Result<ConflictInfo> read_conflict_info(std::string_view text);

std::string to_json_text(const DeleteBody& body);
std::string to_json_text(const PreparePutBody& body);
std::string to_json_text(const CommitPutBody& body);

// ---------------------------------------------------------------------------------------------
// Routes. Each takes the shared HTTP client, the space settings and the space sync token.

struct RouteOptions {
  // The whole exchange of a request that carries only a small record each way: prepare-put,
  // commit-put and delete.
  std::chrono::milliseconds timeout{30000};
  // Every request ends once the connection has moved less than a byte a second, either way, for
  // this long (before the answer's head too). A request that moves a file's text or a listing (a
  // content download, the manifest, a feed page, the upload of a text or of a chunk) has no other
  // limit: on a slow link such a body takes as long as it takes, and only a stalled one fails.
  // The connection itself is bounded by the client's connect time-out.
  std::chrono::seconds stall_window{30};
  // Where a feed page too large to keep in memory is spooled (kFeedPageInMemory); the system's
  // temporary folder when empty. The engine names its own data folder.
  std::filesystem::path spool_dir{};
};

// How much of an answer each route reads before it gives up, so that no answer of the service can
// take more memory than these (each answer is held as text and again as its record). The client
// stops reading at the limit, whatever the answer declares.
//
// A file's content comes as JSON, whose escapes (quote, backslash, newline, tab: two bytes each)
// at most double a text: twice the space's maximum file size and 64 KiB for the rest of the
// record. A text that needs more than that escaping is one the service could only send with mostly
// six-byte escapes, and it fails as too large rather than with more memory spent.
std::uint64_t content_reply_limit(std::uint64_t max_file_size_bytes);
// One page of the changes feed may carry texts inline, several at the maximum when several large
// files changed together. A large page is read into a file and its rows are taken from there
// one at a time, so this bounds the disk it takes, not memory: room for 16 texts at the maximum,
// with 16 MiB for the rest of its rows (500 rows of 4 KiB paths are 2 MiB).
std::uint64_t changes_reply_limit(std::uint64_t max_file_size_bytes);
// What a page's rows keep of their inline texts: a text above kInlineTextLimit bytes, or one that
// would take the texts the page kept past kPageTextBudget, is dropped, and its row reads as one the
// service sent without its text (the engine then fetches it through the content route). So a page
// holds at most the budget in texts, and one more text while that one is being read.
inline constexpr std::uint64_t kInlineTextLimit = 1ull << 20;
inline constexpr std::uint64_t kPageTextBudget = 16ull << 20;
// A feed page up to this size is read in memory; a larger one goes through a file.
inline constexpr std::size_t kFeedPageInMemory = 1u << 20;
// The manifest lists every file of the space in one answer, about 130 bytes each: 128 MiB is a
// million files, far above what a folder synced through a watcher holds.
inline constexpr std::uint64_t kManifestReplyLimit = 128ull << 20;
// Every other answer is a small record (a version, a token, a list of the user's spaces, an
// error's body): 4 MiB is thousands of times what any of them needs. The answers of the upload
// steps and of a delete are the exception: their 409 carries the server's text of the file, so
// they are read with content_reply_limit.
inline constexpr std::uint64_t kSmallReplyLimit = 4ull << 20;

// "Authorization: Bearer <token>", marked sensitive. A token with a control character is refused
// here, with a text that never shows it, rather than reaching a header.
Result<platform::http::Header> bearer_header(std::string_view token);

Async<Result<ManifestResponse>> fetch_space_manifest(platform::http::Client& client, SyncConfig config,
                                                     std::string token, RouteOptions options = {});
Async<Result<FileContent>> get_file_content(platform::http::Client& client, SyncConfig config, std::string token,
                                            std::string path, RouteOptions options = {});
// One page of the feed after `cursor` ("0" from the start), a large one read through a file in
// options.spool_dir so that memory is bounded by one row's text, not by the page; a row's inline text past kInlineTextLimit
// or kPageTextBudget is left out, as if the service had sent the row without it.
Async<Result<ChangesResponse>> fetch_changes(platform::http::Client& client, SyncConfig config, std::string token,
                                             std::string cursor, RouteOptions options = {});
Async<Result<DeleteResult>> delete_file(platform::http::Client& client, SyncConfig config, std::string token,
                                        std::string path, std::string base_version, RouteOptions options = {});

// ---------------------------------------------------------------------------------------------
// Upload protocol: prepare-put, then the content in one request or in chunks, then commit-put.
// The requests of one upload run strictly one after another.

// Called with (bytes uploaded so far, total bytes). Both callables may run on the HTTP client's
// thread while it sends a streamed body, so they must be thread-safe and quick.
using ProgressCallback = std::function<void(std::uint64_t uploaded, std::uint64_t total)>;
using CancelledCallback = std::function<bool()>;

// The size at which a streamed one-request body is cut into pieces, each reported and each
// preceded by a look at is_cancelled().
inline constexpr std::size_t kStreamPieceBytes = 65536;

Async<Result<UpsertResult>> upsert_file(platform::http::Client& client, SyncConfig config, std::string token,
                                        std::string path, std::string content,
                                        std::optional<std::string> base_version, RouteOptions options = {});

// The upload step of upsert_file, after an "upload_required" prepare-put answer.
Async<Status> upload_body_inline_or_chunked(platform::http::Client& client, SyncConfig config, std::string token,
                                            std::string upload_token, std::string content,
                                            std::uint32_t chunk_count, std::uint32_t chunk_size,
                                            RouteOptions options = {});

// As upsert_file, with progress reports and cancellation. Reports, in order: "already_exists"
// gives (size, size) only; a one-request upload (0, size), the end of each piece as it is handed
// to the client, then (size, size) once the server accepted it; a chunked upload (0, size), the
// end of each accepted chunk, then (size, size). A cancellation fails the one-request upload
// with "upload PUT (inline streaming)" above "cancelled by user", and a chunked upload with
// "cancelled by user" alone; both have an UploadCancelled root cause.
Async<Result<UpsertResult>> upsert_file_chunked(platform::http::Client& client, SyncConfig config, std::string token,
                                                std::string path, std::string content,
                                                std::optional<std::string> base_version,
                                                ProgressCallback on_progress, CancelledCallback is_cancelled,
                                                RouteOptions options = {});

// ---------------------------------------------------------------------------------------------
// Shared by the space and user routes.

namespace detail {

// The low-speed limit every space request is sent with (RouteOptions::stall_window).
platform::http::LowSpeedLimit stall_limit(const RouteOptions& options);

// Sends `request` with the bearer header and passes the answer through ok_text. A failure before
// a response (the token refused included) gets `send_context` above it; an HttpError none. A 2xx
// answer longer than the request's max_response_bytes (kSmallReplyLimit when it sets none) fails
// as too large, with `send_context` above it; any other answer keeps its status as an HttpError
// whatever its length, its body cut at the limit.
Async<Result<std::string>> exchange(platform::http::Client& client, platform::http::Request request,
                                    std::string token, std::string send_context);

template <class T>
using FieldsReader = Result<T> (*)(const platform::json::ObjectReader& fields);

// Reads `value` as the record `name`; its errors are headed "struct <name>".
template <class T>
Result<T> read_record(const platform::json::Json& value, std::string_view name, FieldsReader<T> read) {
  auto fields = platform::json::ObjectReader::of(value);
  if (!fields) {
    return platform::fail(fmt::format("invalid type: expected struct {}, found {}", name,
                                      platform::json::detail::describe(value)));
  }
  return platform::context_with(read(*fields), [name] { return fmt::format("struct {}", name); });
}

// The whole text as one JSON value holding the record `name` (only white space may follow it).
template <class T>
Result<T> read_record_text(std::string_view text, std::string_view name, FieldsReader<T> read) {
  HX_TRY(const platform::json::Json value, platform::json::parse(text));
  return read_record(value, name, read);
}

// One row of the changes feed.
Result<ChangeRow> read_change_row(const platform::json::Json& value);

// The required list under `key`, each item read as the record `name`.
template <class T>
Result<std::vector<T>> read_record_list(const platform::json::ObjectReader& fields, std::string_view key,
                                        std::string_view name, FieldsReader<T> read) {
  const auto& object = fields.raw();
  const auto found = object.find(key);
  if (found == object.end()) return platform::fail(fmt::format("missing field `{}`", key));
  const platform::json::Json& list = *found;
  if (!list.is_array()) {
    return platform::fail(fmt::format("invalid type for `{}`: expected a list, found {}", key,
                                      platform::json::detail::describe(list)));
  }
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto item = read_record(list[i], name, read);
    if (!item) return platform::fail(std::move(item.error()).add_context(fmt::format("{}[{}]", key, i)));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace detail

}  // namespace sync_core::api
