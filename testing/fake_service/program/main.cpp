// halvex-fake-service: the sync service on loopback, for manual runs and for tests that drive a
// separate process. See `halvex-fake-service --help`.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fake_service/cli.hpp"
#include "fake_service/fake_service.hpp"

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every thread inherits the mask and the signals wait for
  // sigwait below instead of killing the process mid-write of a state file.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = fake_service::cli::parse(args);
  if (!options) {
    fmt::print(stderr, "halvex-fake-service: {:#}\n\n{}", options.error(), fake_service::cli::usage());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", fake_service::cli::usage());
    return 0;
  }

  auto service = fake_service::FakeService::start(options->service);
  if (!service) {
    fmt::print(stderr, "halvex-fake-service: {:#}\n", service.error());
    return 1;
  }
  if (auto applied = fake_service::cli::apply(*options, **service); !applied) {
    fmt::print(stderr, "halvex-fake-service: {:#}\n", applied.error());
    return 1;
  }

  fmt::print("{}\n", (*service)->base_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  int status = 0;
  if (options->request_log) {
    if (auto written = fake_service::cli::append_request_log(*options->request_log, (*service)->requests()); !written) {
      fmt::print(stderr, "halvex-fake-service: {:#}\n", written.error());
      status = 1;
    }
  }
  service->reset();
  return status;
}
