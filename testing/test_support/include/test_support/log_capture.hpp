#pragma once
// Every log line written while it lives (what `filter_text` lets through), without colour. The
// suites' fixtures derive their own with the filter of their modules as the default.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace test_support {

class LogCapture {
 public:
  explicit LogCapture(const char* filter_text) {
    auto filter = platform::log::Filter::parse(filter_text);
    platform::log::install(platform::log::Options{*filter, false, [this](std::string_view line) {
                                                    std::lock_guard lock(mutex_);
                                                    lines_.emplace_back(line);
                                                  }});
  }
  ~LogCapture() { platform::log::install(platform::log::options_from_env()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines holding `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // "LEVEL message" for each line ("WARN", "INFO", ...), the time stamp and module path dropped.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      const auto level_start = line.find_first_not_of(' ', line.find(' '));
      const auto level_end = line.find(' ', level_start);
      const auto text = line.find(": ", level_end);
      out.push_back(line.substr(level_start, level_end - level_start) + " " + line.substr(text + 2));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
