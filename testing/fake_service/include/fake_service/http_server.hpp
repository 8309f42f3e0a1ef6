#pragma once
// Plain HTTP/1.1 on 127.0.0.1 with keep-alive, run by its own io_context threads. For each
// request it logs what came in, lets a scripted fault take over, checks the route's credential
// and hands the request to the route; streamed bodies are written chunked as they are produced.
// It knows routes only through the Router, so any family of routes can be hosted.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fake_service/faults.hpp"
#include "fake_service/request_log.hpp"
#include "fake_service/router.hpp"
#include "platform/error.hpp"

namespace fake_service::http {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::size_t threads = 2;
  std::size_t max_body_bytes = 64u << 20;  // larger request bodies are answered 413
};

class HttpServer {
 public:
  // Listens before returning, so port() is valid and connections are accepted at once. The
  // router, fault book and log must outlive the server; the router must not change any more.
  static platform::Result<std::unique_ptr<HttpServer>> start(ServerOptions options, const Router& router,
                                                             FaultBook& faults, RequestLog& log);
  // Stops accepting, drops every connection and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_service::http
