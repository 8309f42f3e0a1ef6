#pragma once
// What a page's dialog and opener calls ask for, read and checked without a window: the shell
// shows the picker or hands the address on only once these have passed.

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace halvex_desktop::shell {

struct FolderPickerRequest {
  std::string title;
  // The directory the picker opens in: the one asked for (a leading "~" is the home folder) when
  // it exists, else the home folder, never the toolkit's "Recent" (where a typed path is refused).
  std::string start_in;
};

// `args` of "plugin:dialog|open": {"options": {"directory": true, "multiple": false, "title": ...,
// "defaultPath": ...}}. Only one directory can be chosen in this program: a request for files or
// for several entries is refused.
platform::Result<FolderPickerRequest> folder_picker_request(const platform::json::Json& args);

// The address to hand to the default handler for "plugin:opener|open_url" ({"url": ...}: http or
// https only, with a host) or "plugin:opener|open_path" ({"path": ...}: an absolute path of an
// existing directory, as a file: address).
platform::Result<std::string> address_to_open(std::string_view command, const platform::json::Json& args);

}  // namespace halvex_desktop::shell
