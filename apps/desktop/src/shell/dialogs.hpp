#pragma once
// The two pieces of the desktop the page may reach besides its windows: the folder picker (one
// directory, with a title) and opening an http(s) address or an existing directory with the
// desktop's default handler. What a call asks for is read and checked in dialog_requests.hpp;
// this side only shows the dialog or hands the address on. GUI thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "shell/dialog_requests.hpp"

typedef struct _GtkWindow GtkWindow;

namespace halvex_desktop::shell {

// Shows the picker over `parent`; `done` gets the chosen directory, or nothing when the user
// cancels or closes it.
void pick_folder(GtkWindow* parent, const FolderPickerRequest& request,
                 std::function<void(std::optional<std::string>)> done);

// Hands `address` to the desktop's default handler; `done` gets success or why it failed.
void open_with_default_handler(const std::string& address, std::function<void(platform::Status)> done);

}  // namespace halvex_desktop::shell
