#pragma once
// The status-area icon: what it is made of, the backend that shows it, and what its menu entries
// and icon events do. GTK-free: the shell's backend turns the description into an indicator and
// calls back into the handlers here on the GUI thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/app/app_handle.hpp"
#include "host/app/app_state.hpp"
#include "platform/error.hpp"

namespace halvex_desktop::tray {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool separator() const { return id.empty(); }
};

// An event of the icon itself (as opposed to its menu).
struct IconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kLeft, kRight, kMiddle };
  enum class ButtonState { kUp, kDown };
  Kind kind = Kind::kClick;
  Button button = Button::kLeft;
  ButtonState state = ButtonState::kUp;
};

struct TrayDescription {
  std::string id;
  std::string tooltip;
  std::string icon_name;  // a themed icon
  std::vector<MenuEntry> menu;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows the icon and keeps it for the rest of the process, or says why it cannot. The callbacks
  // run on the GUI thread: `on_menu` with the chosen entry's id, `on_icon` for icon events (a
  // backend whose icon reports none never calls it).
  virtual platform::Status show(const TrayDescription& description, std::function<void(std::string id)> on_menu,
                                std::function<void(IconEvent event)> on_icon) = 0;
};

inline constexpr const char* kShow = "tray:show";
inline constexpr const char* kHide = "tray:hide";
inline constexpr const char* kStopAll = "tray:stop_all";
inline constexpr const char* kQuit = "tray:quit";

// The icon and its six menu entries (the separator twice).
TrayDescription product_tray();

// Shows product_tray() through `backend`, its menu and icon events wired to the handlers below;
// logs "📌 Tray icon registado" on success and returns the backend's error unchanged otherwise.
platform::Status build_tray(TrayBackend& backend, std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// GUI thread. `state` may be null (the handlers then do what the application alone allows).
void handle_menu_event(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                       std::string_view id);
void handle_tray_event(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                       const IconEvent& event);

}  // namespace halvex_desktop::tray
