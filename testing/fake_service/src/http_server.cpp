/*
 * Runs a loopback HTTP server on Asio coroutines and Beast that answers from a Router and distorts
 * the answers as a FaultBook dictates. start() binds the port and launches accept_loop() and the
 * worker threads; each accepted connection gets a strand and a session(), which reads requests in
 * turn and passes them to serve(). serve() matches, authorizes, takes a fault and logs the
 * request, then sends what Impl::respond() built: whole, streamed in chunks, trickled or cut
 * short. A connection's coroutines share its strand, so they use its socket without a lock. The
 * router, fault book and log are held by reference and must outlive the server.
 */
#include "fake_service/http_server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/log.hpp"

namespace fake_service::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = platform::json;
using tcp = asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;

// Makes awaited operations return their error code as a value in a tuple, so a client hanging up
// is an ordinary branch and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class View>
std::string text(const View& view) {
  return std::string(view.data(), view.size());
}

// Held by shared_ptr because a session and the peer watcher of a stream can both be using the
// socket; whichever ends last frees it.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  // Errors are ignored, so closing a socket that the peer has already reset, or closing twice,
  // does no harm.
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  tcp::socket socket;
};

// Wakes a stream's writer: the timer both paces heartbeats and, cancelled, signals news.
struct StreamSignal {
  explicit StreamSignal(tcp::socket::executor_type executor) : timer(executor) {}
  asio::steady_timer timer;
  bool peer_gone = false;  // touched only on the connection's strand
};

// Ends a stream exactly once, however the connection's coroutine unwinds.
class StreamGuard {
 public:
  // The stream may be null, which is the case for an answer with a plain body.
  explicit StreamGuard(std::shared_ptr<BodyStream> stream) : stream_(std::move(stream)) {}
  ~StreamGuard() {
    if (stream_) stream_->stop();
  }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  std::shared_ptr<BodyStream> stream_;
};

struct Decoded {
  Request request;
  bool target_ok = true;
};

// Turns Beast's request into the service's own Request, copying the text and moving the body. If
// the path, its segments or the query can't be decoded, `target_ok` is false, the segments and
// query parameters stay empty, and `path` falls back to the raw path so that fault matching and
// the log still have something to work with.
Decoded decode_request(BeastRequest&& in) {
  Decoded out;
  Request& r = out.request;
  r.method = text(in.method_string());
  r.target = text(in.target());
  auto target = url::split_target(r.target);
  r.raw_path = std::move(target.raw_path);
  r.query = std::move(target.query);
  auto path = url::percent_decode(r.raw_path);
  auto segments = url::decode_segments(r.raw_path);
  auto params = url::parse_query(r.query);
  if (path && segments && params) {
    r.path = std::move(*path);
    r.segments = std::move(*segments);
    r.query_params = std::move(*params);
  } else {
    out.target_ok = false;
    r.path = r.raw_path;
  }
  for (const auto& field : in) r.headers.emplace_back(text(field.name_string()), text(field.value()));
  r.body = std::move(in.body());
  return out;
}

Response status_fault_response(const Fault& fault) {
  Response response;
  response.status = fault.status;
  response.content_type = fault.content_type;
  // An empty fault body means a default JSON error that names the status.
  response.body = !fault.body.empty() ? fault.body
                                      : json::compact(json::Json{{"error", "scripted_fault"},
                                                                 {"message", fmt::format("scripted status {}", fault.status)}});
  if (fault.retry_after) response.headers.emplace_back("Retry-After", *fault.retry_after);
  return response;
}

// Changes one value of the route's JSON answer; a fault that doesn't fit the answer is a 500, so
// a mistyped pointer shows up in the test rather than passing silently.
void apply_patch(const Fault& fault, Response& response) {
  try {
    json::Json body = json::Json::parse(response.body);
    const json::Json::json_pointer pointer(fault.json_pointer);
    if (fault.patch_value) {
      // Assigning through the pointer adds a missing object key: `/b` on `{"a":1}` gives an object
      // with both keys.
      body[pointer] = *fault.patch_value;
    } else {
      // Deleting needs the container, so the pointer is split into its parent and last token. at()
      // throws if the parent is missing, which ends in the 500 below.
      json::Json& parent = body.at(pointer.parent_pointer());
      if (parent.is_array()) {
        // For an array the last token is an index: `/items/1` on `{"items":[10,20,30]}` leaves
        // `[10,30]`. An index past the end throws.
        parent.erase(std::stoul(pointer.back()));
      } else if (parent.erase(pointer.back()) == 0) {
        throw std::out_of_range("no such key");
      }
    }
    response.body = json::compact(body);
  } catch (const std::exception& e) {
    response = error_response(500, "fault_not_applicable", fmt::format("patch {} failed: {}", fault.json_pointer, e.what()));
  }
}

// `body` with `padding` bytes of "x" in place of its first "@@", a piece at a time: the writer asks
// for the next piece only once the last one is on the socket, so a slow reader holds it back.
class PaddedBody final : public BodyStream {
 public:
  // Without a marker the whole body becomes the head, and the padding follows it.
  PaddedBody(std::string body, std::uint64_t padding) : left_(padding) {
    const auto marker = body.find("@@");
    head_ = marker == std::string::npos ? body : body.substr(0, marker);
    tail_ = marker == std::string::npos ? std::string() : body.substr(marker + 2);
  }
  // All data is on hand from the start, so it wakes the writer at once and has no later news to
  // signal.
  void start(std::function<void()> wake) override { wake(); }
  // A body `ab@@cd` with 600000 bytes of padding takes four pulls: `ab` with 262144 bytes, then
  // 262144, then 75712, and finally `cd` with the finish mark. Each pull either carries data or
  // finishes, so the writer never has to wait on this stream.
  Pull pull() override {
    Pull out;
    if (!head_.empty()) out.chunks.push_back(std::exchange(head_, {}));
    if (left_ > 0) {
      const std::uint64_t piece = std::min<std::uint64_t>(left_, kPiece);
      out.chunks.emplace_back(piece, 'x');
      left_ -= piece;
      return out;
    }
    if (!tail_.empty()) out.chunks.push_back(std::exchange(tail_, {}));
    out.end = End::kFinish;
    return out;
  }
  void stop() override {}
  // Zero means no heartbeat.
  std::chrono::milliseconds idle_interval() const override { return std::chrono::milliseconds(0); }
  std::string idle_chunk() const override { return {}; }

 private:
  static constexpr std::uint64_t kPiece = 256 * 1024;
  std::string head_;
  std::string tail_;
  std::uint64_t left_;
};

// Empties `response.body` by moving it out, so the response's body can't be used again afterwards.
bhttp::response<bhttp::string_body> to_beast(Response& response, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(11);
  out.result(response.status);
  // Beast knows no phrase for an unregistered code; say none rather than "<unknown-status>".
  out.reason(platform::http::reason_phrase(static_cast<std::uint16_t>(response.status)));
  out.set(bhttp::field::server, "halvex-fake-service");
  out.set(bhttp::field::content_type, response.content_type);
  // insert() adds a field where set() would replace it, so repeated names such as Set-Cookie all
  // survive.
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  // Works out Content-Length from the body, so it has to come after the body is in place.
  out.prepare_payload();
  return out;
}

}  // namespace

struct HttpServer::Impl {
  Impl(ServerOptions o, const Router& r, FaultBook& f, RequestLog& l)
      : options(o), router(r), faults(f), log(l), acceptor(ioc) {}

  // The threads run inside `ioc`, so they must be stopped and joined before the members are
  // destroyed. A worker can't join itself, so the server must not be destroyed from one of its own
  // threads.
  ~Impl() {
    ioc.stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  Response respond(const Decoded& decoded, const Router::Match& match, AuthResult auth, const std::optional<Fault>& fault) const;

  const ServerOptions options;
  const Router& router;
  FaultBook& faults;
  RequestLog& log;
  asio::io_context ioc;  // destroyed after the acceptor, and with it every connection's coroutine
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  // The port actually bound, filled in by start().
  std::uint16_t port = 0;
};

// Builds the answer without touching the socket. Fault kinds it doesn't test for, such as delays,
// drops and trickles, leave the answer as it is; serve() acts on those.
Response HttpServer::Impl::respond(const Decoded& decoded, const Router::Match& match, AuthResult auth,
                                   const std::optional<Fault>& fault) const {
  // These two kinds come before the target, route and auth checks, so they also hit requests that
  // would otherwise get a 400, 401, 404 or 405, and the route's handler doesn't run.
  if (fault && fault->kind == FaultKind::kStatus) return status_fault_response(*fault);
  if (fault && fault->kind == FaultKind::kOversizedBody) {
    Response response;
    response.content_type = fault->content_type;
    response.stream = std::make_shared<PaddedBody>(fault->body, fault->padding_bytes);
    return response;
  }
  if (!decoded.target_ok) return error_response(400, "bad_target", "the request target is not validly encoded");
  if (match.route == nullptr) {
    // A path that exists under another method is a 405; an unknown path is a 404.
    return match.path_known ? error_response(405, "method_not_allowed", "method not allowed")
                            : error_response(404, "no_route", "no such route");
  }
  if (auth == AuthResult::kMissing || auth == AuthResult::kWrong) {
    return error_response(401, "unauthorized", "missing or invalid bearer token");
  }
  if (auth == AuthResult::kNoSuchTarget) return error_response(404, "space_not_found", "no such space");
  Response response;
  // An exception in a handler becomes a 500 for this request; its text goes to the log and not to
  // the client.
  try {
    response = match.route->handle(decoded.request, match.params);
  } catch (const std::exception& e) {
    platform::log::get("fake_service::http")->error("route {} failed: {}", match.route->name, e.what());
    return error_response(500, "internal", "the route failed");
  }
  // The handler has already run, so its side effects stand although the client is told of a
  // failure. The stream it may have opened is stopped here because the answer holding it is thrown
  // away.
  if (fault && fault->kind == FaultKind::kStatusAfterRoute) {
    if (response.stream) response.stream->stop();
    return status_fault_response(*fault);
  }
  if (fault && (fault->kind == FaultKind::kReplaceBody || fault->kind == FaultKind::kPatchJson)) {
    if (response.stream) {
      response.stream->stop();
      // serve() looks at the stream before the body, so a stream left in place would hide the new
      // body. The route's status is kept when the body is replaced.
      response.stream.reset();
    }
    if (fault->kind == FaultKind::kReplaceBody) {
      response.body = fault->body;
      response.content_type = fault->content_type;
    } else {
      apply_patch(*fault, response);
    }
  }
  return response;
}

namespace {

// Runs beside the writer of a stream to notice a hang-up while nothing is being written. It reads
// and discards until the read fails, which also happens when the writer closes the socket, so it
// ends with the stream.
asio::awaitable<void> watch_peer(std::shared_ptr<Connection> conn, std::shared_ptr<StreamSignal> signal) {
  std::array<char, 512> scratch{};
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
  }
  // Set before the cancel, so the writer finds it true when the wait returns.
  signal->peer_gone = true;
  signal->timer.cancel();
}

// `data` is taken by value because the chunk only refers to its bytes; the coroutine's frame keeps
// them alive until the write is done.
asio::awaitable<bool> write_chunk(std::shared_ptr<Connection> conn, std::string data) {
  const auto chunk = bhttp::make_chunk(asio::buffer(data));
  auto [ec, n] = co_await asio::async_write(conn->socket, chunk, kTuple);
  co_return !ec;
}

// Reads (and drops) what the client sends until it hangs up, then closes: a peer gone silent.
asio::awaitable<void> stay_silent(std::shared_ptr<Connection> conn) {
  std::array<char, 512> scratch{};
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
  }
  conn->close();
}

// How an answer is cut by a fault.
enum class Cut { kNone, kDrop, kStall };

// Sends the head, then moves chunks from the stream to the socket until it finishes, aborts or the
// peer leaves. The connection is always given up afterwards.
asio::awaitable<void> run_stream(std::shared_ptr<Connection> conn, std::shared_ptr<BodyStream> stream, unsigned status,
                                 std::string content_type, Headers headers, Cut cut) {
  bhttp::response<bhttp::empty_body> head;
  head.version(11);
  head.result(status);
  head.reason(platform::http::reason_phrase(static_cast<std::uint16_t>(status)));
  head.set(bhttp::field::server, "halvex-fake-service");
  head.set(bhttp::field::content_type, content_type);
  head.set(bhttp::field::cache_control, "no-cache");
  for (const auto& [name, value] : headers) head.insert(name, value);
  head.keep_alive(false);
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  auto [head_ec, head_n] = co_await bhttp::async_write_header(conn->socket, serializer, kTuple);
  // A cut stream gets its head and no chunk. start() hasn't been called at this point, yet the
  // guard in serve() still calls stop(), so a stream must accept stop() without start().
  if (!head_ec && cut == Cut::kStall) {
    auto silence = stay_silent(conn);
    co_await std::move(silence);
    co_return;
  }
  if (head_ec || cut == Cut::kDrop) {
    conn->close();
    co_return;
  }

  auto signal = std::make_shared<StreamSignal>(conn->socket.get_executor());
  // The wake-up may come from another thread, and a timer isn't thread-safe, so the cancel is
  // posted to the strand. The callback shares ownership of the signal, so a wake-up that arrives
  // after this coroutine has ended still finds a live timer.
  stream->start([signal] { asio::post(signal->timer.get_executor(), [signal] { signal->timer.cancel(); }); });
  asio::co_spawn(conn->socket.get_executor(), watch_peer(conn, signal), asio::detached);

  bool ok = true;
  while (ok) {
    BodyStream::Pull pull = stream->pull();
    for (auto& chunk : pull.chunks) {
      auto write = write_chunk(conn, std::move(chunk));
      ok = co_await std::move(write);
      if (!ok) break;
    }
    // Chunks pulled together with an abort have been written by now. Leaving without the last
    // chunk makes the client see an incomplete body.
    if (!ok || signal->peer_gone || pull.end == BodyStream::End::kAbort) break;
    if (pull.end == BodyStream::End::kFinish) {
      // The zero-length chunk that tells the client the body is complete.
      const auto last = bhttp::make_chunk_last();
      [[maybe_unused]] auto [ec, n] = co_await asio::async_write(conn->socket, last, kTuple);
      break;
    }
    // Writing took time, and anything queued meanwhile was signalled while no wait was armed:
    // look again before sleeping. Between an empty pull and the wait nothing else runs on this
    // strand, so a later signal always finds the wait armed.
    if (!pull.chunks.empty()) continue;
    const auto idle = stream->idle_interval();
    if (idle.count() > 0) {
      signal->timer.expires_after(idle);
    } else {
      // Without a heartbeat the wait has no real deadline; only a cancel from the stream or from
      // watch_peer() ends it.
      signal->timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto [wait_ec] = co_await signal->timer.async_wait(kTuple);
    if (signal->peer_gone) break;
    // No error means the interval ran out with no news, so a heartbeat is due. A cancelled wait
    // means news, and the loop pulls again.
    if (!wait_ec) {
      auto write = write_chunk(conn, stream->idle_chunk());
      ok = co_await std::move(write);
    }
  }
  conn->close();
}

// Writes the head and half of the body, then closes (kDrop: the client sees a response cut short)
// or falls silent (kStall: the client sees a peer that stopped sending).
asio::awaitable<void> write_truncated(std::shared_ptr<Connection> conn, std::string wire, Cut cut) {
  const auto head_end = wire.find("\r\n\r\n");
  const std::size_t body_start = head_end == std::string::npos ? wire.size() : head_end + 4;
  // The head still announces the full length. With a 100-byte head and a 41-byte body, 100 + 20 =
  // 120 bytes are sent. An empty body can't be halved, so then the complete answer goes out before
  // the close or the silence.
  const std::size_t keep = body_start + (wire.size() - body_start) / 2;
  auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(wire.data(), keep), kTuple);
  if (!ec && cut == Cut::kStall) {
    auto silence = stay_silent(conn);
    co_await std::move(silence);
    co_return;
  }
  conn->close();
}

// Writes the whole answer a few bytes at a time, each write after a pause, then closes.
asio::awaitable<void> write_trickling(std::shared_ptr<Connection> conn, std::string wire, std::uint64_t piece,
                                      std::chrono::milliseconds interval) {
  // A piece of 0 would never advance `at` and would loop forever, so at least one byte is sent per
  // write.
  piece = std::max<std::uint64_t>(piece, 1);
  asio::steady_timer timer(conn->socket.get_executor());
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    // The last piece may be shorter: 250 bytes in pieces of 100 go out as 100, 100 and 50. The
    // pause comes after each write, the last one included, so the close follows one interval after
    // the final byte.
    const std::size_t length = std::min<std::size_t>(piece, wire.size() - at);
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(wire.data() + at, length), kTuple);
    if (ec) break;
    timer.expires_after(interval);
    [[maybe_unused]] auto [wait_ec] = co_await timer.async_wait(kTuple);
  }
  conn->close();
}

// Serves one request; answers whether the connection may carry another.
asio::awaitable<bool> serve(HttpServer::Impl& impl, std::shared_ptr<Connection> conn, BeastRequest beast_request) {
  // Read first, since the next line moves the request away.
  const bool keep_alive = beast_request.keep_alive();
  const Decoded decoded = decode_request(std::move(beast_request));
  const Request& request = decoded.request;
  const Router::Match match =
      decoded.target_ok ? impl.router.match(request.method, request.segments) : Router::Match{};
  const AuthResult auth = match.route != nullptr && match.route->authorize ? match.route->authorize(request, match.params)
                                                                           : AuthResult::kNotChecked;
  const std::string route_name = match.route != nullptr ? match.route->name : std::string();
  // Asked for every request, including unrouted and unauthorized ones, so those also use up a
  // rule's `skip` and `times`. Without a route the name is empty, which fits only rules that name
  // no route.
  const std::optional<Fault> fault = impl.faults.take(request.method, route_name, request.path);

  RequestRecord record;
  record.method = request.method;
  record.target = request.target;
  record.raw_path = request.raw_path;
  record.path = request.path;
  record.query = request.query;
  record.query_params = request.query_params;
  record.route = route_name;
  record.auth = auth;
  record.content_type = request.header("Content-Type");
  record.user_agent = request.header("User-Agent");
  record.authorization_sent = request.header("Authorization").has_value();
  record.body = request.body;
  if (fault) record.fault = fault->kind;
  // Logged before the delay and the answer, so a request can be seen in the log while its response
  // is still held back. The returned number lets the status be filled in later.
  const std::uint64_t seq = impl.log.append(std::move(record));

  // The delay applies to a fault of any kind that has one, so a status or a drop can be delayed
  // too.
  if (fault && fault->delay.count() > 0) {
    asio::steady_timer timer(conn->socket.get_executor(), fault->delay);
    [[maybe_unused]] auto [ec] = co_await timer.async_wait(kTuple);
  }
  if (fault && fault->kind == FaultKind::kDropBeforeResponse) {
    conn->close();
    co_return false;
  }

  Response response = impl.respond(decoded, match, auth, fault);
  // Covers the stream from here to every exit below, including the destruction of a suspended
  // coroutine when the server shuts down.
  const StreamGuard guard(response.stream);
  const Cut cut = !fault                                         ? Cut::kNone
                  : fault->kind == FaultKind::kDropMidResponse  ? Cut::kDrop
                  : fault->kind == FaultKind::kStallMidResponse ? Cut::kStall
                                                                : Cut::kNone;
  // A response that is to be cut short gets no status in the log. For a stream the status is
  // recorded before the first byte is sent.
  if (cut == Cut::kNone) impl.log.set_status(seq, response.status);

  // Streams are handled first, so trickling applies only to answers with a plain body.
  if (response.stream) {
    auto streaming = run_stream(conn, response.stream, response.status, response.content_type, response.headers, cut);
    co_await std::move(streaming);
    co_return false;
  }
  // A trickled answer closes its connection, and says so.
  const bool trickle = fault && fault->kind == FaultKind::kTrickle;
  auto out = to_beast(response, keep_alive && !trickle);
  if (trickle) {
    // The answer is serialized to text because the slow and cut writers work on byte positions,
    // not on a Beast message.
    std::ostringstream wire;
    wire << out;
    auto trickling = write_trickling(conn, wire.str(), fault->trickle_bytes, fault->trickle_interval);
    co_await std::move(trickling);
    co_return false;
  }
  if (cut != Cut::kNone) {
    std::ostringstream wire;
    wire << out;
    auto truncated = write_truncated(conn, wire.str(), cut);
    co_await std::move(truncated);
    co_return false;
  }
  auto [ec, n] = co_await bhttp::async_write(conn->socket, out, kTuple);
  co_return !ec && keep_alive;
}

// Reads requests one after another until the client leaves, an error occurs or serve() says the
// connection is done. Every way out of the loop reaches the close at the end.
asio::awaitable<void> session(HttpServer::Impl& impl, std::shared_ptr<Connection> conn) {
  // Outlives the loop's iterations because a read may take in bytes of the next request; a buffer
  // per request would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(impl.options.max_body_bytes);
    // The header is read apart from the body so that a client waiting for 100 Continue gets it
    // before it sends the body. A client closing an idle connection also ends up in the error
    // branch.
    auto [head_ec, head_n] = co_await bhttp::async_read_header(conn->socket, buffer, parser, kTuple);
    if (head_ec) break;
    const auto expect = parser.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      bhttp::response<bhttp::empty_body> proceed(bhttp::status::continue_, 11);
      auto [ec, n] = co_await bhttp::async_write(conn->socket, proceed, kTuple);
      if (ec) break;
    }
    auto [body_ec, body_n] = co_await bhttp::async_read(conn->socket, buffer, parser, kTuple);
    // The rest of the body is still unread and would be taken for the next request, so the refusal
    // announces a close and the loop ends.
    if (body_ec == bhttp::error::body_limit) {
      Response refusal = error_response(413, "too_large", "request body too large");
      auto out = to_beast(refusal, false);
      [[maybe_unused]] auto [ec, n] = co_await bhttp::async_write(conn->socket, out, kTuple);
      break;
    }
    if (body_ec) break;
    auto serving = serve(impl, conn, parser.release());
    const bool again = co_await std::move(serving);
    if (!again) break;
  }
  conn->close();
}

asio::awaitable<void> accept_loop(HttpServer::Impl& impl) {
  for (;;) {
    // One strand per connection: its handlers don't overlap even with several worker threads,
    // while different connections can run in parallel.
    auto strand = asio::make_strand(impl.ioc);
    auto [ec, socket] = co_await impl.acceptor.async_accept(strand, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl.acceptor.is_open()) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(impl.ioc, std::chrono::milliseconds(20));
      [[maybe_unused]] auto [pause_ec] = co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    // Turns off the delay that gathers small writes, so stream chunks and trickled pieces leave
    // when they are written.
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(conn->socket.get_executor(), session(impl, conn), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs; destroying Impl stops and
// joins the workers.
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port; }

// Sets up the listening socket before any coroutine or thread exists, so a failure returns with
// nothing to wind down.
platform::Result<std::unique_ptr<HttpServer>> HttpServer::start(ServerOptions options, const Router& router,
                                                               FaultBook& faults, RequestLog& log) {
  auto impl = std::make_unique<Impl>(options, router, faults, log);
  // Bound to the loopback address, so only the same machine can connect.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before it succeeded, which keeps the first error for the
  // report. Address reuse has to be set before bind() to have an effect.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::fail(platform::Error::from_error_code(ec).add_context(fmt::format("listen on 127.0.0.1:{}", options.port)));
  }
  // Asks the socket rather than the options: with port 0 the system picks a free port, and port()
  // must report that one.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  // Impl lives on the heap, so this reference and the threads' reference to `ioc` stay valid when
  // the unique_ptr is moved into the server.
  asio::co_spawn(impl->ioc, accept_loop(*impl), asio::detached);
  // Zero threads would leave nobody to run the coroutines, so at least one is started.
  const std::size_t thread_count = options.threads == 0 ? 1 : options.threads;
  for (std::size_t i = 0; i < thread_count; ++i) {
    impl->threads.emplace_back([&ioc = impl->ioc] {
      // An exception out of a handler leaves run() but doesn't stop the context, so the thread
      // logs it and goes back in. A normal return means the context was stopped or ran out of
      // work, and the thread ends.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          platform::log::get("fake_service::http")->error("connection handler failed: {}", e.what());
        }
      }
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace fake_service::http
