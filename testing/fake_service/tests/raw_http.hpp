#pragma once
// A deliberately small HTTP/1.1 client over Beast for the fake's own tests: blocking sockets
// with a receive time-out, so a broken server fails a test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace fake_service::tests {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct RawResponse {
  unsigned status = 0;
  std::string reason;  // of the status line
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
  }
  platform::json::Json json() const { return platform::json::Json::parse(body); }
};

struct RawRequest {
  std::string method = "GET";
  std::string target;
  std::optional<std::string> token;  // sent as "Authorization: Bearer <token>"
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

inline void set_receive_timeout(tcp::socket& socket, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline bhttp::request<bhttp::string_body> to_beast(const RawRequest& request) {
  bhttp::request<bhttp::string_body> out;
  out.method_string(request.method);
  out.target(request.target);
  out.version(11);
  out.set(bhttp::field::host, "127.0.0.1");
  if (request.token) out.set(bhttp::field::authorization, "Bearer " + *request.token);
  for (const auto& [name, value] : request.headers) out.set(name, value);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    out.set(bhttp::field::content_type, request.content_type);
    out.body() = request.body;
    out.prepare_payload();
  }
  out.keep_alive(true);
  return out;
}

// One keep-alive connection; a failed exchange closes it and the next one reconnects.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : port_(port), socket_(io_) {}

  platform::Result<RawResponse> send(const RawRequest& request) {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
      if (ec) return fail("connect", ec);
      set_receive_timeout(socket_, 10);
    }
    auto beast_request = to_beast(request);
    bhttp::write(socket_, beast_request, ec);
    if (ec) return fail("write", ec);
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket_, buffer_, response, ec);
    if (ec) return fail("read", ec);
    RawResponse out;
    out.status = response.result_int();
    out.reason = std::string(response.reason());
    out.body = response.body();
    for (const auto& field : response) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!response.keep_alive()) close();
    return out;
  }

  platform::Result<RawResponse> get(std::string target, std::optional<std::string> token) {
    RawRequest request;
    request.target = std::move(target);
    request.token = std::move(token);
    return send(request);
  }

  platform::Result<RawResponse> post(std::string target, std::optional<std::string> token, std::string body) {
    RawRequest request;
    request.method = "POST";
    request.target = std::move(target);
    request.token = std::move(token);
    request.body = std::move(body);
    return send(request);
  }

  platform::Result<RawResponse> put(std::string target, std::optional<std::string> token, std::string body) {
    RawRequest request;
    request.method = "PUT";
    request.target = std::move(target);
    request.token = std::move(token);
    request.body = std::move(body);
    request.content_type = "text/plain; charset=utf-8";
    return send(request);
  }

 private:
  std::unexpected<platform::Error> fail(std::string_view step, boost::system::error_code ec) {
    close();
    return platform::fail(fmt::format("{}: {}", step, ec.message()));
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
  }

  std::uint16_t port_;
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Reads an event stream chunk by chunk, keeping the decoded body text.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, RawRequest request) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) {
      error_ = ec;
      return;
    }
    set_receive_timeout(socket_, 10);
    auto beast_request = to_beast(request);
    bhttp::write(socket_, beast_request, ec);
    parser_.body_limit(boost::none);
    parser_.on_chunk_body(on_chunk_);
    if (!ec) bhttp::read_header(socket_, buffer_, parser_, ec);
    error_ = ec;
  }

  unsigned status() const { return parser_.get().result_int(); }
  std::optional<std::string> header(std::string_view name) const {
    const auto& head = parser_.get();
    const auto it = head.find(boost::beast::string_view(name.data(), name.size()));
    if (it == head.end()) return std::nullopt;
    return std::string(it->value());
  }
  const std::string& text() const { return text_; }
  boost::system::error_code error() const { return error_; }
  bool done() const { return parser_.is_done(); }

  // Reads until the body text holds `needle`; false when the stream ended or failed first.
  bool wait_for(std::string_view needle) {
    while (text_.find(needle) == std::string::npos) {
      if (!read_more()) return text_.find(needle) != std::string::npos;
    }
    return true;
  }
  // Reads until the stream ends one way or another; answers the error that ended it (none when
  // the chunked body finished properly).
  boost::system::error_code wait_for_end() {
    while (read_more()) {
    }
    return error_;
  }
  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  bool read_more() {
    if (error_ || parser_.is_done()) return false;
    bhttp::read_some(socket_, buffer_, parser_, error_);
    return !error_ && !parser_.is_done();
  }

  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
  std::string text_;
  boost::system::error_code error_;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> on_chunk_ =
      [this](std::uint64_t, boost::beast::string_view body, boost::system::error_code&) {
        text_.append(body.data(), body.size());
        return body.size();
      };
};

}  // namespace fake_service::tests
