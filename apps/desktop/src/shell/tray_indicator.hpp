#pragma once
// The tray as a StatusNotifier item through the system's app-indicator library, loaded at run time
// (libayatana-appindicator3.so.1, else libappindicator3.so.1) so the desktop runs where neither
// is installed. An item only shows where a StatusNotifier host is registered on the session bus,
// so showing fails, naming why, when the library or the host is missing.
//
// The indicator reports no icon events and opens its menu on any click: the menu is the only
// way in. GUI thread only.

#include <memory>

#include "host/app/tray_handlers.hpp"

namespace halvex_desktop::shell {

std::unique_ptr<tray::TrayBackend> make_indicator_tray();

}  // namespace halvex_desktop::shell
