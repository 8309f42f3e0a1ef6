#pragma once
// The product's application context: identity, package information, the main window, the
// security policy with this build's origins, the default window icon, the embedded page and the
// grant table. Everything here is fixed when the program is built.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "shell/context.hpp"

namespace halvex_desktop::shell {

struct PackageInfo {
  std::string_view name;          // "Halvex"
  std::string_view version;       // "0.1.36"
  std::string_view authors;       // empty
  std::string_view description;
  std::string_view package_name;  // "halvex-desktop"
};

// A 32 x 32 image of 8-bit RGBA pixels, row by row from the top-left corner.
inline constexpr int kIconSide = 32;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

PackageInfo package_info();
WindowBehaviour main_window_behaviour();
// The icons listed for packaging, in order.
std::span<const std::string_view> packaging_icons();
// The default window icon: the green emblem on a transparent background, in the program's
// read-only data (the span borrows it).
std::span<const std::uint8_t, IconPixels{}.size()> default_window_icon();

// The service, API, database and sign-in origins of this build.
ContextOrigins build_origins();

// The development build's page address (Vite's server on loopback), or empty in every other build.
std::string_view development_page_url();

// The product's context around the embedded page: build_context() over this build's origins,
// with the grant table of grant_table.hpp.
AppContext make_app_context(EmbeddedPage page);

}  // namespace halvex_desktop::shell
