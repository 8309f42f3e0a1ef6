// The HTTP client's thread and transfers.
//
// One thread for the whole process owns a curl multi handle and every easy handle added to it, for
// all the Clients alive. Other threads talk to it only through its command queue (add, remove,
// resume, drop a client's transfers), each followed by curl_multi_wakeup. What a transfer produces reaches its awaiting coroutine through a sink: a small
// mutex-guarded object shared by the HTTP thread and the waiter's cancellation handler, in which
// whichever side takes the pending handler first completes it.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "platform/http.hpp"
#include "platform/log.hpp"

namespace platform::http {
namespace detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Kind = TransportError::Kind;

// A request body is pulled from its source in pieces of this size at most.
constexpr std::size_t kPieceSize = 64 * 1024;
// Streamed response bytes waiting for their consumer before curl is asked to pause the transfer,
// and the level below which it is resumed.
constexpr std::size_t kQueueLimit = 256 * 1024;
constexpr std::size_t kResumeBelow = kQueueLimit / 2;
// curl_multi_poll also returns on curl's own timers and on every wake-up; this only bounds an
// idle wait.
constexpr int kIdlePollMs = 60 * 1000;

Error transport_failure(Kind kind, std::string text) {
  return Error::with_cause(TransportError{kind}, std::move(text));
}

Error shutting_down() { return transport_failure(Kind::kCancelled, "the HTTP client is shutting down"); }

// The placeholder a cancelled await is completed with; use_awaitable throws operation_aborted
// instead of returning it.
template <class T>
Result<T> aborted() {
  return fail(transport_failure(Kind::kCancelled, "the request was cancelled"));
}

runtime::Executor fallback_executor() { return runtime::Executor(asio::system_executor()); }

// ---- curl resources ------------------------------------------------------------------------

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

Status append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return fail(transport_failure(Kind::kOther, "out of memory building the request headers"));
  (void)list.release();
  list.reset(head);
  return {};
}

Status global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) {
    return fail(
        transport_failure(Kind::kOther, fmt::format("curl could not be initialised: {}", curl_easy_strerror(code))));
  }
  return {};
}

Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Kind::kTls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_SEND_FAIL_REWIND:
      return Kind::kProtocol;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Kind::kInvalidRequest;
    default:
      return Kind::kOther;
  }
}

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::kConnect: return "could not connect";
    case Kind::kTimeout: return "timed out";
    case Kind::kTls: return "the TLS connection failed";
    case Kind::kProtocol: return "the connection failed";
    case Kind::kInvalidRequest: return "the request was refused";
    default: return "the transfer failed";
  }
}

template <class T>
Status set_option(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) {
    return fail(transport_failure(Kind::kOther, fmt::format("could not set curl option {}: {}", static_cast<int>(option),
                                                           curl_easy_strerror(code))));
  }
  return {};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 204 No Content" -> 204; 0 when the line is not a status line.
std::uint16_t parse_status(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const auto code = line.substr(space + 1, 3);
  std::uint16_t status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (error != std::errc() || end != code.data() + code.size() || status < 100 || status > 999) return 0;
  return status;
}

// The Content-Length of a response head, when it has a readable one.
std::optional<std::uint64_t> find_content_length(const std::vector<Header>& headers) {
  for (const auto& header : headers) {
    if (!equals_ignoring_case(header.name, "Content-Length")) continue;
    const std::string_view value = trim(header.value);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

}  // namespace

// ---- sinks ---------------------------------------------------------------------------------

struct Head {
  std::uint16_t status = 0;
  std::vector<Header> headers;
};

// Where a transfer's results go. on_head and on_body run on the HTTP thread inside curl's
// callbacks; on_end runs once, on the HTTP thread or (for a transfer that never started) on the
// thread that tried to start it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_head(const Head& head) = 0;
  // curl's write callback contract: the bytes taken (all of them), 0 to fail, or CURL_WRITEFUNC_PAUSE.
  virtual std::size_t on_body(const char* data, std::size_t size) = 0;
  // `failure`: why the transfer ended early, nullopt when the response is complete. Before the head
  // arrived there always is one.
  virtual void on_end(Head head, bool head_arrived, std::optional<Error> failure) = 0;
};

namespace {

using SendSignature = void(error_code, Result<Response>);
using SendWaiter = runtime::detail::PendingHandler<SendSignature>;

class SendSink final : public Sink {
 public:
  explicit SendSink(SendWaiter waiter) : waiter_(std::in_place, std::move(waiter)) {}

  void on_head(const Head&) override {}

  std::size_t on_body(const char* data, std::size_t size) override {
    body_.append(data, size);
    return size;
  }

  void on_end(Head head, bool head_arrived, std::optional<Error> failure) override {
    auto waiter = take();
    if (!waiter) return;
    if (!head_arrived) {
      std::move(*waiter).complete({}, Result<Response>(fail(std::move(*failure))));
      return;
    }
    Response response{head.status, std::move(head.headers), std::move(body_), std::move(failure)};
    std::move(*waiter).complete({}, Result<Response>(std::move(response)));
  }

  // From the waiter's cancellation slot: whether the await was still pending (and is now aborted).
  bool cancel() {
    auto waiter = take();
    if (!waiter) return false;
    std::move(*waiter).complete(asio::error::operation_aborted, aborted<Response>());
    return true;
  }

 private:
  std::optional<SendWaiter> take() {
    std::lock_guard lock(mutex_);
    std::optional<SendWaiter> taken;
    if (waiter_) {
      taken.emplace(std::move(*waiter_));
      waiter_.reset();
    }
    return taken;
  }

  std::mutex mutex_;
  std::optional<SendWaiter> waiter_;
  std::string body_;  // HTTP thread only
};

}  // namespace

using OpenSignature = void(error_code, Result<StreamingResponse>);
using OpenWaiter = runtime::detail::PendingHandler<OpenSignature>;
using ChunkResult = Result<std::optional<std::string>>;
using ChunkSignature = void(error_code, ChunkResult);
using ChunkWaiter = runtime::detail::PendingHandler<ChunkSignature>;

class ClientCore;

class StreamSink final : public Sink, public std::enable_shared_from_this<StreamSink> {
 public:
  StreamSink(OpenWaiter waiter, std::weak_ptr<ClientCore> core, std::uint64_t id)
      : core_(std::move(core)), id_(id), open_waiter_(std::in_place, std::move(waiter)) {}

  void on_head(const Head& head) override;
  std::size_t on_body(const char* data, std::size_t size) override;
  void on_end(Head head, bool head_arrived, std::optional<Error> failure) override;

  // Consumer side: from the reader's strand (consumer_gone from wherever the response is destroyed).
  bool cancel_open();
  void next_chunk(ChunkWaiter waiter);
  bool cancel_chunk(std::uint64_t wait_id);
  void consumer_gone();

 private:
  void remove_transfer() const;
  void resume_transfer() const;

  const std::weak_ptr<ClientCore> core_;
  const std::uint64_t id_;

  std::mutex mutex_;
  std::optional<OpenWaiter> open_waiter_;
  std::optional<ChunkWaiter> chunk_waiter_;
  std::uint64_t chunk_wait_id_ = 0;
  std::deque<std::string> chunks_;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  bool consumer_gone_ = false;
  std::optional<Error> failure_;  // how the body ended, when it did not end cleanly
};

// ---- transfer ------------------------------------------------------------------------------

namespace {

bool is_post_like(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// One request on the HTTP thread: the easy handle and everything its options point into.
class Transfer {
 public:
  Transfer(std::uint64_t id, Request request, std::shared_ptr<Sink> sink, spdlog::logger* logger)
      : id_(id),
        sink_(std::move(sink)),
        logger_(logger),
        method_(std::move(request.method)),
        target_(redact_url(request.url)),
        url_(std::move(request.url)),
        body_(std::move(request.body)),
        stream_(std::move(request.body_stream)),
        timeout_(request.timeout),
        max_body_(request.max_response_bytes),
        low_speed_(request.low_speed),
        request_headers_(std::move(request.headers)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status configure(const ClientOptions& options);

  std::uint64_t id() const { return id_; }
  CURL* easy() const { return easy_.get(); }

  void mark_started() { started_ = Clock::now(); }

  // The transfer ended with `code` (on the HTTP thread).
  void finish(CURLcode code) {
    std::optional<Error> failure;
    if (code != CURLE_OK) {
      failure = callback_error_ ? std::move(*callback_error_) : curl_failure(code);
    } else if (!head_complete_) {
      failure =
          transport_failure(Kind::kProtocol, fmt::format("{} {}: the server sent no response head", method_, target_));
    }
    end(std::move(failure));
  }

  // The transfer is ended from outside: cancelled, or its client is shutting down.
  void abandon(Error why) { end(std::move(why)); }

 private:
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* user);
  static int seek_callback(void* user, curl_off_t offset, int origin);

  void on_header_line(std::string_view line);
  std::size_t on_body(const char* data, std::size_t size);
  Error too_large() const {
    return transport_failure(Kind::kTooLarge, fmt::format("{} {}: the response body is longer than the {} bytes allowed",
                                                          method_, target_, *max_body_));
  }
  Result<std::size_t> read_body(char* buffer, std::size_t capacity);

  void remember(Error error) {
    if (!callback_error_) callback_error_ = std::move(error);
  }

  Error curl_failure(CURLcode code) const {
    std::string_view detail(error_buffer_, ::strnlen(error_buffer_, sizeof error_buffer_));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
    if (detail.empty()) detail = curl_easy_strerror(code);
    const Kind kind = classify(code);
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
      return Error::with_cause(TransportError{kind, true},
                               fmt::format("{} {}: {} ({})", method_, target_, describe(kind), detail));
    }
    const TransportError cause{.kind = kind, .stalled = code == CURLE_OPERATION_TIMEDOUT && low_speed_struck()};
    if (head_complete_) {
      return Error::with_cause(cause, fmt::format("{} {}: the response body was cut short: {} ({})", method_, target_,
                                                  describe(kind), detail));
    }
    return Error::with_cause(cause, fmt::format("{} {}: {} ({})", method_, target_, describe(kind), detail));
  }

  // curl reports the low-speed limit, the connect time-out and the total time-out alike. Its speed
  // is only checked once the request is under way (after connecting and any TLS handshake) and
  // strikes only after a whole window of it; the total time-out, when there is one, is told apart
  // by the time spent (curl's clock starts a little before ours, so a total time-out shorter than
  // the window can never be taken for a stall).
  bool low_speed_struck() const {
    if (!low_speed_) return false;
    curl_off_t pretransfer_us = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) != CURLE_OK ||
        pretransfer_us <= 0) {
      return false;
    }
    const auto elapsed = Clock::now() - started_;
    if (elapsed < low_speed_->window) return false;
    return !timeout_ || elapsed < *timeout_;
  }

  void end(std::optional<Error> failure) {
    if (logger_ != nullptr) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
      if (failure) {
        logger_->debug("{} {} failed after {} ms: {:#}", method_, target_, took, *failure);
      } else {
        logger_->debug("{} {} -> {} in {} ms", method_, target_, head_.status, took);
      }
    }
    const bool head_arrived = head_complete_;
    sink_->on_end(std::move(head_), head_arrived, std::move(failure));
  }

  const std::uint64_t id_;
  const std::shared_ptr<Sink> sink_;
  spdlog::logger* const logger_;
  const std::string method_;
  const std::string target_;  // redacted, for messages
  const std::string url_;
  const std::string body_;
  std::optional<BodyStream> stream_;
  const std::optional<std::chrono::milliseconds> timeout_;
  const std::optional<std::uint64_t> max_body_;
  const std::optional<LowSpeedLimit> low_speed_;
  std::vector<Header> request_headers_;
  Clock::time_point started_ = Clock::now();

  // Request body stream progress.
  std::uint64_t streamed_ = 0;  // bytes taken from the source
  std::string piece_;
  std::size_t piece_offset_ = 0;

  // Response body bytes taken so far, against max_body_.
  std::uint64_t received_ = 0;

  // Response head being read.
  Head head_;
  bool status_seen_ = false;
  bool head_complete_ = false;

  std::optional<Error> callback_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  Slist header_list_;
  EasyHandle easy_;  // last: cleaned up before what its options point into
};

Status Transfer::configure(const ClientOptions& options) {
  easy_.reset(curl_easy_init());
  if (!easy_) return fail(transport_failure(Kind::kOther, "curl could not create a transfer"));
  CURL* easy = easy_.get();

  const bool has_body = stream_.has_value() || !body_.empty() || is_post_like(method_);
  bool caller_content_type = false;
  HX_TRY_VOID(append(header_list_, "Expect:"));  // curl would otherwise wait for a 100-continue
  for (const auto& header : request_headers_) {
    if (equals_ignoring_case(header.name, "Content-Type")) caller_content_type = true;
    // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
    HX_TRY_VOID(append(header_list_, header.value.empty() ? header.name + ";" : header.name + ": " + header.value));
  }
  // curl labels every POST body as a form unless told otherwise.
  if (has_body && !caller_content_type) HX_TRY_VOID(append(header_list_, "Content-Type:"));
  request_headers_.clear();

  HX_TRY_VOID(set_option(easy, CURLOPT_PRIVATE, static_cast<void*>(this)));
  HX_TRY_VOID(set_option(easy, CURLOPT_ERRORBUFFER, error_buffer_));
  HX_TRY_VOID(set_option(easy, CURLOPT_URL, url_.c_str()));
  HX_TRY_VOID(set_option(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  HX_TRY_VOID(set_option(easy, CURLOPT_NOSIGNAL, 1L));
  HX_TRY_VOID(set_option(easy, CURLOPT_FOLLOWLOCATION, 0L));
  HX_TRY_VOID(set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  HX_TRY_VOID(set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  HX_TRY_VOID(set_option(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  HX_TRY_VOID(set_option(easy, CURLOPT_TCP_KEEPALIVE, 1L));
  if (options.http1_only) HX_TRY_VOID(set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  if (!options.reuse_connections) {
    HX_TRY_VOID(set_option(easy, CURLOPT_FORBID_REUSE, 1L));
    HX_TRY_VOID(set_option(easy, CURLOPT_FRESH_CONNECT, 1L));
  }
  if (!options.user_agent.empty()) HX_TRY_VOID(set_option(easy, CURLOPT_USERAGENT, options.user_agent.c_str()));
  const auto connect_timeout =
      options.connect_timeout.count() > 0 ? options.connect_timeout : ClientOptions{}.connect_timeout;
  HX_TRY_VOID(set_option(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())));
  if (timeout_) HX_TRY_VOID(set_option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_->count())));
  if (low_speed_) {
    HX_TRY_VOID(set_option(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed_->bytes_per_second)));
    HX_TRY_VOID(set_option(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_->window.count())));
  }
  HX_TRY_VOID(set_option(easy, CURLOPT_HTTPHEADER, header_list_.get()));
  HX_TRY_VOID(set_option(easy, CURLOPT_HEADERFUNCTION, &Transfer::header_callback));
  HX_TRY_VOID(set_option(easy, CURLOPT_HEADERDATA, static_cast<void*>(this)));
  HX_TRY_VOID(set_option(easy, CURLOPT_WRITEFUNCTION, &Transfer::write_callback));
  HX_TRY_VOID(set_option(easy, CURLOPT_WRITEDATA, static_cast<void*>(this)));

  if (method_ == "HEAD") {
    HX_TRY_VOID(set_option(easy, CURLOPT_NOBODY, 1L));
  } else if (!has_body) {
    HX_TRY_VOID(set_option(easy, CURLOPT_HTTPGET, 1L));
    if (method_ != "GET") HX_TRY_VOID(set_option(easy, CURLOPT_CUSTOMREQUEST, method_.c_str()));
  } else {
    HX_TRY_VOID(set_option(easy, CURLOPT_POST, 1L));
    if (stream_) {
      HX_TRY_VOID(set_option(easy, CURLOPT_READFUNCTION, &Transfer::read_callback));
      HX_TRY_VOID(set_option(easy, CURLOPT_READDATA, static_cast<void*>(this)));
      HX_TRY_VOID(set_option(easy, CURLOPT_SEEKFUNCTION, &Transfer::seek_callback));
      HX_TRY_VOID(set_option(easy, CURLOPT_SEEKDATA, static_cast<void*>(this)));
      HX_TRY_VOID(set_option(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPieceSize)));
      HX_TRY_VOID(set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream_->content_length)));
    } else {
      HX_TRY_VOID(set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size())));
      HX_TRY_VOID(set_option(easy, CURLOPT_POSTFIELDS, body_.data()));
    }
    if (method_ != "POST") HX_TRY_VOID(set_option(easy, CURLOPT_CUSTOMREQUEST, method_.c_str()));
  }
  return {};
}

// curl hands over one whole header line at a time, for every response it reads (interim 1xx ones
// included) and then for any trailers.
void Transfer::on_header_line(std::string_view line) {
  if (head_complete_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (status_seen_ && head_.status >= 200) {
      head_complete_ = true;
      sink_->on_head(head_);
    } else {
      // The end of an interim response: the real one follows.
      head_ = Head{};
      status_seen_ = false;
    }
    return;
  }
  if (line.starts_with("HTTP/")) {
    head_ = Head{parse_status(line), {}};
    status_seen_ = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    auto& value = head_.headers.back().value;
    value += ' ';
    value += trim(line);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head_.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  try {
    self->on_header_line(std::string_view(data, size * count));
    return size * count;
  } catch (const std::exception& e) {
    self->remember(transport_failure(Kind::kOther, fmt::format("{} {}: reading the response head failed: {}",
                                                              self->method_, self->target_, e.what())));
    return 0;
  }
}

// A body over the limit is refused on its first byte too many, before the sink keeps it; a declared
// length over the limit is refused with the first piece, whatever the piece's size. An answer
// outside 2xx keeps the part of its body within the limit: its status is what counts, and the
// start of its body says why.
std::size_t Transfer::on_body(const char* data, std::size_t size) {
  if (max_body_) {
    std::uint64_t declared = 0;
    if (const auto length = find_content_length(head_.headers)) declared = *length;
    const bool refusal = head_.status < 200 || head_.status > 299;
    if (size > *max_body_ - received_ || (declared > *max_body_ && !refusal)) {
      if (refusal && received_ < *max_body_) {
        const auto fits = static_cast<std::size_t>(*max_body_ - received_);
        const std::size_t taken = sink_->on_body(data, fits);
        if (taken != CURL_WRITEFUNC_PAUSE) received_ += taken;
      }
      remember(too_large());
      return 0;
    }
  }
  const std::size_t taken = sink_->on_body(data, size);
  if (taken != CURL_WRITEFUNC_PAUSE) received_ += taken;
  return taken;
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  try {
    return self->on_body(data, size * count);
  } catch (const std::exception& e) {
    self->remember(transport_failure(Kind::kOther, fmt::format("{} {}: reading the response body failed: {}",
                                                              self->method_, self->target_, e.what())));
    return 0;
  }
}

Result<std::size_t> Transfer::read_body(char* buffer, std::size_t capacity) {
  const std::uint64_t declared = stream_->content_length;
  if (piece_offset_ == piece_.size()) {
    piece_.clear();
    piece_offset_ = 0;
    if (streamed_ == declared) return 0;
    auto next = stream_->read(kPieceSize);
    if (!next) {
      return fail(
          std::move(next.error()).add_context(fmt::format("{} {}: reading the request body", method_, target_)));
    }
    if (next->size() > kPieceSize) {
      return fail(transport_failure(
          Kind::kBodySource, fmt::format("{} {}: the request body source returned {} bytes when asked for at most {}",
                                        method_, target_, next->size(), kPieceSize)));
    }
    if (next->empty()) {
      return fail(transport_failure(
          Kind::kBodySource, fmt::format("{} {}: the request body source ended after {} of the declared {} bytes",
                                        method_, target_, streamed_, declared)));
    }
    if (next->size() > declared - streamed_) {
      return fail(transport_failure(
          Kind::kBodySource,
          fmt::format("{} {}: the request body source produced more than the declared {} bytes", method_, target_,
                      declared)));
    }
    streamed_ += next->size();
    piece_ = std::move(*next);
  }
  const std::size_t count = std::min(capacity, piece_.size() - piece_offset_);
  std::memcpy(buffer, piece_.data() + piece_offset_, count);
  piece_offset_ += count;
  return count;
}

std::size_t Transfer::read_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  try {
    auto read = self->read_body(buffer, size * count);
    if (!read) {
      self->remember(std::move(read.error()));
      return CURL_READFUNC_ABORT;
    }
    return *read;
  } catch (const std::exception& e) {
    self->remember(transport_failure(Kind::kBodySource, fmt::format("{} {}: the request body source threw: {}",
                                                                   self->method_, self->target_, e.what())));
    return CURL_READFUNC_ABORT;
  }
}

// curl rewinds a body to replay it (a reused connection that turned out dead). A source can only
// be read once, so that works only while nothing has been taken from it.
int Transfer::seek_callback(void* user, curl_off_t offset, int origin) {
  const auto* self = static_cast<const Transfer*>(user);
  if (origin == SEEK_SET && offset == 0 && self->streamed_ == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

}  // namespace

// ---- the HTTP thread -----------------------------------------------------------------------

namespace {

// The process's one curl multi handle and the thread that drives it, shared by every Client. It
// starts with the first Client and ends with the last one: threads never grow with the number of
// clients (two per space, and the desktop runs many spaces). Each transfer keeps its own client's
// options on its easy handle, so the event stream's requests still open a connection of their own
// and never reuse one; the other clients share the multi handle's connections.
class HttpThread {
 public:
  HttpThread() : logger_(log::get("platform::http")) {}
  ~HttpThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
  }
  HttpThread(const HttpThread&) = delete;
  HttpThread& operator=(const HttpThread&) = delete;

  // The running thread, started by the first caller.
  static Result<std::shared_ptr<HttpThread>> acquire() {
    // Never destroyed: a client may still go away while static objects are being destroyed.
    static auto* const registry = new Registry;
    std::lock_guard lock(registry->mutex);
    if (auto running = registry->current.lock()) return running;
    HX_TRY_VOID(global_init());
    auto created = std::make_shared<HttpThread>();
    HX_TRY_VOID(created->start());
    registry->current = created;
    return created;
  }

  // Ids are unique over the whole process: transfers of all clients share one table.
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  void add(std::uint64_t owner, std::unique_ptr<Transfer> transfer) {
    const auto id = transfer->id();
    submit(Command{Command::Type::kAdd, id, owner, std::move(transfer), nullptr});
  }
  void remove(std::uint64_t id) { submit(Command{Command::Type::kRemove, id, 0, nullptr, nullptr}); }
  void resume(std::uint64_t id) { submit(Command{Command::Type::kResume, id, 0, nullptr, nullptr}); }

  // Ends every transfer `owner` handed over (they fail with TransportError::Cancelled) and returns
  // once they have ended, so that nothing of the owner's runs on the thread afterwards. Called
  // from the thread itself (from a body source or another callback), it cannot wait there: the
  // transfers end as soon as the callback has returned.
  void drop_owner(std::uint64_t owner) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> dropped = done->get_future();
    submit(Command{Command::Type::kDropOwner, 0, owner, nullptr, done});
    if (std::this_thread::get_id() != thread_.get_id()) dropped.wait();
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::weak_ptr<HttpThread> current;
  };

  struct Command {
    enum class Type { kAdd, kRemove, kResume, kDropOwner };
    Type type;
    std::uint64_t id;                       // kAdd, kRemove, kResume
    std::uint64_t owner;                    // kAdd, kDropOwner
    std::unique_ptr<Transfer> transfer;     // kAdd
    std::shared_ptr<std::promise<void>> done;  // kDropOwner
  };

  struct Active {
    std::uint64_t owner;
    std::unique_ptr<Transfer> transfer;
  };

  Status start() {
    multi_.reset(curl_multi_init());
    if (!multi_) return fail(transport_failure(Kind::kOther, "curl could not create a multi handle"));
    // Several requests may share an HTTP/2 connection; HTTP/1.1 requests are never pipelined.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    try {
      thread_ = std::thread([this] { run(); });
      // Named from here too: whoever counts the process's threads finds it at once.
      pthread_setname_np(thread_.native_handle(), "hx-http");
    } catch (const std::system_error& e) {
      return fail(transport_failure(Kind::kOther, fmt::format("the HTTP thread could not start: {}", e.what())));
    }
    return {};
  }

  void submit(Command command) {
    bool accepted = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && thread_.joinable()) {
        commands_.push_back(std::move(command));
        accepted = true;
      }
    }
    if (accepted) {
      curl_multi_wakeup(multi_.get());
      return;
    }
    // Only while the last client is going away.
    if (command.transfer) command.transfer->abandon(shutting_down());
    if (command.done) command.done->set_value();
  }

  void run() {
    pthread_setname_np(pthread_self(), "hx-http");
    std::vector<Command> batch;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        batch.swap(commands_);
        stop = stopping_;
      }
      for (auto& command : batch) apply(command);
      batch.clear();
      if (stop) break;
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(multi_.get(), &running); code != CURLM_OK) {
        logger_->error("curl_multi_perform failed: {}", curl_multi_strerror(code));
      }
      collect_finished();
      if (const CURLMcode code = curl_multi_poll(multi_.get(), nullptr, 0, kIdlePollMs, nullptr); code != CURLM_OK) {
        logger_->error("curl_multi_poll failed: {}", curl_multi_strerror(code));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not a busy loop if it keeps failing
      }
    }
    for (auto& [id, active] : active_) {
      curl_multi_remove_handle(multi_.get(), active.transfer->easy());
      active.transfer->abandon(shutting_down());
    }
    active_.clear();
  }

  void apply(Command& command) {
    switch (command.type) {
      case Command::Type::kAdd: {
        auto& transfer = command.transfer;
        transfer->mark_started();
        if (const CURLMcode code = curl_multi_add_handle(multi_.get(), transfer->easy()); code != CURLM_OK) {
          transfer->abandon(transport_failure(
              Kind::kOther, fmt::format("curl could not start the transfer: {}", curl_multi_strerror(code))));
          return;
        }
        const auto id = transfer->id();
        active_.emplace(id, Active{command.owner, std::move(transfer)});
        return;
      }
      case Command::Type::kRemove: {
        const auto it = active_.find(command.id);
        if (it == active_.end()) return;  // it ended meanwhile
        auto transfer = std::move(it->second.transfer);
        active_.erase(it);
        // Removing a transfer before its end closes its connection.
        curl_multi_remove_handle(multi_.get(), transfer->easy());
        transfer->abandon(transport_failure(Kind::kCancelled, "the request was cancelled"));
        return;
      }
      case Command::Type::kResume: {
        const auto it = active_.find(command.id);
        if (it == active_.end()) return;
        // May deliver held-back data through the write callback right here.
        if (const CURLcode code = curl_easy_pause(it->second.transfer->easy(), CURLPAUSE_CONT); code != CURLE_OK) {
          logger_->error("resuming a paused transfer failed: {}", curl_easy_strerror(code));
        }
        return;
      }
      case Command::Type::kDropOwner: {
        for (auto it = active_.begin(); it != active_.end();) {
          if (it->second.owner != command.owner) {
            ++it;
            continue;
          }
          auto transfer = std::move(it->second.transfer);
          it = active_.erase(it);
          curl_multi_remove_handle(multi_.get(), transfer->easy());
          transfer->abandon(shutting_down());
        }
        command.done->set_value();
        return;
      }
    }
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message does not survive curl_multi_remove_handle.
      CURL* const easy = message->easy_handle;
      const CURLcode code = message->data.result;
      char* owner = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
      const auto it = active_.find(reinterpret_cast<Transfer*>(owner)->id());
      curl_multi_remove_handle(multi_.get(), easy);
      if (it == active_.end()) continue;
      auto transfer = std::move(it->second.transfer);
      active_.erase(it);
      transfer->finish(code);
    }
  }

  const std::shared_ptr<spdlog::logger> logger_;
  MultiHandle multi_;
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;

  std::thread thread_;
  std::unordered_map<std::uint64_t, Active> active_;  // HTTP thread only
};

std::atomic<std::uint64_t> next_client_number{0};

}  // namespace

// One Client's side of the shared thread: its options, and the transfers it may still hand over.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  explicit ClientCore(ClientOptions options)
      : options_(std::move(options)), number_(next_client_number.fetch_add(1, std::memory_order_relaxed) + 1) {
    auto acquired = HttpThread::acquire();
    if (acquired) {
      thread_ = std::move(*acquired);
    } else {
      broken_ = std::move(acquired.error());
    }
  }
  ~ClientCore() { stop(); }
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Ends the client's outstanding transfers and refuses new ones; the thread goes on for the
  // other clients.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (thread_) thread_->drop_owner(number_);
  }

  std::uint64_t next_id() { return thread_ ? thread_->next_id() : ++ids_without_thread_; }

  // From any thread: checks the request, builds its transfer and hands it to the HTTP thread. A
  // request that cannot start ends at once through its sink.
  void start(Request request, const std::shared_ptr<Sink>& sink, std::uint64_t id) {
    if (auto valid = validate_request(request); !valid) {
      sink->on_end(Head{}, false, std::move(valid.error()));
      return;
    }
    if (broken_) {
      sink->on_end(Head{}, false, *broken_);
      return;
    }
    auto transfer = std::make_unique<Transfer>(id, std::move(request), sink, logger_.get());
    if (auto configured = transfer->configure(options_); !configured) {
      sink->on_end(Head{}, false, std::move(configured.error()));
      return;
    }
    {
      // Under the lock: every transfer handed over is ahead of stop()'s drop in the thread's queue.
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        thread_->add(number_, std::move(transfer));
        return;
      }
    }
    transfer->abandon(shutting_down());
  }

  void remove(std::uint64_t id) {
    if (thread_) thread_->remove(id);
  }
  void resume(std::uint64_t id) {
    if (thread_) thread_->resume(id);
  }

 private:
  const ClientOptions options_;
  const std::uint64_t number_;  // tells this client's transfers apart on the shared thread
  const std::shared_ptr<spdlog::logger> logger_ = log::get("platform::http");
  std::shared_ptr<HttpThread> thread_;  // set once, in the constructor
  std::optional<Error> broken_;         // no thread: every request fails with this
  std::atomic<std::uint64_t> ids_without_thread_{0};

  std::mutex mutex_;
  bool stopping_ = false;
};

// ---- streamed responses --------------------------------------------------------------------

void StreamSink::remove_transfer() const {
  if (auto core = core_.lock()) core->remove(id_);
}

void StreamSink::resume_transfer() const {
  if (auto core = core_.lock()) core->resume(id_);
}

void StreamSink::on_head(const Head& head) {
  std::optional<OpenWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!open_waiter_) return;  // the open was cancelled; the removal is on its way
    waiter.emplace(std::move(*open_waiter_));
    open_waiter_.reset();
  }
  StreamingResponse response(shared_from_this(), head.status, head.headers);
  std::move(*waiter).complete({}, Result<StreamingResponse>(std::move(response)));
}

std::size_t StreamSink::on_body(const char* data, std::size_t size) {
  std::unique_lock lock(mutex_);
  if (consumer_gone_) return 0;  // ends the transfer at once; its removal is on its way too
  if (chunk_waiter_) {
    ChunkWaiter waiter(std::move(*chunk_waiter_));
    chunk_waiter_.reset();
    lock.unlock();
    std::move(waiter).complete({}, ChunkResult(std::string(data, size)));
    return size;
  }
  // The consumer lags: curl keeps these bytes and stops reading the socket until resumed.
  if (queued_bytes_ >= kQueueLimit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  chunks_.emplace_back(data, size);
  queued_bytes_ += size;
  return size;
}

void StreamSink::on_end(Head, bool head_arrived, std::optional<Error> failure) {
  std::optional<OpenWaiter> open;
  std::optional<ChunkWaiter> chunk;
  std::optional<ChunkResult> last;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (failure && !failure_ && head_arrived) failure_ = *failure;
    if (open_waiter_) {
      open.emplace(std::move(*open_waiter_));
      open_waiter_.reset();
    }
    if (chunk_waiter_ && chunks_.empty()) {
      chunk.emplace(std::move(*chunk_waiter_));
      chunk_waiter_.reset();
      last.emplace(failure_ ? ChunkResult(fail(*failure_)) : ChunkResult(std::nullopt));
    }
  }
  if (open) {
    // Only before the head is the open still waiting, and then there is always a failure.
    std::move(*open).complete({}, Result<StreamingResponse>(fail(std::move(*failure))));
  }
  if (chunk) std::move(*chunk).complete({}, std::move(*last));
}

bool StreamSink::cancel_open() {
  std::optional<OpenWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!open_waiter_) return false;
    waiter.emplace(std::move(*open_waiter_));
    open_waiter_.reset();
    consumer_gone_ = true;
  }
  std::move(*waiter).complete(asio::error::operation_aborted, aborted<StreamingResponse>());
  remove_transfer();
  return true;
}

namespace {

class CancelChunk {
 public:
  CancelChunk(std::weak_ptr<StreamSink> sink, std::uint64_t wait_id) : sink_(std::move(sink)), wait_id_(wait_id) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto sink = sink_.lock()) sink->cancel_chunk(wait_id_);
  }

 private:
  std::weak_ptr<StreamSink> sink_;
  std::uint64_t wait_id_;
};

}  // namespace

void StreamSink::next_chunk(ChunkWaiter waiter) {
  auto slot = waiter.slot();
  std::unique_lock lock(mutex_);
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queued_bytes_ -= chunk.size();
    const bool resume = paused_ && queued_bytes_ < kResumeBelow;
    if (resume) paused_ = false;
    lock.unlock();
    if (resume) resume_transfer();
    std::move(waiter).complete({}, ChunkResult(std::move(chunk)));
    return;
  }
  if (ended_) {
    ChunkResult result = failure_ ? ChunkResult(fail(*failure_)) : ChunkResult(std::nullopt);
    lock.unlock();
    std::move(waiter).complete({}, std::move(result));
    return;
  }
  if (chunk_waiter_) {
    lock.unlock();
    std::move(waiter).complete(
        {}, ChunkResult(fail(transport_failure(Kind::kOther, "next_chunk called while another one is waiting"))));
    return;
  }
  const std::uint64_t wait_id = ++chunk_wait_id_;
  chunk_waiter_.emplace(std::move(waiter));
  // Armed under the lock: a chunk arriving now completes the waiter, and this handler then finds
  // nothing to cancel.
  if (slot.is_connected()) slot.emplace<CancelChunk>(weak_from_this(), wait_id);
}

bool StreamSink::cancel_chunk(std::uint64_t wait_id) {
  std::optional<ChunkWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!chunk_waiter_ || wait_id != chunk_wait_id_) return false;
    waiter.emplace(std::move(*chunk_waiter_));
    chunk_waiter_.reset();
    consumer_gone_ = true;
    ended_ = true;
    failure_ = transport_failure(Kind::kCancelled, "the stream was cancelled while waiting for its next chunk");
    chunks_.clear();
    queued_bytes_ = 0;
  }
  std::move(*waiter).complete(asio::error::operation_aborted, aborted<std::optional<std::string>>());
  remove_transfer();
  return true;
}

void StreamSink::consumer_gone() {
  std::optional<ChunkWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (consumer_gone_) return;
    consumer_gone_ = true;
    ended_ = true;
    failure_ = transport_failure(Kind::kCancelled, "the stream was closed by its reader");
    chunks_.clear();
    queued_bytes_ = 0;
    if (chunk_waiter_) {
      waiter.emplace(std::move(*chunk_waiter_));
      chunk_waiter_.reset();
    }
  }
  if (waiter) std::move(*waiter).complete({}, ChunkResult(fail(*failure_)));
  remove_transfer();
}

// ---- initiations ---------------------------------------------------------------------------

namespace {

class CancelSend {
 public:
  CancelSend(std::weak_ptr<SendSink> sink, std::weak_ptr<ClientCore> core, std::uint64_t id)
      : sink_(std::move(sink)), core_(std::move(core)), id_(id) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto sink = sink_.lock();
    if (!sink || !sink->cancel()) return;  // already completed
    if (auto core = core_.lock()) core->remove(id_);
  }

 private:
  std::weak_ptr<SendSink> sink_;
  std::weak_ptr<ClientCore> core_;
  std::uint64_t id_;
};

class CancelOpen {
 public:
  explicit CancelOpen(std::weak_ptr<StreamSink> sink) : sink_(std::move(sink)) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto sink = sink_.lock()) sink->cancel_open();
  }

 private:
  std::weak_ptr<StreamSink> sink_;
};

// The cancellation handler is armed before the transfer is handed over, so that nothing touches
// the awaiting coroutine's slot once the transfer may already have completed it.
struct InitiateSend {
  std::shared_ptr<ClientCore> core;

  template <class Handler>
  void operator()(Handler&& handler, Request request) const {
    SendWaiter waiter(std::forward<Handler>(handler), fallback_executor());
    auto slot = waiter.slot();
    auto sink = std::make_shared<SendSink>(std::move(waiter));
    const auto id = core->next_id();
    if (slot.is_connected()) slot.template emplace<CancelSend>(sink, core, id);
    core->start(std::move(request), sink, id);
  }
};

struct InitiateOpen {
  std::shared_ptr<ClientCore> core;

  template <class Handler>
  void operator()(Handler&& handler, Request request) const {
    OpenWaiter waiter(std::forward<Handler>(handler), fallback_executor());
    auto slot = waiter.slot();
    const auto id = core->next_id();
    auto sink = std::make_shared<StreamSink>(std::move(waiter), core, id);
    if (slot.is_connected()) slot.template emplace<CancelOpen>(sink);
    core->start(std::move(request), sink, id);
  }
};

struct InitiateNextChunk {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<StreamSink> sink) const {
    ChunkWaiter waiter(std::forward<Handler>(handler), fallback_executor());
    if (!sink) {
      std::move(waiter).complete(
          {}, ChunkResult(fail(transport_failure(Kind::kCancelled, "there is no stream (moved away)"))));
      return;
    }
    sink->next_chunk(std::move(waiter));
  }
};

}  // namespace
}  // namespace detail

// ---- public surface ------------------------------------------------------------------------

Client::Client(ClientOptions options) : core_(std::make_shared<detail::ClientCore>(std::move(options))) {}

Client::~Client() { core_->stop(); }

runtime::Async<Result<Response>> Client::send(Request request) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, detail::SendSignature>(
      detail::InitiateSend{core_}, boost::asio::use_awaitable, std::move(request));
}

runtime::Async<Result<StreamingResponse>> Client::open(Request request) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, detail::OpenSignature>(
      detail::InitiateOpen{core_}, boost::asio::use_awaitable, std::move(request));
}

StreamingResponse::StreamingResponse(std::shared_ptr<detail::StreamSink> sink, std::uint16_t status,
                                     std::vector<Header> headers)
    : sink_(std::move(sink)), status_(status), headers_(std::move(headers)) {}

StreamingResponse::~StreamingResponse() { end(); }

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
  if (this != &other) {
    end();
    sink_ = std::move(other.sink_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

void StreamingResponse::end() {
  if (sink_) std::exchange(sink_, nullptr)->consumer_gone();
}

runtime::Async<Result<std::optional<std::string>>> StreamingResponse::next_chunk() {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, detail::ChunkSignature>(
      detail::InitiateNextChunk{}, boost::asio::use_awaitable, sink_);
}

}  // namespace platform::http
