#pragma once
// The HTTP client: one thread for the process runs a curl multi handle for every Client alive;
// coroutines hand it transfers and are resumed on their own executor when the transfer ends (send)
// or when the response head arrives (open, then next_chunk for the body). The thread starts with
// the first Client and ends with the last, however many there are.
//
// Every await is cancellable. Cancelling it completes it at once with
// boost::system::system_error(operation_aborted), the runtime's convention, and removes the transfer
// from the HTTP thread without waiting for curl: the connection is closed. A transfer ended because
// its Client is being destroyed fails with TransportError::Cancelled instead.
//
// Secrets: header values never appear in a log line or an error text (refused values are described,
// not quoted), and URLs are only ever shown as scheme://host:port/path, without user info or query.
// curl's verbose mode is never turned on; TLS peer and host verification are always on; redirects
// are never followed (a 3xx is a Response like any other).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged, never in an error text
};

// A request body produced piece by piece while it is sent, with a declared Content-Length.
// `read(max_bytes)` is called on the HTTP thread (never concurrently with itself) with
// max_bytes <= 65536 and returns the next piece (at most max_bytes; empty = end of body), or an error
// that aborts the transfer; the transfer then fails with that error. A source that ends before
// content_length bytes, or produces more, fails the transfer with TransportError::Kind::kBodySource.
struct BodyStream {
  std::uint64_t content_length = 0;
  std::function<Result<std::string>(std::size_t max_bytes)> read;
};

// curl's low-speed limit: the transfer ends once it has brought less than bytes_per_second on
// average for `window` in a row, so a peer that goes silent mid-body cannot hold it for ever (the
// connect time-out covers the connection itself). A stream whose body is held back unread is not
// counted as slow.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds window{30};
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  // Content-Length and Transfer-Encoding come from the body and cannot be set here.
  std::vector<Header> headers;
  // Sent as is when body_stream is empty (Content-Length set; an empty POST body sends no form
  // Content-Type). GET, HEAD, DELETE and OPTIONS without a body send no Content-Length at all.
  std::string body;
  std::optional<BodyStream> body_stream;
  std::optional<std::chrono::milliseconds> timeout;  // total time limit for the whole exchange; > 0
  // The most body bytes the response may bring. A body declared or received longer than that ends
  // the transfer as soon as it is known, before the bytes beyond it are kept: the Response of send()
  // then carries a body_error (and open()'s stream a failed next_chunk) of kind kTooLarge. An
  // answer outside 2xx keeps its body up to the limit before it ends so.
  std::optional<std::uint64_t> max_response_bytes;
  // Struck: kTimeout with TransportError::stalled (before the head, or as the body's error after it).
  std::optional<LowSpeedLimit> low_speed;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;      // in the order received
  std::string body;                 // raw bytes (not decoded)
  std::optional<Error> body_error;  // the transfer failed AFTER the response head arrived (body may be partial)
  std::optional<std::string_view> header(std::string_view name) const;  // first match, case-insensitive
};

// Root cause of a failure BEFORE the response head arrived (Error::with_cause(TransportError{...},
// text)); a body_error or a failed next_chunk carries one too.
struct TransportError {
  enum class Kind {
    kInvalidRequest,  // refused before anything was sent (bad header value, method, URL, time-out)
    kConnect,         // no connection: resolving, connecting, proxy
    kTimeout,         // the request's total time-out or the connect time-out struck
    kTls,             // handshake or certificate verification
    kProtocol,        // the connection broke or the reply was malformed
    kCancelled,       // the Client was destroyed, or the stream was ended by its consumer
    kBodySource,      // the request body stream ended early or produced too much
    kTooLarge,        // the response body is longer than the request's max_response_bytes
    kOther,
  };
  Kind kind;
  bool name_unresolved = false;  // kConnect: the host name (or the proxy's) could not be resolved
  bool stalled = false;          // kTimeout: the request's low-speed limit struck, not a time-out
};

std::string_view kind_name(TransportError::Kind kind);

// The kind of a transport failure, nullopt for any other error (a body source's own error).
std::optional<TransportError::Kind> transport_error_kind(const Error& error);
// Whether the error is a transfer ended by its request's low-speed limit.
bool is_stall(const Error& error);

// What send()/open() check before anything is sent: method and header names are tokens, header
// values hold no control character (CR, LF, NUL, any byte < 0x20 except tab, or 0x7F), the URL is
// an http(s) URL without spaces or control characters, the time-out is positive, a body and a body
// stream are not both given, a low-speed limit has a positive speed and window. Fails with
// TransportError::Kind::kInvalidRequest; the text never quotes a header value or the URL.
Status validate_request(const Request& request);

// The standard reason phrase of a status code ("Not Found" for 404); empty for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// scheme://host[:port]/path of `url`, without user info, query or fragment: the form every log
// line and error text uses.
std::string redact_url(std::string_view url);

// The parts of an absolute URL as curl's URL parser reads them: any scheme, none guessed for a
// URL that lacks one; nothing when it does not parse. The host is the parsed one, so in
// "https://a.example@b.example/" it is b.example.
struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::string> port;          // as written, else the scheme's default when it has one
  std::optional<std::string> written_port;  // only when written and not the scheme's default
};
std::optional<UrlParts> parse_url(std::string_view url);

struct ClientOptions {
  std::string user_agent;
  bool http1_only = false;          // the event stream's client: HTTP/1.1 only
  bool reuse_connections = true;    // false: no idle connections kept (the event stream's client)
  std::chrono::milliseconds connect_timeout{30000};
};

namespace detail {
class ClientCore;
class StreamSink;
}  // namespace detail

// The body of a response read as it arrives. Move-only; destroying it ends the transfer.
class StreamingResponse {
 public:
  // Holds no stream (as a moved-from one): next_chunk fails with TransportError::Cancelled.
  StreamingResponse() = default;
  ~StreamingResponse();
  StreamingResponse(StreamingResponse&& other) noexcept = default;
  StreamingResponse& operator=(StreamingResponse&& other) noexcept;
  StreamingResponse(const StreamingResponse&) = delete;
  StreamingResponse& operator=(const StreamingResponse&) = delete;

  std::uint16_t status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body as received (raw bytes, any size >= 1); nullopt at the clean end;
  // an error when the transfer fails during the body. Cancellable; cancelling it ends the
  // transfer, and later calls fail with TransportError::Cancelled. One call at a time.
  runtime::Async<Result<std::optional<std::string>>> next_chunk();

 private:
  friend class detail::StreamSink;
  StreamingResponse(std::shared_ptr<detail::StreamSink> sink, std::uint16_t status, std::vector<Header> headers);
  void end();

  std::shared_ptr<detail::StreamSink> sink_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
};

// Thread-safe and shared. Its options apply to its own requests only: the clients share the
// process's HTTP thread and its idle connections, except that a client that reuses none opens a
// connection of its own for each request.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Aborts outstanding transfers (they fail with TransportError::Cancelled) and returns once they
  // have ended; the last client alive also stops and joins the HTTP thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Buffers the whole response. Cancelling the awaiting coroutine removes the transfer at once.
  runtime::Async<Result<Response>> send(Request request);
  // Returns once the response head has arrived; the body is then read chunk by chunk. Destroying
  // the StreamingResponse (or cancelling a next_chunk) ends the transfer. The body is held back
  // (curl pauses the transfer) while more than a few hundred KiB wait unread.
  runtime::Async<Result<StreamingResponse>> open(Request request);

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace platform::http
