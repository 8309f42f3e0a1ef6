#include "entry.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "halvex_desktop/build_info.hpp"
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

// Help and version print and end: nothing is logged and no file is touched on these roads.
int print_and_end(std::string_view text) {
  std::cout << text;
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

std::string help_text() {
  return "halvex-desktop — interface de sincronização do Halvex\n"
         "\n"
         "USO:\n"
         "  halvex-desktop                 inicia a UI\n"
         "  halvex-desktop upgrade         instala a última versão (.deb)\n"
         "  halvex-desktop version         mostra a versão actual\n"
         "\n";
}

std::string version_line() { return fmt::format("halvex-desktop v{}\n", build::kVersion); }

int main(int argc, char** argv, EntryOptions options) {
  // Only the first word counts, compared whole and byte for byte.
  const std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (word == "help" || word == "--help" || word == "-h") return print_and_end(help_text());
  if (word == "version" || word == "--version" || word == "-V") return print_and_end(version_line());
  if (word == "upgrade" || word == "update") return run_upgrade(options.upgrade);
  if (options.run_desktop) return options.run_desktop(argc, argv);
  std::cerr << "halvex-desktop: a interface gráfica ainda não faz parte desta versão (veja `halvex-desktop help`)"
            << std::endl;
  return 101;
}

}  // namespace halvex_desktop
