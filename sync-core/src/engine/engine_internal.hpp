#pragma once
// Helpers shared by the engine's source files and nothing else.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace sync_core::engine::detail {

// The engine's logger ("sync_core::engine").
spdlog::logger& log();

// The text between double quotes with \" \\ \n \r \t escaped, other control characters as
// \u{..} and bytes that are not UTF-8 as \x..: how paths appear inside error texts.
std::string quoted(std::string_view text);

// 0666 less the process's umask, read without changing it.
mode_t default_file_mode();

// write_file's work, on the calling thread: parents, temporary file, rename. Logs its failures.
bool write_file_now(const std::filesystem::path& path, std::string_view text);

}  // namespace sync_core::engine::detail
