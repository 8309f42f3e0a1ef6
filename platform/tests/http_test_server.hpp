#pragma once
// A small HTTP/1.1 server on loopback for the HTTP client's tests. Each route is a scripted
// coroutine that may answer, stall, write raw bytes in pieces, or wait for the client to hang up;
// the server records what it received and how connections ended.
//
// Routes are captureless: they reach shared test state through Exchange::server(), so no coroutine
// depends on a lambda's captures outliving it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace platform::http::test_server {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

class Server;

struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Routes pass what they send as named locals (or literals), never as temporaries inside a
// co_await expression, which GCC 12 mishandles.
//
// One request on its connection, as a route sees it.
class Exchange {
 public:
  Exchange(Server& server, tcp::socket& socket, const Received& request)
      : server_(server), socket_(socket), request_(request) {}

  Server& server() { return server_; }
  const Received& request() const { return request_; }

  // A complete response with Content-Length; the connection stays open for the next request.
  asio::awaitable<void> respond(const Reply& reply) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = reply.body;
    response.prepare_payload();
    response.keep_alive(true);
    error_code ec;
    co_await bhttp::async_write(socket_, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) keep_alive_ = false;
  }

  // Bytes as they are, then whatever the route does next; the connection is not reused.
  // `bytes` must outlive the await (a literal or the route's own local).
  asio::awaitable<void> write(std::string_view bytes) {
    keep_alive_ = false;
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }

  // Reads (and drops) until the client closes the connection.
  asio::awaitable<void> wait_for_hangup();

  // Until `flag` is set by the test.
  asio::awaitable<void> wait_for(const std::atomic<bool>& flag) {
    asio::steady_timer timer(socket_.get_executor());
    while (!flag.load()) {
      timer.expires_after(std::chrono::milliseconds(2));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  bool keep_alive() const { return keep_alive_; }

 private:
  Server& server_;
  tcp::socket& socket_;
  const Received& request_;
  bool keep_alive_ = true;
};

using Route = asio::awaitable<void> (*)(Exchange&);

class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Suspended routes are destroyed with the io_context, which closes their connections.
  ~Server() {
    io_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before the first request to `path`.
  void route(std::string path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = route;
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

  // Requests read whole, in arrival order.
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }
  // Connections the client closed while a route waited for it to.
  int hangups() const { return hangups_.load(); }
  // Requests whose head arrived but whose body never completed.
  int cut_short() const { return cut_short_.load(); }

  // Shared state routes and tests use to pace each other.
  std::atomic<bool> gates[3] = {};
  std::atomic<std::uint64_t> streamed{0};

 private:
  friend class Exchange;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const int number = ++connections_;
      asio::co_spawn(io_, serve(std::move(socket), number), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int number) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(512 * 1024 * 1024);
      error_code ec;
      co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (parser.is_header_done()) ++cut_short_;
        co_return;
      }
      Received received = to_received(parser.get(), number);
      const Route route = find_route(received.target);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(received);
      }
      Exchange exchange(*this, socket, received);
      if (route == nullptr) {
        const Reply missing{404, "no such route", {}};
        co_await exchange.respond(missing);
      } else {
        co_await route(exchange);
      }
      if (!exchange.keep_alive() || !parser.get().keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }

  static Received to_received(const bhttp::request<bhttp::string_body>& request, int connection) {
    Received out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (const auto& field : request) out.headers.emplace_back(field.name_string(), field.value());
    out.body = request.body();
    out.connection = connection;
    return out;
  }

  Route find_route(std::string_view target) const {
    const auto path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(std::string(path));
    return it == routes_.end() ? nullptr : it->second;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Received> requests_;
  std::atomic<int> connections_{0};
  std::atomic<int> hangups_{0};
  std::atomic<int> cut_short_{0};
};

inline asio::awaitable<void> Exchange::wait_for_hangup() {
  keep_alive_ = false;
  char scratch[4096];
  for (;;) {
    error_code ec;
    co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  ++server_.hangups_;
}

}  // namespace platform::http::test_server
