// The upload protocol: prepare-put, the content in one request or in chunks, commit-put.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sync_core/api.hpp"
#include "sync_core/hash.hpp"

namespace sync_core::api {

namespace {

using platform::context;
using platform::fail;
using platform::http::Request;

constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// What prepare-put decided: either the server already holds the content, or an upload session.
struct Prepared {
  std::optional<std::string> existing_version;
  std::string upload_token;
  std::uint32_t chunk_count = 0;
  std::uint32_t chunk_size = 0;
};

struct Hooks {
  ProgressCallback on_progress;
  CancelledCallback is_cancelled;
};

Hooks complete_hooks(ProgressCallback on_progress, CancelledCallback is_cancelled) {
  if (!on_progress) on_progress = [](std::uint64_t, std::uint64_t) {};
  if (!is_cancelled) is_cancelled = [] { return false; };
  return Hooks{std::move(on_progress), std::move(is_cancelled)};
}

Error cancelled_error() { return Error::with_cause(UploadCancelled{}, std::string(kCancelledByUser)); }

// How every request of one upload is sent.
struct Sending {
  RouteOptions route;
  // Any step may be answered 409 with the server's text of the file: its answers are read as a
  // download of that file would be.
  std::uint64_t answer_limit = kSmallReplyLimit;
};

Sending sending_for(const SyncConfig& config, RouteOptions route) {
  return Sending{route, content_reply_limit(config.max_file_size_bytes)};
}

// prepare-put and commit-put carry a small record each way: a slow one is a fault, so the whole
// exchange is bounded.
Request json_post(std::string url, std::string body, const Sending& sending) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.timeout = sending.route.timeout;
  request.low_speed = detail::stall_limit(sending.route);
  request.max_response_bytes = sending.answer_limit;
  return request;
}

// The content or a chunk of it may take long on a slow link: only a transfer that stalls ends.
Request text_put(std::string url, const Sending& sending) {
  Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", std::string(kTextContentType)});
  request.low_speed = detail::stall_limit(sending.route);
  request.max_response_bytes = sending.answer_limit;
  return request;
}

struct ChunkSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The byte range of chunk `index`. The client never moves a boundary: the server cut the content
// into fixed-size chunks and reassembles them by index. A chunk is bytes, not text: a boundary
// that falls inside a multi-byte character splits it between two chunks, and the service checks
// the reassembled whole (the engine checked it as UTF-8 before the upload began).
Result<ChunkSpan> chunk_span(std::uint64_t size, std::uint32_t index, std::uint32_t chunk_size) {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * chunk_size;
  if (start > size) return fail(fmt::format("chunk index {} ultrapassa size do conteudo ({} bytes)", index, size));
  return ChunkSpan{start, std::min(start + chunk_size, size)};
}

Async<Status> put_text(platform::http::Client& client, std::string url, std::string token, std::string body,
                       std::string send_context, Sending options) {
  Request request = text_put(std::move(url), options);
  request.body = std::move(body);
  auto exchanging = detail::exchange(client, std::move(request), std::move(token), std::move(send_context));
  HX_CO_TRY(const std::string accepted, co_await std::move(exchanging));
  co_return Status{};
}

Async<Result<Prepared>> prepare_put(platform::http::Client& client, std::string files_url, std::string token,
                                    PreparePutBody body, Sending options) {
  Request request = json_post(fmt::format("{}/prepare-put", files_url), to_json_text(body), options);
  auto exchanging = detail::exchange(client, std::move(request), std::move(token), "prepare-put send");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  HX_CO_TRY(PreparePutResponse answer, context(read_prepare_put_response(text), "parse prepare-put"));
  if (answer.status == "already_exists") {
    if (!answer.new_version) co_return fail("already_exists sem new_version");
    co_return Prepared{std::move(answer.new_version), {}, 0, 0};
  }
  if (answer.status != "upload_required") co_return fail(fmt::format("prepare-put resposta inesperada: {}", text));
  if (!answer.upload_token) co_return fail("upload_required sem upload_token");
  co_return Prepared{std::nullopt, std::move(*answer.upload_token), answer.chunk_count, answer.chunk_size};
}

// The chunk loop of both forms; `hooks` is set for the streaming form only.
Async<Status> upload_chunks(platform::http::Client& client, std::string files_url, std::string token,
                            std::string upload_token, std::shared_ptr<const std::string> content,
                            std::uint32_t chunk_count, std::uint32_t chunk_size, std::optional<Hooks> hooks,
                            Sending options) {
  const std::uint64_t size = content->size();
  if (hooks) hooks->on_progress(0, size);
  const std::string chunks_url = fmt::format("{}/uploads/{}/chunks", files_url, percent_encode(upload_token));
  for (std::uint32_t index = 0; index < chunk_count; ++index) {
    if (hooks && hooks->is_cancelled()) co_return fail(cancelled_error());
    HX_CO_TRY(const ChunkSpan span, chunk_span(size, index, chunk_size));
    auto putting = put_text(client, fmt::format("{}/{}", chunks_url, index), token,
                            content->substr(span.start, span.end - span.start),
                            fmt::format("upload PUT chunk {}", index), options);
    HX_CO_TRY_VOID(co_await std::move(putting));
    if (hooks) hooks->on_progress(span.end, size);
  }
  if (hooks) hooks->on_progress(size, size);
  co_return Status{};
}

// The body of a streamed one-request upload. The HTTP client pulls it on its own thread, never
// twice at once; the piece size is ours, whatever the client asks for at a time, so that progress
// and cancellation fall on the same offsets on every client.
class PieceStream {
 public:
  PieceStream(std::shared_ptr<const std::string> content, Hooks hooks)
      : content_(std::move(content)), hooks_(std::move(hooks)) {}

  Result<std::string> read(std::size_t max_bytes) {
    const std::uint64_t size = content_->size();
    if (!polled_.exchange(true)) hooks_.on_progress(0, size);
    if (handed_ == taken_) {
      if (taken_ == size) return std::string();
      if (hooks_.is_cancelled()) return fail(cancelled_error());
      taken_ = std::min<std::uint64_t>(taken_ + kStreamPieceBytes, size);
      hooks_.on_progress(taken_, size);
    }
    const std::uint64_t length = std::min<std::uint64_t>(max_bytes, taken_ - handed_);
    std::string piece = content_->substr(handed_, length);
    handed_ += length;
    return piece;
  }

  // Read from the awaiting coroutine once the exchange is over.
  bool polled() const { return polled_.load(); }

 private:
  const std::shared_ptr<const std::string> content_;
  const Hooks hooks_;
  std::uint64_t taken_ = 0;   // end of the last piece reported
  std::uint64_t handed_ = 0;  // bytes given to the client
  std::atomic<bool> polled_{false};
};

Async<Status> upload_streamed(platform::http::Client& client, std::string files_url, std::string token,
                              std::string upload_token, std::shared_ptr<const std::string> content, Hooks hooks,
                              Sending options) {
  const std::uint64_t size = content->size();
  auto stream = std::make_shared<PieceStream>(content, hooks);
  Request request = text_put(fmt::format("{}/uploads/{}", files_url, percent_encode(upload_token)), options);
  request.body_stream = platform::http::BodyStream{
      size, [stream](std::size_t max_bytes) { return stream->read(max_bytes); }};
  auto exchanging = detail::exchange(client, std::move(request), std::move(token), "upload PUT (inline streaming)");
  HX_CO_TRY(const std::string accepted, co_await std::move(exchanging));
  // A client may send an empty body without ever pulling it; the first report is still due.
  if (!stream->polled()) hooks.on_progress(0, size);
  hooks.on_progress(size, size);
  co_return Status{};
}

Async<Status> upload_any(platform::http::Client& client, std::string files_url, std::string token,
                         std::string upload_token, std::shared_ptr<const std::string> content,
                         std::uint32_t chunk_count, std::uint32_t chunk_size, std::optional<Hooks> hooks,
                         Sending options) {
  if (chunk_count == 0) {
    if (hooks) {
      auto streaming = upload_streamed(client, std::move(files_url), std::move(token), std::move(upload_token),
                                       std::move(content), std::move(*hooks), options);
      co_return co_await std::move(streaming);
    }
    auto putting = put_text(client, fmt::format("{}/uploads/{}", files_url, percent_encode(upload_token)),
                            std::move(token), *content, "upload PUT (inline)", options);
    co_return co_await std::move(putting);
  }
  if (chunk_size == 0) {
    co_return fail(fmt::format("prepare-put devolveu chunk_count={} mas chunk_size=0", chunk_count));
  }
  auto chunking = upload_chunks(client, std::move(files_url), std::move(token), std::move(upload_token),
                                std::move(content), chunk_count, chunk_size, std::move(hooks), options);
  co_return co_await std::move(chunking);
}

Async<Result<UpsertResult>> commit_put(platform::http::Client& client, std::string files_url, std::string token,
                                       std::string upload_token, Sending options) {
  Request request = json_post(fmt::format("{}/commit-put", files_url),
                              to_json_text(CommitPutBody{std::move(upload_token)}), options);
  auto exchanging = detail::exchange(client, std::move(request), std::move(token), "commit-put");
  HX_CO_TRY(const std::string text, co_await std::move(exchanging));
  co_return context(read_upsert_result(text), "parse commit-put");
}

// A commit-put answered 404: the upload token is unknown to the service. The usual cause is a
// commit the service already made, sent again by the HTTP client because the kept-alive connection
// it went out on proved dead before any answer byte arrived; the replay finds the token spent.
bool is_spent_upload_token(const Error& error) {
  const auto* http = error.root_as<HttpError>();
  return http != nullptr && http->status == 404;
}

// Whether the service now holds exactly the uploaded text at `path`; its version when it does.
// Equal bytes are all a successful commit would have left there, so the upload is done.
Async<std::optional<UpsertResult>> confirm_committed(platform::http::Client& client, SyncConfig config,
                                                     std::string token, std::string path, std::string uploaded_hash,
                                                     Sending options) {
  auto reading = get_file_content(client, std::move(config), std::move(token), path, options.route);
  Result<FileContent> current = co_await std::move(reading);
  if (!current || hash::hash_content(current->content) != uploaded_hash) co_return std::nullopt;
  co_return UpsertResult{std::move(path), std::move(current->version)};
}

Async<Result<UpsertResult>> upsert(platform::http::Client& client, SyncConfig config, std::string token,
                                   std::string path, std::string content, std::optional<std::string> base_version,
                                   std::optional<Hooks> hooks, Sending options) {
  const std::string files_url = space_files_url(config);
  const auto shared_content = std::make_shared<const std::string>(std::move(content));
  const std::uint64_t size = shared_content->size();
  const std::string body_hash = hash::hash_content(*shared_content);
  PreparePutBody body{path, body_hash, size, std::move(base_version)};
  auto preparing = prepare_put(client, files_url, token, std::move(body), options);
  HX_CO_TRY(Prepared prepared, co_await std::move(preparing));
  if (prepared.existing_version) {
    if (hooks) hooks->on_progress(size, size);
    co_return UpsertResult{std::move(path), std::move(*prepared.existing_version)};
  }
  auto uploading = upload_any(client, files_url, token, prepared.upload_token, shared_content, prepared.chunk_count,
                              prepared.chunk_size, std::move(hooks), options);
  HX_CO_TRY_VOID(co_await std::move(uploading));
  auto committing = commit_put(client, files_url, token, std::move(prepared.upload_token), options);
  Result<UpsertResult> committed = co_await std::move(committing);
  if (committed || !is_spent_upload_token(committed.error())) co_return committed;
  auto confirming = confirm_committed(client, std::move(config), std::move(token), std::move(path), body_hash,
                                      options);
  std::optional<UpsertResult> confirmed = co_await std::move(confirming);
  if (confirmed) co_return std::move(*confirmed);
  co_return committed;
}

}  // namespace

Async<Result<UpsertResult>> upsert_file(platform::http::Client& client, SyncConfig config, std::string token,
                                        std::string path, std::string content,
                                        std::optional<std::string> base_version, RouteOptions options) {
  const Sending sending = sending_for(config, options);
  auto upserting = upsert(client, std::move(config), std::move(token), std::move(path), std::move(content),
                          std::move(base_version), std::nullopt, sending);
  co_return co_await std::move(upserting);
}

Async<Result<UpsertResult>> upsert_file_chunked(platform::http::Client& client, SyncConfig config, std::string token,
                                                std::string path, std::string content,
                                                std::optional<std::string> base_version,
                                                ProgressCallback on_progress, CancelledCallback is_cancelled,
                                                RouteOptions options) {
  const Sending sending = sending_for(config, options);
  auto upserting = upsert(client, std::move(config), std::move(token), std::move(path), std::move(content),
                          std::move(base_version), complete_hooks(std::move(on_progress), std::move(is_cancelled)),
                          sending);
  co_return co_await std::move(upserting);
}

Async<Status> upload_body_inline_or_chunked(platform::http::Client& client, SyncConfig config, std::string token,
                                            std::string upload_token, std::string content,
                                            std::uint32_t chunk_count, std::uint32_t chunk_size,
                                            RouteOptions options) {
  auto uploading = upload_any(client, space_files_url(config), std::move(token), std::move(upload_token),
                              std::make_shared<const std::string>(std::move(content)), chunk_count, chunk_size,
                              std::nullopt, sending_for(config, options));
  co_return co_await std::move(uploading);
}

}  // namespace sync_core::api
