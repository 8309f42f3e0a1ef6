#pragma once
// How a text found on one side differs from the text expected there, told in one short line.

#include <string>
#include <string_view>

namespace crash_run {

// "N bytes, line L is "..." where M bytes were expected with "...""; lines shown up to 60 bytes.
std::string first_difference(std::string_view found, std::string_view expected);

}  // namespace crash_run
