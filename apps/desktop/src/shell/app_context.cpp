#include "shell/app_context.hpp"

#include <utility>

#include "halvex_desktop/build_info.hpp"
#include "access/grant_table.hpp"

namespace halvex_desktop::shell {

namespace {

constexpr std::array<std::string_view, 5> kPackagingIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

// A filled green disc with a lighter ring, antialiased at its edge by coverage of 4x4 subsamples.
constexpr IconPixels make_icon() {
  IconPixels px{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      int inside = 0;
      int ring = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double dx = x + (sx + 0.5) / 4 - 16.0;
          const double dy = y + (sy + 0.5) / 4 - 16.0;
          const double d2 = dx * dx + dy * dy;
          if (d2 <= 15.0 * 15.0) ++inside;
          if (d2 <= 15.0 * 15.0 && d2 >= 12.0 * 12.0) ++ring;
        }
      }
      const std::size_t at = static_cast<std::size_t>((y * kIconSide + x) * 4);
      const bool on_ring = ring * 2 > inside;
      px[at + 0] = on_ring ? 74 : 22;
      px[at + 1] = on_ring ? 222 : 163;
      px[at + 2] = on_ring ? 128 : 74;
      px[at + 3] = static_cast<std::uint8_t>(inside * 255 / 16);
    }
  }
  return px;
}

constexpr IconPixels kIcon = make_icon();

// "https://www.example" -> "example": the policy and the grants name the bare domain.
std::string service_domain_of(std::string_view web_origin) {
  std::string_view host = web_origin.substr(web_origin.find("://") + 3);
  if (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

}  // namespace

PackageInfo package_info() {
  return PackageInfo{"Halvex", build::kVersion, "", "Halvex Desktop — sincronização bidirecional de spaces",
                     "halvex-desktop"};
}

WindowBehaviour main_window_behaviour() { return WindowBehaviour{}; }

std::span<const std::string_view> packaging_icons() { return kPackagingIcons; }

std::span<const std::uint8_t, IconPixels{}.size()> default_window_icon() { return kIcon; }

ContextOrigins build_origins() {
  ContextOrigins origins;
  origins.service_domain = service_domain_of(build::kServiceWebOrigin);
  origins.api_origin = origin_of(build::kDefaultApiUrl);
  return origins;
}

std::string_view development_page_url() {
#ifdef HALVEX_PAGE_DEV_SERVER
  return HALVEX_PAGE_DEV_SERVER;
#else
  return {};
#endif
}

AppContext make_app_context(EmbeddedPage page) {
  const std::string dev = std::string(development_page_url());
  ContextOrigins origins = build_origins();
  // The loopback development origins belong to a development build only, in the policy and the
  // grants alike.
  origins.development_origins = !dev.empty();
  AppContext ctx = build_context(std::move(page), origins);
  // A development build's page comes from Vite's loopback server, which then counts as local.
  const std::string local_origin = dev.empty() ? ctx.page_origin() : dev.substr(0, dev.size() - 1);
  ctx.access =
      access::grant_table(local_origin, access::GrantOrigins{origins.service_domain, origins.development_origins});
  if (!dev.empty()) ctx.main_window.url = dev;
  return ctx;
}

}  // namespace halvex_desktop::shell
