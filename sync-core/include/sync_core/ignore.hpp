#pragma once
// Which relative paths stay out of synchronisation.

#include <span>
#include <string>
#include <string_view>

namespace sync_core::ignore {

// True when any "/"-separated component of `path` (empty components included) is an entry of
// `ignore` or one of the scratch names that editors, browsers and lock files leave behind.
// Matching is per component, so an ignored directory hides everything below it. Called for every
// watcher event and walked file, so it allocates nothing.
bool should_ignore(std::span<const std::string> ignore, std::string_view path) noexcept;

}  // namespace sync_core::ignore
