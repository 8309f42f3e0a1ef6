#include "platform/log.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/scoped_env.hpp"

namespace platform::log {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;
using test_support::ScopedEnv;

struct LevelCheck {
  std::string_view module;
  level_enum expected;
};

struct FilterCase {
  const char* text;
  bool valid;
  std::vector<LevelCheck> checks;
};

const std::vector<LevelCheck> kDefaultChecks = {
    {"halvex_desktop::daemon", level::info},
    {"halvex_desktop_lib::tray", level::info},
    {"sync_core::engine", level::info},
    {"other::thing", level::off},
    {"sync", level::off},
};

TEST(LogFilterTest, ParsesDirectives) {
  const FilterCase cases[] = {
      {"halvex_desktop=info,sync_core=info", true, kDefaultChecks},
      {"sync_core=debug", true, {{"sync_core::engine", level::debug}, {"halvex_desktop::daemon", level::off}}},
      {"sync_core=debug,sync_core::engine=trace", true,
       {{"sync_core::engine", level::trace}, {"sync_core::engine_x", level::trace}, {"sync_core::db", level::debug}}},
      {"sync_core::engine=error,sync_core=debug", true,
       {{"sync_core::engine", level::err}, {"sync_core::db", level::debug}}},
      {"warn", true, {{"anything", level::warn}, {"sync_core::engine", level::warn}}},
      {"warn,sync_core=error", true, {{"anything", level::warn}, {"sync_core::db", level::err}}},
      {"sync_core", true, {{"sync_core::db", level::trace}, {"halvex_desktop::daemon", level::off}}},
      {"OFF", true, {{"sync_core::db", level::off}}},
      {" Sync_core = DeBuG , halvex_desktop=Warn,", true,
       {{"Sync_core::x", level::debug}, {"sync_core::x", level::off}, {"halvex_desktop::tray", level::warn}}},
      {"sync_core=info,sync_core=error", true, {{"sync_core::db", level::err}}},
      {"sync_core=loud", false, {}},
      {"=info", false, {}},
      {"sync_core=", false, {}},
      {"sync_core=info=debug", false, {}},
      {"garbage!!", false, {}},
      {"sync core=info", false, {}},
      {"", false, {}},
      {" , ", false, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto filter = Filter::parse(test.text);
    ASSERT_EQ(filter.has_value(), test.valid);
    for (const auto& check : test.checks) {
      EXPECT_EQ(filter->level_for(check.module), check.expected) << check.module;
    }
  }
}

TEST(LogFilterTest, EnvironmentFallsBackToDefaultEntirely) {
  ScopedEnv restore_filter(kFilterVariable);
  ScopedEnv restore_color("NO_COLOR");
  const std::pair<std::optional<const char*>, std::vector<LevelCheck>> cases[] = {
      {std::nullopt, kDefaultChecks},
      {"sync_core=verbose,halvex_desktop=debug", kDefaultChecks},
      {"", kDefaultChecks},
      {"halvex_desktop=debug", {{"halvex_desktop::daemon", level::debug}, {"sync_core::engine", level::off}}},
  };
  for (const auto& [value, checks] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) {
      setenv(kFilterVariable, *value, 1);
    } else {
      unsetenv(kFilterVariable);
    }
    const auto options = options_from_env();
    for (const auto& check : checks) EXPECT_EQ(options.filter.level_for(check.module), check.expected) << check.module;
  }

}

// Points standard output somewhere else for the life of the object.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

TEST(LogOptionsTest, ColourOnlyOnATerminalAndNoColorStillWins) {
  ScopedEnv restore_color("NO_COLOR");
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int terminal_side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal_side, 0) << std::strerror(errno);
  char file_name[] = "/tmp/log-test-XXXXXX";
  const int file = ::mkstemp(file_name);
  ASSERT_GE(file, 0);
  ::unlink(file_name);

  struct Case {
    const char* output;
    int fd;
    std::optional<const char*> no_color;
    bool color;
  };
  const Case cases[] = {
      {"terminal", terminal_side, std::nullopt, true},
      {"terminal", terminal_side, "", true},
      {"terminal", terminal_side, "1", false},
      {"file", file, std::nullopt, false},
      {"file", file, "", false},
      {"file", file, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} NO_COLOR={}", c.output, c.no_color.value_or("(unset)")));
    if (c.no_color) {
      setenv("NO_COLOR", *c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    const StdoutRedirect redirect(c.fd);
    EXPECT_EQ(options_from_env().color, c.color);
  }
  ::close(file);
  ::close(terminal_side);
  ::close(terminal);
}

// Captures lines through install(); restores stdout output with the defaults afterwards.
class LogOutputTest : public testing::Test {
 protected:
  void TearDown() override { install(Options{.filter = Filter(), .color = false, .sink = {}}); }

  void capture(std::string_view filter_text, bool color) {
    auto filter = Filter::parse(filter_text);
    ASSERT_TRUE(filter);
    install(Options{.filter = *filter, .color = color, .sink = [this](std::string_view line) {
                      std::lock_guard lock(mutex_);
                      lines_.emplace_back(line);
                    }});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  // 2026-12-16T04:52:49.123456Z
  return system_clock::time_point(sys_days(year(2026) / December / 16) + hours(4) + minutes(52) + seconds(49) +
                                  microseconds(123456));
}

std::string strip_escapes(const std::string& line) {
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  return std::regex_replace(line, kEscape, "");
}

TEST_F(LogOutputTest, FormatsOneLinePerEvent) {
  capture("trace", false);
  auto logger = get("sync_core::engine");
  const std::pair<level_enum, const char*> levels[] = {
      {level::trace, "TRACE"}, {level::debug, "DEBUG"}, {level::info, " INFO"},
      {level::warn, " WARN"},  {level::err, "ERROR"},
  };
  for (const auto& [lvl, text] : levels) logger->log(fixed_time(), {}, lvl, "texto");
  logger->log(fixed_time() - std::chrono::microseconds(123456) + std::chrono::microseconds(7), {}, level::info,
              "early");

  std::vector<std::string> expected;
  for (const auto& [lvl, text] : levels) {
    expected.push_back(fmt::format("2026-12-16T04:52:49.123456Z {} sync_core::engine: texto", text));
  }
  expected.push_back("2026-12-16T04:52:49.000007Z  INFO sync_core::engine: early");
  EXPECT_EQ(lines(), expected);
}

TEST_F(LogOutputTest, LiveTimeStampIsCurrentUtc) {
  capture("sync_core=info", false);
  get("sync_core::engine")->info("agora {}", 42);
  ASSERT_EQ(lines().size(), 1u);
  static const std::regex kLine(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)  INFO sync_core::engine: agora 42$)");
  std::smatch match;
  const auto line = lines()[0];
  ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
  const auto now = fmt::format("{:%Y-%m-%dT%H}", fmt::gmtime(std::time(nullptr)));
  // Same hour, unless the hour turned over between the two readings.
  EXPECT_TRUE(match[1].str().starts_with(now) || now.ends_with("00")) << match[1] << " vs " << now;
}

TEST_F(LogOutputTest, ColourStripsToThePlainLine) {
  capture("trace", true);
  auto logger = get("halvex_desktop::daemon");
  for (auto lvl : {level::trace, level::debug, level::info, level::warn, level::err}) {
    logger->log(fixed_time(), {}, lvl, "com cor");
  }
  capture("trace", false);
  for (auto lvl : {level::trace, level::debug, level::info, level::warn, level::err}) {
    logger->log(fixed_time(), {}, lvl, "com cor");
  }
  const auto all = lines();
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(all[i + 5]);
    EXPECT_NE(all[i], all[i + 5]) << "no escapes in the coloured line";
    EXPECT_EQ(strip_escapes(all[i]), all[i + 5]);
  }
}

TEST_F(LogOutputTest, FilterSuppressesAndInstallRelevelsExistingLoggers) {
  capture(kDefaultFilter, false);
  auto engine = get("sync_core::engine");
  auto other = get("elsewhere::module");
  engine->debug("hidden");
  engine->info("shown");
  other->error("silent module");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].ends_with(" INFO sync_core::engine: shown")) << lines()[0];
  EXPECT_EQ(get("sync_core::engine"), engine) << "one logger per module path";

  capture("sync_core=debug,elsewhere=error", false);
  engine->debug("now visible");
  other->warn("still below error");
  other->error("now heard");
  const auto all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[1].ends_with("DEBUG sync_core::engine: now visible")) << all[1];
  EXPECT_TRUE(all[2].ends_with("ERROR elsewhere::module: now heard")) << all[2];
}

TEST_F(LogOutputTest, OutsideTextCannotBreakTheLine) {
  capture("trace", false);
  auto logger = get("sync_core::engine");
  EXPECT_NO_THROW(logger->info("file {}", std::string_view("bad\xFF\xC0\x80name")));
  logger->info("name {}", "two\nlines\r\x1b[31mred\tx");
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].ends_with("sync_core::engine: file bad\uFFFD\uFFFD\uFFFDname")) << all[0];
  EXPECT_TRUE(all[1].ends_with("sync_core::engine: name two\\nlines\\r\\x1b[31mred\tx")) << all[1];
}

TEST_F(LogOutputTest, ConcurrentLoggingKeepsLinesWhole) {
  capture("trace", false);
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto logger = get(fmt::format("sync_core::worker{}", t));
      for (int i = 0; i < kLines; ++i) logger->info("line {} of {}", i, t);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all = lines();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
  static const std::regex kLine(R"(^\S+Z  INFO sync_core::worker(\d): line \d+ of (\d)$)");
  for (const auto& line : all) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    EXPECT_EQ(match[1], match[2]);
  }
}

}  // namespace
}  // namespace platform::log
