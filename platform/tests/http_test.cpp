/*
 * Drives the HTTP client over loopback against an in-process server whose routes each misbehave,
 * or behave, in one particular way. A test builds a Request, hands it to Client::send for a
 * buffered reply or to Client::open for a streamed one, and blocks on the coroutine's future; it
 * then checks the client's result against what the server recorded. Handlers and client coroutines
 * run on other threads than the test body, so the two sides meet through the server's counters and
 * gates, and tests poll for effects such as a hang-up. Failures before the response head come back
 * as an error, while later ones leave a response carrying a body error, or surface from
 * next_chunk. Most fault groups are tables of named cases run through one parameterized body.
 */
#include "platform/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "http_test_server.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "test_support/eventually.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = TransportError::Kind;
using runtime::Async;
using test_server::Exchange;
using testing::HasSubstr;
using testing::Not;
using test_support::eventually;

// Only turns a hang into a failure; no test expects to come near it.
constexpr Clock::duration kHangGuard = 20s;

// Letters cycle with period 23, which shares no factor with the power-of-two piece sizes, so a
// lost, repeated or swapped piece shows up in a comparison. The offset lets a body be made in
// parts: 65536 % 23 is 9, so the second 64 KiB piece starts with 'j', just as the whole pattern
// does at that position.
std::string pattern(std::size_t size, std::size_t offset = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (offset + i) % 23);
  return out;
}

// Gives nullopt for an error that did not come from the transport, which the table of broken body
// sources relies on to recognise the source's own error.
std::optional<Kind> kind_of(const Error& error) { return transport_error_kind(error); }

// A loopback port nothing listens on (any more).
std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The number is read while the acceptor is still bound;
  // its destructor then closes the socket, so a later connect finds no listener.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// ---- routes ----------------------------------------------------------------------------------

// Answers with the status named by X-Reply-Status, the request body echoed back, and two
// same-named headers whose order the client must keep.
Async<void> echo(Exchange& exchange) {
  const auto& request = exchange.request();
  // A request without X-Reply-Status gets 200. The header must hold a number, as std::stoi throws
  // on anything else.
  const test_server::Reply reply{static_cast<unsigned>(std::stoi(request.header("X-Reply-Status").value_or("200"))),
                                 request.body,
                                 {{"X-Method", request.method}, {"X-Order", "first"}, {"X-Order", "second"}}};
  co_await exchange.respond(reply);
}

// Sends nothing at all, so the client stays in the phase before the head until it times out,
// stalls or is cancelled.
Async<void> never_answer(Exchange& exchange) { co_await exchange.wait_for_hangup(); }

Async<void> head_then_stall(Exchange& exchange) {
  // Declares 100 bytes and sends 10. With 90 outstanding and the connection held open, the client
  // has the head and a partial body but cannot finish by itself.
  co_await exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  co_await exchange.wait_for_hangup();
}

// Same partial reply as head_then_stall, but the handler returns rather than waiting, so the
// client sees the body end 90 bytes short instead of going silent.
Async<void> head_then_drop(Exchange& exchange) {
  co_await exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
}

Async<void> redirect(Exchange& exchange) {
  // The target is a route that exists, so a client that followed the redirect would succeed there
  // and be noticed by its status and by a second recorded request.
  const test_server::Reply reply{302, "moved", {{"Location", "/echo"}}};
  co_await exchange.respond(reply);
}

// Three chunked pieces; the second and third wait for the test to open gates 0 and 1.
Async<void> pieces(Exchange& exchange) {
  co_await exchange.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  // In chunked coding each piece is its size in hex, CRLF, the bytes, CRLF. The zero-size chunk
  // written with "third" is what ends the body.
  co_await exchange.write("5\r\nfirst\r\n");
  co_await exchange.wait_for(exchange.server().gates[0]);
  co_await exchange.write("6\r\nsecond\r\n");
  co_await exchange.wait_for(exchange.server().gates[1]);
  co_await exchange.write("5\r\nthird\r\n0\r\n\r\n");
}

// An interim 103 before the real head, whose headers are not the response's.
Async<void> interim_then_final(Exchange& exchange) {
  // Both heads go out in one write, so the client has to find the boundary between them itself and
  // not treat the end of the first as the start of a body.
  co_await exchange.write(
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok");
}

Async<void> one_piece_then_wait(Exchange& exchange) {
  // The terminating zero-size chunk is never sent, so after "first" the stream is neither ended
  // nor failed and a further read has to wait.
  co_await exchange.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  co_await exchange.wait_for_hangup();
}

// 64 MiB is exactly 1024 pieces of kBigPiece. The routes below step by whole pieces, so the size
// must stay a multiple of it for the bytes sent to match the declared length.
constexpr std::size_t kBigBody = 64 * 1024 * 1024;
constexpr std::size_t kBigPiece = 64 * 1024;

// kBigBody bytes of pattern(), counting in Server::streamed what the socket took.
Async<void> big(Exchange& exchange) {
  const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kBigBody);
  co_await exchange.write(head);
  for (std::size_t offset = 0; offset < kBigBody; offset += kBigPiece) {
    const std::string piece = pattern(kBigPiece, offset);
    co_await exchange.write(piece);
    // Added after the write has completed, so a client that stops reading makes this counter stand
    // still. The back-pressure test watches for that.
    exchange.server().streamed += kBigPiece;
  }
}

// The same bytes chunked, without a declared length: only counting what arrives can stop them.
Async<void> big_chunked(Exchange& exchange) {
  co_await exchange.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::size_t offset = 0; offset < kBigBody; offset += kBigPiece) {
    // The size line is hexadecimal: 65536 is written as "10000". The offset goes to pattern() so
    // that the joined chunks equal pattern(kBigBody).
    const std::string piece = fmt::format("{:x}\r\n{}\r\n", kBigPiece, pattern(kBigPiece, offset));
    co_await exchange.write(piece);
    exchange.server().streamed += kBigPiece;
  }
  co_await exchange.write("0\r\n\r\n");
}

// A refusal whose declared body is far longer than any client takes.
Async<void> big_refusal(Exchange& exchange) {
  const std::string head = fmt::format("HTTP/1.1 409 Conflict\r\nContent-Length: {}\r\n\r\n", kBigBody);
  co_await exchange.write(head);
  // Unlike big, this leaves Server::streamed alone; its test looks at the part of the body that
  // the client kept.
  for (std::size_t offset = 0; offset < kBigBody; offset += kBigPiece) {
    const std::string piece = pattern(kBigPiece, offset);
    co_await exchange.write(piece);
  }
}

// Reads chunks until `want` bytes have come, or the body ends or fails.
Async<Result<std::string>> read_at_least(StreamingResponse* response, std::size_t want) {
  std::string got;
  // Whole chunks are appended, so the result can be longer than asked for. Passing more than the
  // body holds, such as kBigBody + 1, makes the loop run on to the end of the body and so checks
  // that the end arrives too.
  while (got.size() < want) {
    auto operation = response->next_chunk();
    auto chunk = co_await std::move(operation);
    // A failure discards what was gathered so far; callers get either the text or the error.
    if (!chunk) co_return fail(std::move(chunk.error()));
    // An empty optional is the end of the body. It is not an error here, so a short body comes
    // back as it is and the caller compares it.
    if (!*chunk) break;
    // The end is signalled by the optional, so a chunk without bytes would mean nothing to a
    // reader; it is made a failure rather than skipped.
    if ((*chunk)->empty()) co_return fail(Error("an empty chunk"));
    got += **chunk;
  }
  co_return got;
}

// ---- fixture ---------------------------------------------------------------------------------

class HttpTest : public testing::Test {
 protected:
  // Routes are registered before a test body runs, so no request can reach the server ahead of its
  // handler.
  HttpTest() {
    server_.route("/echo", echo);
    server_.route("/never", never_answer);
    server_.route("/stall-body", head_then_stall);
    server_.route("/drop-body", head_then_drop);
    server_.route("/redirect", redirect);
    server_.route("/pieces", pieces);
    server_.route("/one-piece", one_piece_then_wait);
    server_.route("/interim", interim_then_final);
    server_.route("/big", big);
    server_.route("/big-chunked", big_chunked);
    server_.route("/big-refusal", big_refusal);
  }

  // Runs a coroutine on a strand of the runtime and hands back its result.
  template <class T>
  T run(Async<T> work) {
    // Blocks the calling test thread while the runtime's threads do the work. use_future also
    // carries an exception out of the coroutine, which get() rethrows in the test.
    auto future = boost::asio::co_spawn(runtime_.make_strand(), std::move(work), boost::asio::use_future);
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      fmt::print(stderr, "coroutine did not finish\n");
      std::abort();  // it still refers to the test's locals
    }
    return future.get();
  }

  // Sets just the URL and leaves the rest at Request's defaults, so a test spells out only the
  // fields it is about.
  Request get(std::string_view path) const {
    Request request;
    request.url = server_.url(path);
    return request;
  }

  // Members are destroyed in reverse order: the client first, then the server, and the runtime
  // last. A transfer left over by a failed test is thus ended while the runtime that its coroutine
  // runs on still exists.
  runtime::Runtime runtime_{2, 1};
  test_server::Server server_;
  Client client_{ClientOptions{.user_agent = "halvex-desktop-test/1"}};
};

// ---- round trips -----------------------------------------------------------------------------

struct RoundTripCase {
  std::string_view name;
  std::string method;
  std::string body;
  unsigned status;
  // Whether the server must see a Content-Length. It cannot be derived from the body: an empty
  // POST is expected to announce 0, while an empty GET or DELETE is expected to announce nothing.
  bool sends_length;
  // GoogleTest finds this through argument-dependent lookup and prints the case's name in place of
  // a dump of its bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }
};

class HttpRoundTripTest : public HttpTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(HttpRoundTripTest, CarriesMethodHeadersBodyAndStatus) {
  const auto& c = GetParam();
  // The query string is there to check that the target reaches the server complete, not cut down
  // to its path.
  Request request = get("/echo?q=1");
  request.method = c.method;
  request.body = c.body;
  // X-Reply-Status steers the echo route. The others cover values that are easily damaged on the
  // way: one with an inner space, one with a tab, which is legal in a header value, and one that
  // is empty.
  request.headers = {{"X-Reply-Status", std::to_string(c.status)},
                     {"X-Custom", "plain value"},
                     {"X-Tabbed", "a\tb"},
                     {"X-Empty", ""}};
  auto result = run(client_.send(std::move(request)));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());

  EXPECT_EQ(result->status, c.status);
  EXPECT_FALSE(result->body_error);
  EXPECT_EQ(result->header("x-method"), c.method);  // any case
  std::vector<std::string> order;
  for (const auto& header : result->headers) {
    if (header.name == "X-Order") order.push_back(header.value);
  }
  EXPECT_THAT(order, testing::ElementsAre("first", "second"));
  // A 204 response has no body by definition of HTTP, so nothing is expected back whatever was
  // sent.
  EXPECT_EQ(result->body, c.status == 204 ? "" : c.body);

  // From here on the checks use the request as the server received it, which also shows headers
  // the client library might have added unasked.
  const auto received = server_.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& seen = received[0];
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.target, "/echo?q=1");
  EXPECT_EQ(seen.body, c.body);
  EXPECT_EQ(seen.header("X-Custom"), "plain value");
  EXPECT_EQ(seen.header("X-Tabbed"), "a\tb");
  // libcurl drops a header given as "Name:" with nothing behind it unless it is written in a
  // special form, so presence with an empty value is checked, as distinct from nullopt for
  // absence.
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("User-Agent"), "halvex-desktop-test/1");
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
  EXPECT_EQ(seen.header("Content-Type"), std::nullopt);  // in particular no form type on a POST
  if (c.sends_length) {
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
  } else {
    EXPECT_EQ(seen.header("Content-Length"), std::nullopt);
  }
}

// The last argument turns the case name into the test's name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Methods, HttpRoundTripTest,
    testing::Values(RoundTripCase{"Get", "GET", "", 200, false},
                    RoundTripCase{"Post", "POST", "{\"a\":1}", 201, true},
                    RoundTripCase{"EmptyPost", "POST", "", 200, true},
                    RoundTripCase{"Put", "PUT", "new content", 200, true},
                    RoundTripCase{"Delete", "DELETE", "", 204, false},
                    RoundTripCase{"NotFound", "GET", "", 404, false},
                    RoundTripCase{"ServerError", "POST", "why", 500, true},
                    RoundTripCase{"Unavailable", "PUT", "later", 503, true}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(HttpTest, ARedirectComesBackAsTheResponse) {
  auto result = run(client_.send(get("/redirect")));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->header("location"), "/echo");
  EXPECT_EQ(result->body, "moved");
  // One recorded request shows that the Location was handed to the caller and not fetched.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpTest, AnInterimResponseIsSkipped) {
  auto sent = run(client_.send(get("/interim")));
  ASSERT_TRUE(sent) << fmt::format("{:#}", sent.error());
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->header("X-Final"), "yes");
  EXPECT_EQ(sent->header("Link"), std::nullopt);
  EXPECT_EQ(sent->body, "ok");

  // open() hands over the head by another path than send(), so skipping the interim head is
  // checked there separately.
  auto opened = run(client_.open(get("/interim")));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  EXPECT_EQ(opened->status(), 200);
  EXPECT_EQ(opened->header("Link"), std::nullopt);
  // Asks for 100 bytes of a 2-byte body, so the read has to reach the end and would reveal stray
  // bytes after "ok".
  EXPECT_EQ(run(read_at_least(&*opened, 100)), "ok");
}

TEST_F(HttpTest, ConcurrentSendsEachGetTheirOwnResponse) {
  constexpr int kCount = 16;
  std::vector<std::future<Result<Response>>> futures;
  for (int i = 0; i < kCount; ++i) {
    Request request = get("/echo");
    request.method = "POST";
    // Both the number and the length differ from request to request: body 0 has no pattern and
    // body 15 has 15000 bytes of it. A mix-up between transfers therefore cannot go unnoticed.
    request.body = fmt::format("body {} {}", i, pattern(static_cast<std::size_t>(i) * 1000));
    // Started without waiting, each on a strand of its own, so that the transfers can overlap;
    // run() would finish one before starting the next.
    futures.push_back(
        boost::asio::co_spawn(runtime_.make_strand(), client_.send(std::move(request)), boost::asio::use_future));
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(futures[i].wait_for(kHangGuard), std::future_status::ready);
    auto result = futures[i].get();
    ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
    EXPECT_EQ(result->body, fmt::format("body {} {}", i, pattern(static_cast<std::size_t>(i) * 1000)));
  }
}

struct ReuseCase {
  std::string_view name;
  ClientOptions options;
  int connections;
  friend void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }
};

class HttpConnectionReuseTest : public HttpTest, public testing::WithParamInterface<ReuseCase> {};

TEST_P(HttpConnectionReuseTest, FollowsTheOption) {
  // A client of its own rather than the fixture's, because connection reuse is fixed by the
  // options it is built with.
  Client client(GetParam().options);
  // The requests follow one another, each starting after the previous reply is complete. A single
  // connection can therefore serve all three, and any count above 1 means that reuse did not
  // happen.
  for (int i = 0; i < 3; ++i) {
    auto result = run(client.send(get("/echo")));
    ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  }
  EXPECT_EQ(server_.connections(), GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Options, HttpConnectionReuseTest,
                         testing::Values(ReuseCase{"Reused", ClientOptions{}, 1},
                                         ReuseCase{"FreshEachTime",
                                                   ClientOptions{.user_agent = "",
                                                                 .http1_only = true,
                                                                 .reuse_connections = false},
                                                   3}),
                         [](const testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

// ---- streamed request bodies -----------------------------------------------------------------

constexpr std::size_t kPiece = 64 * 1024;

struct UploadCase {
  std::string_view name;
  std::string method;
  std::size_t piece;  // what the source returns at most, besides what it is asked for
  friend void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }
};

class HttpStreamedBodyTest : public HttpTest, public testing::WithParamInterface<UploadCase> {};

TEST_P(HttpStreamedBodyTest, ArrivesWholeWithTheDeclaredLength) {
  // Past the size from which curl would announce "Expect: 100-continue" and wait for it.
  const std::size_t total = 17 * kPiece + 123;
  // The total is 17 * 65536 + 123 = 1114235 bytes. The extra 123 make the last piece a short one,
  // so the upload does not end on a piece boundary.
  const std::string expected = pattern(total);
  struct Source {
    std::size_t offset = 0;
    std::size_t largest_ask = 0;
    int calls = 0;
  };
  // Shared between the callback, which moves into the client with the request, and the test, which
  // reads the counters afterwards. Capturing expected by reference works because run() does not
  // return before the transfer is over.
  auto source = std::make_shared<Source>();
  Request request = get("/echo");
  request.method = GetParam().method;
  request.body_stream = BodyStream{total, [source, &expected, piece = GetParam().piece](std::size_t max_bytes) {
                                     ++source->calls;
                                     source->largest_ask = std::max(source->largest_ask, max_bytes);
                                     // Limited by what was asked, by the case's own piece size and
                                     // by what remains. With 1000-byte pieces the last one has 235
                                     // bytes; once nothing remains the answer is an empty string.
                                     const auto count = std::min({max_bytes, piece, expected.size() - source->offset});
                                     std::string out = expected.substr(source->offset, count);
                                     source->offset += count;
                                     return Result<std::string>(std::move(out));
                                   }};
  auto result = run(client_.send(std::move(request)));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_EQ(result->status, 200);

  // The client must ask for a bounded amount at a time and not for the whole declared length at
  // once.
  EXPECT_LE(source->largest_ask, kPiece);
  // A lower bound showing that the body was pulled in pieces: at least 1114235 / 65536 = 17 calls
  // for full pieces and 1114235 / 1000 = 1114 for small ones. Rounding down leaves out the short
  // last piece.
  EXPECT_GE(source->calls, static_cast<int>(total / std::min(GetParam().piece, kPiece)));
  const auto received = server_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, GetParam().method);
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(total));
  // The declared length must be what frames the body; chunked coding would mean that the
  // declaration was ignored.
  EXPECT_EQ(received[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(received[0].header("Expect"), std::nullopt);
  // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print two bodies
  // of over a megabyte.
  EXPECT_TRUE(received[0].body == expected) << "body of " << received[0].body.size() << " bytes differs";
}

INSTANTIATE_TEST_SUITE_P(Sources, HttpStreamedBodyTest,
                         testing::Values(UploadCase{"PutFullPieces", "PUT", kPiece},
                                         UploadCase{"PostFullPieces", "POST", kPiece},
                                         UploadCase{"PutSmallPieces", "PUT", 1000}),
                         [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

struct BrokenSourceCase {
  std::string_view name;
  // What BodyStream promises. In these cases the answers fail to keep to it, or fail altogether.
  std::uint64_t declared;
  // The n-th call's answer (from 0).
  Result<std::string> (*answer)(int call, std::size_t max_bytes);
  std::optional<Kind> kind;  // nullopt: the source's own error comes back
  // Must occur in the full error text, context included, so that the message tells which rule the
  // source broke.
  std::string_view text;
  friend void PrintTo(const BrokenSourceCase& c, std::ostream* out) { *out << c.name; }
};

class HttpBrokenSourceTest : public HttpTest, public testing::WithParamInterface<BrokenSourceCase> {};

TEST_P(HttpBrokenSourceTest, AbortsTheTransferWithTheSourcesFault) {
  const auto& c = GetParam();
  Request request = get("/echo");
  request.method = "PUT";
  // The answers are captureless function pointers and cannot count for themselves, so the number
  // of the call is kept here and passed in.
  auto calls = std::make_shared<int>(0);
  request.body_stream = BodyStream{c.declared, [calls, answer = c.answer](std::size_t max_bytes) {
                                     return answer((*calls)++, max_bytes);
                                   }};
  auto result = run(client_.send(std::move(request)));
  ASSERT_FALSE(result);
  // Both sides are optional: for ReadError nullopt must equal nullopt, meaning that the source's
  // error was passed on and not turned into a transport error.
  EXPECT_EQ(kind_of(result.error()), c.kind);
  EXPECT_THAT(result.error().full(), HasSubstr(std::string(c.text)));
  // The server never saw the whole request: the upload was cut off.
  ASSERT_TRUE(eventually([&] { return server_.cut_short() == 1; }, kHangGuard));
  // A request is recorded when it is complete, so one that was cut off must not appear here.
  EXPECT_TRUE(server_.requests().empty());
}

// ProducesTooMuch never stops by itself: it declares 2 * 65536 + 10 = 131082 bytes but answers
// every call in full, so the client has to notice the surplus by counting.
INSTANTIATE_TEST_SUITE_P(
    Faults, HttpBrokenSourceTest,
    testing::Values(
        BrokenSourceCase{"ReadError", 4 * kPiece,
                         [](int call, std::size_t max_bytes) -> Result<std::string> {
                           // Two good pieces go first, so the error strikes in the middle of an
                           // upload and not before it has begun.
                           if (call < 2) return pattern(max_bytes);
                           return fail(Error("disk went away").add_context("reading upload.bin"));
                         },
                         std::nullopt, "reading upload.bin: disk went away"},
        BrokenSourceCase{"EndsEarly", 4 * kPiece,
                         [](int call, std::size_t max_bytes) -> Result<std::string> {
                           // An empty string means the source is finished. After two pieces of
                           // 65536 bytes that is at 131072 of 262144, the two numbers in the
                           // expected message.
                           return call < 2 ? pattern(max_bytes) : std::string();
                         },
                         Kind::kBodySource, "ended after 131072 of the declared 262144 bytes"},
        BrokenSourceCase{"ProducesTooMuch", 2 * kPiece + 10,
                         [](int, std::size_t max_bytes) -> Result<std::string> { return pattern(max_bytes); },
                         Kind::kBodySource, "more than the declared 131082 bytes"},
        BrokenSourceCase{"PieceLargerThanAsked", 4 * kPiece,
                         [](int call, std::size_t max_bytes) -> Result<std::string> {
                           // The first answer is correct and the second is one byte over, 65537
                           // for 65536, which is the smallest excess there can be.
                           return pattern(call < 1 ? max_bytes : max_bytes + 1);
                         },
                         Kind::kBodySource, "when asked for at most 65536"}),
    [](const testing::TestParamInfo<BrokenSourceCase>& info) { return std::string(info.param.name); });

// ---- cancellation ----------------------------------------------------------------------------

struct Outcome {
  // Atomic because the coroutine sets them on a runtime thread while the test thread may read
  // them.
  std::atomic<bool> aborted{false};
  std::atomic<bool> returned{false};
};

// Tells the two ways a send can end apart: a Result, whether success or error, sets returned,
// while cancellation arrives as an exception and sets aborted. The client is a plain pointer and
// must outlive the task; the outcome is shared, so either side may finish first.
Async<void> send_and_record(Client* client, Request request, std::shared_ptr<Outcome> outcome) {
  try {
    auto operation = client->send(std::move(request));
    auto result = co_await std::move(operation);
    outcome->returned = true;
  } catch (const boost::system::system_error& e) {
    outcome->aborted = e.code() == boost::asio::error::operation_aborted;
    // Rethrown so that the task itself still ends as cancelled; swallowing it would make the
    // coroutine look as if it had completed normally.
    throw;
  }
}

TEST_F(HttpTest, CancellingASendEndsItAtOnceAndDropsTheConnection) {
  auto outcome = std::make_shared<Outcome>();
  runtime::Task task = runtime::spawn(runtime_.executor(), send_and_record(&client_, get("/never"), outcome));
  // Waiting for the server to have the request makes sure the abort hits a transfer that is
  // waiting for its reply, not one that is still connecting.
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 1; }, kHangGuard));
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(task.is_finished());

  // Taken before abort(), so the measured time includes the cancellation itself and the polling
  // delay of eventually(). The 50 ms limit has to cover both.
  const auto aborted_at = Clock::now();
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }, kHangGuard));
  const auto took = Clock::now() - aborted_at;

  EXPECT_LT(took, 50ms) << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
  EXPECT_TRUE(outcome->aborted);
  EXPECT_FALSE(outcome->returned);
  // The reply is still owed on this connection, so it must be closed; kept for reuse, it could
  // deliver a late answer to another request.
  EXPECT_TRUE(eventually([&] { return server_.hangups() == 1; }, kHangGuard));
  // The client goes on working after a cancelled transfer.
  auto next = run(client_.send(get("/echo")));
  ASSERT_TRUE(next) << fmt::format("{:#}", next.error());
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpTest, DestroyingTheClientEndsOutstandingTransfersAsCancelled) {
  auto client = std::make_unique<Client>();
  // Spawned directly because run() would block until the reply, and the client has to be destroyed
  // while the transfer is pending.
  auto future = boost::asio::co_spawn(runtime_.make_strand(), client->send(get("/never")), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 1; }, kHangGuard));
  client.reset();
  ASSERT_EQ(future.wait_for(kHangGuard), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result);
  // Here the coroutine itself was not cancelled, so it gets an ordinary error value of kind
  // kCancelled and not the operation_aborted exception of the test above.
  EXPECT_EQ(kind_of(result.error()), Kind::kCancelled);
  EXPECT_TRUE(eventually([&] { return server_.hangups() == 1; }, kHangGuard));
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(HttpTest, TimeOutBeforeTheHeadIsAnError) {
  Request request = get("/never");
  request.timeout = 200ms;
  auto result = run(client_.send(std::move(request)));
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_of(result.error()), Kind::kTimeout);
  EXPECT_THAT(result.error().full(), HasSubstr("timed out"));
}

TEST_F(HttpTest, TimeOutDuringTheBodyIsABodyError) {
  Request request = get("/stall-body");
  request.timeout = 300ms;
  auto result = run(client_.send(std::move(request)));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "0123456789");
  // The head had arrived, so the call succeeds and keeps the 10 bytes received. A caller that
  // looks only at the result or the status would take this body for a complete one.
  ASSERT_TRUE(result->body_error);
  EXPECT_EQ(kind_of(*result->body_error), Kind::kTimeout);
  EXPECT_THAT(result->body_error->full(), HasSubstr("cut short"));
  // The total time-out and the low-speed limit share Kind::kTimeout; is_stall() is what separates
  // them.
  EXPECT_FALSE(is_stall(*result->body_error));
}

// A peer that goes silent is let go by the low-speed limit alone, wherever it stops: before the
// head, in the body of a buffered reply or of a stream. Told apart from the total time-out.
TEST_F(HttpTest, ALowSpeedLimitEndsATransferWhosePeerFallsSilent) {
  // No total time-out is set here. Ten bytes or none within a one-second window is far below 1000
  // bytes per second, so the limit is bound to trip on both silent routes.
  const auto limited = [this](std::string_view path) {
    Request request = get(path);
    request.low_speed = LowSpeedLimit{.bytes_per_second = 1000, .window = 1s};
    return request;
  };
  auto before_head = run(client_.send(limited("/never")));
  ASSERT_FALSE(before_head);
  EXPECT_EQ(kind_of(before_head.error()), Kind::kTimeout);
  EXPECT_TRUE(is_stall(before_head.error())) << before_head.error().full();

  auto buffered = run(client_.send(limited("/stall-body")));
  ASSERT_TRUE(buffered) << fmt::format("{:#}", buffered.error());
  EXPECT_EQ(buffered->body, "0123456789");
  ASSERT_TRUE(buffered->body_error);
  EXPECT_TRUE(is_stall(*buffered->body_error)) << buffered->body_error->full();

  auto opened = run(client_.open(limited("/stall-body")));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  // The route sends 10 bytes, so asking for 100 forces the read past them and into the failure.
  auto streamed = run(read_at_least(&*opened, 100));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(kind_of(streamed.error()), Kind::kTimeout);
  EXPECT_TRUE(is_stall(streamed.error())) << streamed.error().full();

  // The control case: a prompt answer passes under the same limit although its body is tiny or
  // empty, so the limit must not judge by size alone.
  auto answered = run(client_.send(limited("/echo")));
  ASSERT_TRUE(answered) << fmt::format("{:#}", answered.error());
  EXPECT_FALSE(answered->body_error);
}

// A stream held back because its reader is busy is not a slow peer.
TEST_F(HttpTest, ALowSpeedLimitDoesNotCountAStreamItsReaderHoldsBack) {
  Request request = get("/big");
  request.low_speed = LowSpeedLimit{.bytes_per_second = 1000, .window = 1s};
  auto opened = run(client_.open(std::move(request)));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  // Longer than two of the one-second windows with nothing read, so a limit that counted the
  // held-back time would have ended the transfer by now.
  std::this_thread::sleep_for(2500ms);
  auto body = run(read_at_least(&*opened, kBigBody + 1));
  ASSERT_TRUE(body) << fmt::format("{:#}", body.error());
  EXPECT_EQ(body->size(), kBigBody);
}

TEST_F(HttpTest, ABodyCutShortByTheServerIsABodyError) {
  auto result = run(client_.send(get("/drop-body")));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "0123456789");
  ASSERT_TRUE(result->body_error);
  EXPECT_EQ(kind_of(*result->body_error), Kind::kProtocol);
}

TEST_F(HttpTest, ARefusedConnectionIsAConnectError) {
  Request request;
  request.url = fmt::format("http://127.0.0.1:{}/x", closed_port());
  auto result = run(client_.send(std::move(request)));
  ASSERT_FALSE(result);
  EXPECT_EQ(kind_of(result.error()), Kind::kConnect);
  EXPECT_THAT(result.error().full(), HasSubstr("could not connect"));
}

// ---- refused requests ------------------------------------------------------------------------

constexpr std::string_view kSecret = "s3cr3t-Tok3n";

struct RefusedCase {
  std::string_view name;
  // Spoils one aspect of a request that is otherwise meant to be acceptable, so the refusal can be
  // put down to that change.
  void (*spoil)(Request& request);
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class HttpRefusedRequestTest : public HttpTest, public testing::WithParamInterface<RefusedCase> {
 protected:
  // Builds a new request on each call, because sending consumes it and the test needs one for
  // send() and one for open(). The Authorization header puts the secret into every case, including
  // those whose fault lies elsewhere.
  Request spoiled() const {
    Request request = get("/echo");
    request.headers = {{"Authorization", fmt::format("Bearer {}", kSecret), true}};
    GetParam().spoil(request);
    return request;
  }
};

void set_secret_value(Request& request, std::string_view around) {
  // The secret stands on both sides of the bad bytes, so an error message that quoted the value up
  // to the fault, or from it onwards, would be caught either way.
  request.headers.push_back({"X-Token", fmt::format("{}{}{}", kSecret, around, kSecret), true});
}

TEST_P(HttpRefusedRequestTest, FailsAsInvalidBeforeSendingAndNeverQuotesTheSecret) {
  auto sent = run(client_.send(spoiled()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(kind_of(sent.error()), Kind::kInvalidRequest);
  EXPECT_THAT(sent.error().full(), Not(HasSubstr(std::string(kSecret))));

  auto opened = run(client_.open(spoiled()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(kind_of(opened.error()), Kind::kInvalidRequest);
  EXPECT_THAT(opened.error().full(), Not(HasSubstr(std::string(kSecret))));

  // Not a single connection was made, so the checks ran before any network activity and not as a
  // reaction to the server.
  EXPECT_EQ(server_.connections(), 0);
}

// The NUL case gives its length explicitly, since a string_view made from "\0" alone would be
// empty and leave the value unspoiled. The two low-speed cases zero one half of the limit each, as
// both the rate and the window must be positive.
INSTANTIATE_TEST_SUITE_P(
    Requests, HttpRefusedRequestTest,
    testing::Values(RefusedCase{"CrLfInValue", [](Request& r) { set_secret_value(r, "\r\nX-Injected: 1"); }},
                    RefusedCase{"LfInValue", [](Request& r) { set_secret_value(r, "\n"); }},
                    RefusedCase{"NulInValue", [](Request& r) { set_secret_value(r, std::string_view("\0", 1)); }},
                    RefusedCase{"OtherControlInValue", [](Request& r) { set_secret_value(r, "\x01"); }},
                    RefusedCase{"DelInValue", [](Request& r) { set_secret_value(r, "\x7f"); }},
                    RefusedCase{"NameNotAToken", [](Request& r) { r.headers.push_back({"X Bad", "v"}); }},
                    RefusedCase{"FramingHeader", [](Request& r) { r.headers.push_back({"Content-Length", "5"}); }},
                    RefusedCase{"SpaceInUrl", [](Request& r) { r.url += " x"; }},
                    RefusedCase{"NotHttp", [](Request& r) { r.url = "file:///etc/passwd"; }},
                    RefusedCase{"ZeroTimeout", [](Request& r) { r.timeout = 0ms; }},
                    RefusedCase{"ZeroLowSpeedWindow", [](Request& r) { r.low_speed = LowSpeedLimit{1, 0s}; }},
                    RefusedCase{"ZeroLowSpeed", [](Request& r) { r.low_speed = LowSpeedLimit{0, 30s}; }},
                    RefusedCase{"BodyOnHead",
                                [](Request& r) {
                                  r.method = "HEAD";
                                  r.body = "x";
                                }}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(HttpTest, SecretsStayOutOfLogLinesAndErrors) {
  // Log lines can come from the runtime's threads as well as from the test's, so the sink and the
  // final check take the same lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Trace level lets the most detailed lines through too, which are the likeliest to contain a URL
  // or a header.
  auto filter = log::Filter::parse("platform=trace");
  ASSERT_TRUE(filter);
  // The sink refers to mutex and lines on this stack frame, so it must be replaced before they go
  // out of scope.
  log::install(log::Options{*filter, false, [&](std::string_view line) {
                              std::lock_guard lock(mutex);
                              lines.emplace_back(line);
                            }});
  const std::string query_secret = "query-secret-42";
  auto request_to = [&](std::string url) {
    Request request;
    request.url = std::move(url);
    request.headers = {{"Authorization", fmt::format("Bearer {}", kSecret), true}};
    return request;
  };
  auto ok = run(client_.send(request_to(server_.url("/echo?token=" + query_secret))));
  const auto port = closed_port();
  // The second request adds the secret as the password in the URL and fails to connect, so the
  // error path is checked as well as the logging of a success.
  auto refused =
      run(client_.send(request_to(fmt::format("http://user:{}@127.0.0.1:{}/x?token={}", kSecret, port, query_secret))));
  // Replaces the capturing sink before the assertions below. A failing ASSERT returns from the
  // test at once and would otherwise leave the logger calling into destroyed locals.
  log::install(log::options_from_env());

  ASSERT_TRUE(ok);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full(), Not(HasSubstr(std::string(kSecret))));
  EXPECT_THAT(refused.error().full(), Not(HasSubstr(query_secret)));
  // Redaction must leave enough to be of use: scheme, host, port and path still identify the
  // request that failed.
  EXPECT_THAT(refused.error().full(), HasSubstr(fmt::format("http://127.0.0.1:{}/x", port)));
  std::lock_guard lock(mutex);
  ASSERT_GE(lines.size(), 2u);  // both requests were logged
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr(std::string(kSecret))));
    EXPECT_THAT(line, Not(HasSubstr(query_secret)));
  }
}

TEST(HttpRedactUrlTest, KeepsSchemeHostPortAndPathOnly) {
  EXPECT_EQ(redact_url("https://user:pw@sync.example:8443/v1/files?token=abc#frag"),
            "https://sync.example:8443/v1/files");
  EXPECT_EQ(redact_url("http://host"), "http://host");
  // User information runs up to the last "@" before the path, so "a@b@" goes entirely. The "@"
  // inside the path is ordinary text and stays.
  EXPECT_EQ(redact_url("http://a@b@host/p@q"), "http://host/p@q");
  // Text that does not parse is replaced as a whole, because no part of it can be told apart as
  // harmless.
  EXPECT_EQ(redact_url("no scheme?secret"), "(not a URL)");
}

TEST(HttpParseUrlTest, ReadsThePartsATransferWouldUse) {
  using Parts = std::optional<UrlParts>;
  const auto parts = [](std::string scheme, std::optional<std::string> host, std::optional<std::string> port,
                        std::optional<std::string> written) {
    return Parts(UrlParts{std::move(scheme), std::move(host), std::move(port), std::move(written)});
  };
  const std::pair<std::string_view, Parts> cases[] = {
      {"https://sync.example/x?y", parts("https", "sync.example", "443", std::nullopt)},
      {"https://sync.example:443/", parts("https", "sync.example", "443", std::nullopt)},
      {"http://127.0.0.1:5173", parts("http", "127.0.0.1", "5173", "5173")},
      // The host the request goes to, not the user name before "@".
      {"https://halvex.example@evil.example/", parts("https", "evil.example", "443", std::nullopt)},
      // A scheme curl cannot fetch still parses, without a default port.
      {"halvex://localhost/index.html", parts("halvex", "localhost", std::nullopt, std::nullopt)},
      {"sync.example/path", std::nullopt},  // no scheme is guessed
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    const Parts got = parse_url(url);
    // Presence is settled first, and fatally, because the comparisons below dereference both
    // sides.
    ASSERT_EQ(got.has_value(), expected.has_value()) << url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, expected->scheme) << url;
    EXPECT_EQ(got->host, expected->host) << url;
    EXPECT_EQ(got->port, expected->port) << url;
    EXPECT_EQ(got->written_port, expected->written_port) << url;
  }
}

TEST(HttpReasonPhraseTest, StandardPhrasesAndNoneForUnregisteredCodes) {
  // 0, 299 and 599 have no registered phrase and must give an empty string, not a guess from their
  // class.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {200, "OK"}, {204, "No Content"}, {302, "Found"}, {401, "Unauthorized"}, {404, "Not Found"},
      {413, "Payload Too Large"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {503, "Service Unavailable"}, {599, ""}, {0, ""}, {299, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

// ---- streamed responses ----------------------------------------------------------------------

TEST_F(HttpTest, AStreamedResponseArrivesPieceByPieceAsTheServerWritesIt) {
  auto opened = run(client_.open(get("/pieces")));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  // Moved out of the Result, so the response, and with it the running transfer, now belongs to
  // this local.
  StreamingResponse response = std::move(*opened);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.header("content-type"), "text/event-stream");

  // Each piece is read before the server has even written the next one.
  EXPECT_EQ(run(read_at_least(&response, 5)), "first");
  // Opened only after "first" has been read. A client that collected the body before handing it
  // over would wait forever at the read above and run into the hang guard.
  server_.gates[0] = true;
  EXPECT_EQ(run(read_at_least(&response, 6)), "second");
  server_.gates[1] = true;
  EXPECT_EQ(run(read_at_least(&response, 5)), "third");
  // With the three pieces consumed, the end must come as a success holding no chunk, which is
  // different from an error.
  auto end = run(response.next_chunk());
  ASSERT_TRUE(end) << fmt::format("{:#}", end.error());
  EXPECT_EQ(*end, std::nullopt);
  // The end stays the end.
  auto again = run(response.next_chunk());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

TEST_F(HttpTest, AStreamedBodyFailureComesFromNextChunk) {
  auto opened = run(client_.open(get("/drop-body")));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  // The 10 bytes that did arrive are dropped by read_at_least, so only the error shows. A buffered
  // send of the same route would return both.
  auto body = run(read_at_least(&*opened, 1000));
  ASSERT_FALSE(body);
  EXPECT_EQ(kind_of(body.error()), Kind::kProtocol);
}

TEST_F(HttpTest, OpenFailsBeforeTheHeadAsAnError) {
  Request request = get("/never");
  request.timeout = 200ms;
  auto opened = run(client_.open(std::move(request)));
  ASSERT_FALSE(opened);
  // open() completes with the head, so a time-out before it has no response to attach to and is
  // returned as the error of open() itself.
  EXPECT_EQ(kind_of(opened.error()), Kind::kTimeout);
}

TEST_F(HttpTest, DestroyingAStreamEndsItsTransfer) {
  {
    // The inner scope is the point of the test: leaving it destroys the response while the server
    // still holds the body open, and the hang-up below must follow from that alone.
    auto opened = run(client_.open(get("/one-piece")));
    ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
    EXPECT_EQ(run(read_at_least(&*opened, 5)), "first");
  }
  EXPECT_TRUE(eventually([&] { return server_.hangups() == 1; }, kHangGuard));
}

// The counterpart of send_and_record for a pending read. The response is a plain pointer and has
// to outlive the task.
Async<void> read_next_and_record(StreamingResponse* response, std::shared_ptr<Outcome> outcome) {
  try {
    auto operation = response->next_chunk();
    auto chunk = co_await std::move(operation);
    outcome->returned = true;
  } catch (const boost::system::system_error& e) {
    outcome->aborted = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
}

TEST_F(HttpTest, CancellingNextChunkEndsTheStreamAtOnce) {
  auto opened = run(client_.open(get("/one-piece")));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  StreamingResponse response = std::move(*opened);
  EXPECT_EQ(run(read_at_least(&response, 5)), "first");

  auto outcome = std::make_shared<Outcome>();
  runtime::Task task = runtime::spawn(runtime_.executor(), read_next_and_record(&response, outcome));
  // The server sees nothing when a read begins, so there is no event to wait for. The pause gives
  // the coroutine time to reach its wait, and the check after it confirms that it has not
  // finished.
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(task.is_finished());
  const auto aborted_at = Clock::now();
  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }, kHangGuard));
  EXPECT_LT(Clock::now() - aborted_at, 50ms);
  EXPECT_TRUE(outcome->aborted);
  EXPECT_FALSE(outcome->returned);
  EXPECT_TRUE(eventually([&] { return server_.hangups() == 1; }, kHangGuard));

  // A cancelled read ends the whole stream, not just that call. Later reads must report this at
  // once, neither waiting nor passing it off as a normal end of the body.
  auto after = run(response.next_chunk());
  ASSERT_FALSE(after);
  EXPECT_EQ(kind_of(after.error()), Kind::kCancelled);
}

TEST_F(HttpTest, ALaggingReaderHoldsTheSenderBackAndLosesNothing) {
  auto opened = run(client_.open(get("/big")));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  StreamingResponse response = std::move(*opened);

  // Without back-pressure the client would take all of it at once; with it, the server is
  // stuck once the socket buffers and the client's small queue are full.
  std::uint64_t last = 0;
  // Waits until the server's counter has not moved for 300 ms. A client without back-pressure also
  // gets out of this loop, once all 64 MiB are written, and then fails the check on the amount.
  auto stable_since = Clock::now();
  while (Clock::now() - stable_since < 300ms) {
    std::this_thread::sleep_for(10ms);
    const auto now = server_.streamed.load();
    if (now != last) {
      last = now;
      stable_since = Clock::now();
    }
  }
  // Half the body, 32 MiB, is a generous bound: it leaves room for socket buffers of varying size
  // and still tells a stopped sender from one that ran to the end.
  EXPECT_LT(last, kBigBody / 2) << "the server wrote " << last << " bytes while nothing was read";

  // One byte more than the body holds, so the read goes on to the end and extra bytes would be
  // noticed as well as missing ones.
  auto body = run(read_at_least(&response, kBigBody + 1));
  ASSERT_TRUE(body) << fmt::format("{:#}", body.error());
  ASSERT_EQ(body->size(), kBigBody);
  EXPECT_TRUE(*body == pattern(kBigBody)) << "the body arrived altered";
}

// ---- bounded responses -----------------------------------------------------------------------

constexpr std::uint64_t kBodyCap = 1024 * 1024;

// The parameter is the route. One declares its length, so the excess can be known from the head;
// the other is chunked, so it shows only as bytes arrive.
class HttpBoundedBodyTest : public HttpTest, public testing::WithParamInterface<std::string_view> {};

TEST_P(HttpBoundedBodyTest, ABodyOverTheCapEndsTheTransferBeforeItIsKept) {
  Request request = get(GetParam());
  request.max_response_bytes = kBodyCap;
  auto result = run(client_.send(std::move(request)));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body_error);
  EXPECT_EQ(kind_of(*result->body_error), Kind::kTooLarge);
  // The cap spelled out in bytes: 1024 * 1024 = 1048576.
  EXPECT_THAT(result->body_error->full(), HasSubstr("1048576 bytes allowed"));
  // Only an upper bound, since with a declared length the transfer may be ended before a single
  // byte of the body is kept.
  EXPECT_LE(result->body.size(), kBodyCap);
}

TEST_P(HttpBoundedBodyTest, AStreamedBodyOverTheCapFailsItsNextChunk) {
  Request request = get(GetParam());
  request.max_response_bytes = kBodyCap;
  auto opened = run(client_.open(std::move(request)));
  ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
  StreamingResponse response = std::move(*opened);
  // Asks for 64 times the cap, so the loop cannot be satisfied before the limit is reached.
  auto body = run(read_at_least(&response, kBigBody));
  ASSERT_FALSE(body);
  EXPECT_EQ(kind_of(body.error()), Kind::kTooLarge);
}

INSTANTIATE_TEST_SUITE_P(DeclaredAndChunked, HttpBoundedBodyTest, testing::Values("/big", "/big-chunked"));

// Its status is what counts; the start of its body says why.
TEST_F(HttpTest, ARefusalOverTheCapKeepsItsBodyUpToTheCap) {
  Request request = get("/big-refusal");
  request.max_response_bytes = kBodyCap;
  auto result = run(client_.send(std::move(request)));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_EQ(result->status, 409);
  ASSERT_TRUE(result->body_error);
  EXPECT_EQ(kind_of(*result->body_error), Kind::kTooLarge);
  // Exactly the cap, where a successful reply is merely held below it: an error status must not be
  // cut off on its declared length alone, and the piece that crosses the cap is kept in part.
  ASSERT_EQ(result->body.size(), kBodyCap);
  EXPECT_TRUE(result->body == pattern(kBodyCap)) << "the body arrived altered";
}

TEST_F(HttpTest, ABodyOfExactlyTheCapIsWhole) {
  Request request = get("/echo");
  request.method = "POST";
  request.body = std::string(4096, 'x');
  // The cap is inclusive: 4096 bytes under a cap of 4096 are complete and carry no body error.
  request.max_response_bytes = 4096;
  auto result = run(client_.send(std::move(request)));
  ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
  EXPECT_FALSE(result->body_error);
  EXPECT_EQ(result->body.size(), 4096u);
}

}  // namespace
}  // namespace platform::http
