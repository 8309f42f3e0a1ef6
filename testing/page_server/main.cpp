// halvex-page-server: the embedded page on loopback HTTP, answered exactly as the shell answers
// its own scheme (the same table, lookup rule and policy), so a browser can drive the built page.
//
//   halvex-page-server [--port N]    prints its base address, serves until SIGINT or SIGTERM
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_service/faults.hpp"
#include "fake_service/http_server.hpp"
#include "fake_service/request_log.hpp"
#include "fake_service/router.hpp"
#include "shell/app_context.hpp"
#include "shell/embedded_page.hpp"

namespace {

using fake_service::http::Params;
using fake_service::http::Request;
using fake_service::http::Response;

// Paths go to the table only, never to the disk.
Response answer(const halvex_desktop::shell::AppContext& ctx, const Request& request) {
  auto served = halvex_desktop::shell::serve_asset(ctx.page.assets, request.path);
  if (!served) {
    Response failed;
    failed.status = 500;
    failed.content_type = "text/plain; charset=utf-8";
    failed.body = "the page's document cannot be served\n";
    return failed;
  }
  Response response;
  response.content_type = served->content_type;
  response.body.assign(served->body.begin(), served->body.end());
  if (served->is_html()) response.headers.emplace_back("Content-Security-Policy", ctx.document_csp());
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: halvex-page-server [--port N]\n");
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto ctx = halvex_desktop::shell::make_app_context(halvex_desktop::shell::embedded_page());
  fake_service::http::Router router;
  const auto handle = [&ctx](const Request& request, const Params&) { return answer(ctx, request); };
  router.add({"GET", "/", "page", {}, handle});
  router.add({"GET", "/{path...}", "page", {}, handle});
  fake_service::FaultBook faults;
  fake_service::RequestLog log;
  auto server = fake_service::http::HttpServer::start({.port = port, .threads = 2}, router, faults, log);
  if (!server) {
    std::fprintf(stderr, "halvex-page-server: %s\n", server.error().full().c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%u\n", unsigned((*server)->port()));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  server->reset();
  return 0;
}
