#pragma once
// The two pieces of the desktop the page may reach besides its windows: the folder picker (one
// directory, with a title) and opening an http(s) address or an existing directory with the
// desktop's default handler. What a call asks for is read and checked by pure functions; the GTK
// side only shows the dialog or hands the address on. GUI thread for the GTK side.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

#include "platform/error.hpp"

typedef struct _GtkWindow GtkWindow;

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

// Shows the picker over `parent`; `done` gets the chosen directory, or nothing when the user
// cancels or closes it.
void pick_folder(GtkWindow* parent, const FolderPickerRequest& request,
                 std::function<void(std::optional<std::string>)> done);

// Hands `address` to the desktop's default handler; `done` gets success or why it failed.
void open_with_default_handler(const std::string& address, std::function<void(platform::Status)> done);

}  // namespace halvex_desktop::shell
