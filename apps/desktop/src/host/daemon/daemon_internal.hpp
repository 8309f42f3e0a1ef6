#pragma once
// Helpers shared by the daemon module's source files.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "host/daemon/daemon.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::daemon::detail {

std::shared_ptr<spdlog::logger> logger();

// argv run to its end with standard input from /dev/null and both outputs captured.
platform::Result<platform::process::Completed> run_captured(std::vector<std::string> argv,
                                                           std::chrono::milliseconds timeout);

// A child's output as text: invalid UTF-8 replaced, Unicode white space trimmed.
std::string trimmed_text(std::string_view bytes);
// A child's standard error as text, untrimmed.
inline std::string error_text(std::string_view bytes) { return platform::unicode::decode_lossy(bytes); }

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// `systemctl --user daemon-reload`; its outcome is ignored.
void reload_units(const Options& options);

// `loginctl enable-linger $USER` when USER is set; its outcome is ignored.
void enable_linger(const Options& options, platform::process::Stream output);

}  // namespace halvex_desktop::daemon::detail
