#include "entry.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/log.hpp"

namespace halvex_desktop {

namespace {

// The filter variable when it holds a valid filter, else the desktop's modules at INFO (the sync
// library stays silent unless asked for).
platform::log::Filter upgrade_filter() {
  if (const char* text = std::getenv(platform::log::kFilterVariable)) {
    if (auto parsed = platform::log::Filter::parse(text)) return *parsed;
  }
  return *platform::log::Filter::parse("halvex_desktop=info");
}

int run_upgrade(const upgrade::Options& options) {
  try {
    platform::log::Options logging = platform::log::options_from_env();
    logging.filter = upgrade_filter();
    platform::log::install(std::move(logging));
  } catch (const std::exception& e) {
    std::cerr << "Unable to install global subscriber: " << e.what() << std::endl;
    return 101;
  }

  std::optional<boost::asio::io_context> context;
  try {
    context.emplace(1);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 101;
  }

  std::optional<platform::Status> outcome;
  boost::asio::co_spawn(*context, upgrade::run(&std::cout, options),
                        [&outcome](std::exception_ptr error, platform::Status status) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              status = platform::fail(e.what());
                            }
                          }
                          outcome = std::move(status);
                        });
  context->run();
  std::cout.flush();
  if (!outcome || !*outcome) {
    const std::string chain = outcome ? outcome->error().full() : std::string("o upgrade não terminou");
    std::cerr << "❌ upgrade falhou: " << chain << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv, EntryOptions options) {
  const std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (word == "upgrade" || word == "update") return run_upgrade(options.upgrade);
  std::cerr << "halvex-desktop: só o comando `upgrade` está disponível nesta versão" << std::endl;
  return 101;
}

}  // namespace halvex_desktop
