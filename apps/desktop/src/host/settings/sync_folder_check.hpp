#pragma once
// Whether a sync folder can be used before it is saved: the engine's first steps there are to make
// the folder and write into it, and a folder where either fails would only show as a failed start
// once the settings are already stored.
//
// Blocking file work on the calling thread; no lock is taken.

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace halvex_desktop::sync_folder_check {

// Makes `folder` with its missing parents when it is missing (the engine would at its start), then
// creates, writes and removes a scratch file in it, named as the engine's ignore rules skip it.
// On failure the directories this call made are removed again, and the error's one message is a
// sentence for the user naming the folder and the cause.
platform::Status check_writable(const std::filesystem::path& folder);

// Refuses `folder` when it is, holds or lies inside the folder of another configured space than
// `space_id`: one space's sync would take in the other's files. Folders are compared with links
// resolved; a configuration that cannot be read is not compared. The message is a sentence for
// the user naming both folders and the other space.
platform::Status check_apart_from_other_spaces(const std::filesystem::path& folder, std::string_view space_id);

}  // namespace halvex_desktop::sync_folder_check
