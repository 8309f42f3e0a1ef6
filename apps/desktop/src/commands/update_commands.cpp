#include "commands/update_commands.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "halvex_desktop/build_info.hpp"
#include "host/daemon/package.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace halvex_desktop::commands {

using platform::Error;
using platform::Result;
using platform::fail;
using platform::json::Json;
using platform::runtime::Async;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::commands");
  return instance;
}

// One dotted piece: an unsigned decimal (one leading "+" allowed); anything else reads as 0.
std::uint64_t piece_number(std::string_view piece) {
  piece = platform::unicode::trim(piece);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = platform::unicode::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const auto dot = text.find('.');
    numbers.push_back(piece_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

Result<std::string> read_announced_version(std::string_view body) {
  HX_TRY(Json value, platform::json::parse(body));
  HX_TRY(auto reader, platform::json::ObjectReader::of(value));
  HX_TRY(std::string version, reader.required<std::string>("version"));
  return std::string(platform::unicode::trim(version));
}

}  // namespace

bool version_gt(std::string_view a, std::string_view b) {
  const auto left = version_numbers(a);
  const auto right = version_numbers(b);
  const std::size_t length = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Async<Result<std::string>> fetch_desktop_latest_version(std::shared_ptr<platform::http::Client> http,
                                                        std::string installer_base) {
  platform::http::Request get;
  get.url = fmt::format("{}/desktop-latest.json", installer_base);
  auto sending = http->send(std::move(get));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail(std::move(sent).error().add_context("GET desktop-latest.json"));
  if (sent->status < 200 || sent->status > 299) {
    co_return fail(fmt::format("manifest desktop-latest.json inacessível ({})", package::status_text(sent->status)));
  }
  if (sent->body_error) co_return fail(Error(*sent->body_error).add_context("parse desktop-latest.json"));
  auto version = read_announced_version(sent->body);
  if (!version) co_return fail(std::move(version).error().add_context("parse desktop-latest.json"));
  co_return std::move(version).value();
}

Async<Reply> desktop_info() { return desktop_info(std::string(build::kDefaultApiUrl)); }

Async<Reply> desktop_info(std::string default_api_url) {
  Json info = Json::object();
  info["version"] = std::string(build::kVersion);
  info["platform"] = "linux";
  info["default_api_url"] = std::move(default_api_url);
  co_return Reply(std::move(info));
}

Async<Reply> desktop_check_update(std::shared_ptr<platform::http::Client> http, std::string installer_base) {
  auto fetching = fetch_desktop_latest_version(std::move(http), std::move(installer_base));
  auto latest = co_await std::move(fetching);
  Json info = Json::object();
  if (latest) {
    info["available"] = version_gt(*latest, build::kVersion);
    info["current"] = std::string(build::kVersion);
    info["latest"] = *latest;
  } else {
    logger()->debug("[halvex] check_update falhou: {:#}", latest.error());
    info["available"] = false;
    info["current"] = std::string(build::kVersion);
    info["latest"] = nullptr;
  }
  co_return Reply(std::move(info));
}

Async<Reply> desktop_run_update(DaemonContext context) {
  auto job = platform::runtime::blocking(pool_or_shared(context.blocking_pool),
                                         [options = context.daemon] { return daemon::spawn_self_update(options); });
  platform::Status started;
  try {
    started = co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    // The command's own task being aborted ends it like any other await would.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format("join: {}", e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("join: {}", e.what()));
  }
  if (!started) co_return std::unexpected(started.error().full());
  co_return Reply(Json(nullptr));
}

}  // namespace halvex_desktop::commands
