#include "platform/log.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/unicode.hpp"

namespace platform::log {

namespace {

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Module paths are identifiers joined by "::"; anything else in a prefix is a typo.
bool is_module_prefix(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '_' && c != ':') return false;
  }
  return true;
}

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_color(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Messages carry outside text (file names, server replies). Control characters are escaped so that
// one event stays one line and cannot forge another line or drive the terminal; bytes that are not
// UTF-8 become U+FFFD so the output is always valid text.
void append_sanitized(fmt::memory_buffer& out, std::string_view text) {
  std::string decoded;
  if (!unicode::is_valid_utf8(text)) {
    decoded = unicode::decode_lossy(text);
    text = decoded;
  }
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\t') {
      out.push_back(ch);
    } else if (c == '\n') {
      out.append(std::string_view("\\n"));
    } else if (c == '\r') {
      out.append(std::string_view("\\r"));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

void append_time_stamp(fmt::memory_buffer& out, spdlog::log_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time.time_since_epoch());
  const auto secs = floor<seconds>(micros);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (micros - secs).count());
}

class LineFormatSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineFormatSink(bool color, LineSink sink) : color_(color), sink_(std::move(sink)) {}

  void set_output(bool color, LineSink sink) {
    std::lock_guard lock(mutex_);
    color_ = color;
    sink_ = std::move(sink);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    fmt::memory_buffer line;
    if (color_) line.append(kDim);
    append_time_stamp(line, msg.time);
    if (color_) line.append(kReset);
    line.push_back(' ');
    if (color_) line.append(level_color(msg.level));
    line.append(level_text(msg.level));
    if (color_) line.append(kReset);
    line.push_back(' ');
    append_sanitized(line, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    line.append(std::string_view(": "));
    append_sanitized(line, std::string_view(msg.payload.data(), msg.payload.size()));

    if (sink_) {
      sink_(std::string_view(line.data(), line.size()));
      return;
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void flush_() override {
    if (!sink_) std::fflush(stdout);
  }

 private:
  bool color_;
  LineSink sink_;
};

// The process-wide logging state: the one shared sink, the filter, and every logger made so far
// (so that install() can re-level them).
class Registry {
 public:
  // Never destroyed: loggers may still be used from other static destructors and from threads
  // that outlive main().
  static Registry& instance() {
    static Registry* const registry = new Registry;
    return *registry;
  }

  void install(Options options) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(options.filter);
    sink_->set_output(options.color, std::move(options.sink));
    for (auto& [name, logger] : loggers_) logger->set_level(filter_.level_for(name));
  }

  std::shared_ptr<spdlog::logger> get(std::string_view module_path) {
    std::lock_guard lock(mutex_);
    auto it = loggers_.find(module_path);
    if (it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(module_path), sink_);
    logger->set_level(filter_.level_for(module_path));
    // The sink flushes stdout itself; flushing again per logger would only add work.
    logger->flush_on(spdlog::level::off);
    loggers_.emplace(std::string(module_path), logger);
    return logger;
  }

 private:
  Registry() {
    auto options = options_from_env();
    filter_ = std::move(options.filter);
    sink_ = std::make_shared<LineFormatSink>(options.color, std::move(options.sink));
  }

  std::mutex mutex_;
  Filter filter_;
  std::shared_ptr<LineFormatSink> sink_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

}  // namespace

Filter::Filter() : Filter(*parse(kDefaultFilter)) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      const auto equals = item.find('=');
      if (equals != std::string_view::npos) {
        const auto prefix = trim_ascii(item.substr(0, equals));
        const auto level = parse_level(trim_ascii(item.substr(equals + 1)));
        if (!is_module_prefix(prefix) || !level) return std::nullopt;
        directives.push_back({std::string(prefix), *level});
      } else if (const auto level = parse_level(item)) {
        directives.push_back({std::string(), *level});
      } else if (is_module_prefix(item)) {
        directives.push_back({std::string(item), spdlog::level::trace});
      } else {
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (directives.empty()) return std::nullopt;
  return Filter(std::move(directives));
}

spdlog::level::level_enum Filter::level_for(std::string_view module_path) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!module_path.starts_with(directive.prefix)) continue;
    // ">=" so that a later directive for the same prefix overrides an earlier one.
    if (best == nullptr || directive.prefix.size() >= best->prefix.size()) best = &directive;
  }
  return best == nullptr ? spdlog::level::off : best->level;
}

Options options_from_env() {
  Options options;
  if (const char* text = std::getenv(kFilterVariable)) {
    if (auto filter = Filter::parse(text)) options.filter = std::move(*filter);
  }
  // A journal or a log file would keep the escape codes as text.
  const char* no_color = std::getenv("NO_COLOR");
  options.color = (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1;
  return options;
}

void install(Options options) { Registry::instance().install(std::move(options)); }

std::shared_ptr<spdlog::logger> get(std::string_view module_path) { return Registry::instance().get(module_path); }

}  // namespace platform::log
