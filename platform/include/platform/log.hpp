#pragma once
// Logging: one spdlog logger per module path ("sync_core::engine", "halvex_desktop::daemon"), all
// writing through one sink that prints
//
//   2026-12-16T04:52:49.123456Z  INFO sync_core::engine: message
//
// (UTC, microseconds; the level right-aligned to five characters). Which modules speak, and from
// which level, comes from a filter such as "halvex_desktop=info,sync_core=info" (see Filter).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace platform::log {

inline constexpr std::string_view kDefaultFilter = "halvex_desktop=info,sync_core=info";
inline constexpr const char* kFilterVariable = "HALVEX_LOG";

// Comma-separated directives:
//   prefix=level   modules whose path starts with `prefix` (plain string prefix, so
//                  "halvex_desktop" also covers "halvex_desktop_lib::tray") log from `level`
//   level          every module logs from `level`
//   prefix         the modules under `prefix` log everything (trace)
// Levels are trace, debug, info, warn, error, off in any case. The longest matching prefix wins;
// a module that no directive matches is silent.
class Filter {
 public:
  // The default filter (kDefaultFilter).
  Filter();
  // nullopt for an unknown level, an empty prefix before "=", a prefix that is not a module
  // path, or text with no directive at all.
  static std::optional<Filter> parse(std::string_view text);

  spdlog::level::level_enum level_for(std::string_view module_path) const;

 private:
  struct Directive {
    std::string prefix;  // empty for a bare level
    spdlog::level::level_enum level;
  };
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  std::vector<Directive> directives_;
};

// Receives each formatted line without its trailing newline. It is called with the sink's lock
// held, so it must not log.
using LineSink = std::function<void(std::string_view line)>;

struct Options {
  Filter filter;
  bool color = true;
  LineSink sink;  // empty: write to stdout and flush
};

// The filter from HALVEX_LOG (the default when unset or invalid); colour only when standard
// output is a terminal, and never when NO_COLOR is set and not empty.
Options options_from_env();

// Replaces the options of the shared sink and re-levels every logger made so far.
void install(Options options);

// The logger for a module path, created on first use with the current filter. Before install()
// the options are options_from_env().
std::shared_ptr<spdlog::logger> get(std::string_view module_path);

}  // namespace platform::log
