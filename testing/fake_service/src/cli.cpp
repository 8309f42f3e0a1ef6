#include "fake_service/cli.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"

namespace fake_service::cli {

namespace {

template <class T>
platform::Result<T> number(std::string_view flag, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return platform::fail(fmt::format("{} needs a non-negative integer, not `{}`", flag, text));
  }
  return value;
}

platform::Status add_faults(std::vector<Fault>& out, const platform::json::Json& value) {
  HX_TRY(std::vector<Fault> faults, faults_from_json(value));
  out.insert(out.end(), std::make_move_iterator(faults.begin()), std::make_move_iterator(faults.end()));
  return {};
}

}  // namespace

std::string usage() {
  return R"(usage: halvex-fake-service [options]

Serves the sync service's API on http://127.0.0.1:<port> and prints that base URL on stdout
once it listens. Stops on SIGINT or SIGTERM.

  --port N              port to listen on (default 0: any free port)
  --data-dir DIR        load state from DIR at start and save it there after every change
  --installer-dir DIR   serve the files of DIR under /installer (desktop-latest.json, packages)
  --space ID[=TOKEN]    a space (created when missing) and a sync token for it; repeatable
  --user-token TOKEN    the user token the user routes accept
  --user-email EMAIL    the signed-in user's email
  --fault JSON          a scripted fault, e.g. '{"route":"manifest","status":503,"retry_after":"2"}'; repeatable
  --faults FILE         a JSON file holding one fault object or a list of them; repeatable
  --page-size N         rows per changes page (default 500)
  --inline-limit N      changes rows carry texts up to N bytes inline (default 65536)
  --chunk-threshold N   uploads larger than N bytes are asked for in chunks (default 1048576)
  --chunk-size N        bytes per chunk (default 262144)
  --heartbeat-ms N      event-stream heartbeat interval, 0 for none (default 15000)
  --threads N           server threads (default 2)
  --request-log FILE    on stop, append a "METHOD PATH STATUS" line per request received to FILE
  --help                this text

Fault fields: method, route, path (glob), kind (status|delay|body|patch|drop_before|drop_mid|stall_mid|
status_after|oversized), status, retry_after, body, content_type, times (0: always), skip, delay_ms,
pointer, value, padding (oversized: that many "x" in place of the body's first "@@", streamed).
Routes: manifest content changes delete prepare-put upload upload-chunk commit-put events
user-me user-spaces create-space sync-token installer-manifest installer-file.
)";
}

platform::Result<ProgramOptions> parse(const std::vector<std::string_view>& args) {
  ProgramOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      continue;
    }
    if (i + 1 >= args.size()) return platform::fail(fmt::format("{} needs a value (or is unknown)", flag));
    const std::string_view value = args[++i];
    if (flag == "--port") {
      HX_TRY(options.service.port, number<std::uint16_t>(flag, value));
    } else if (flag == "--data-dir") {
      options.service.data_dir = std::filesystem::path(value);
    } else if (flag == "--installer-dir") {
      options.service.installer_dir = std::filesystem::path(value);
    } else if (flag == "--space") {
      const auto eq = value.find('=');
      const std::string id(value.substr(0, eq));
      if (id.empty()) return platform::fail("--space needs an id");
      std::optional<std::string> token;
      if (eq != std::string_view::npos) token = std::string(value.substr(eq + 1));
      if (token && token->empty()) return platform::fail("--space: the token after `=` is empty");
      options.spaces.emplace_back(id, std::move(token));
    } else if (flag == "--user-token") {
      options.user_token = std::string(value);
    } else if (flag == "--user-email") {
      options.user_email = std::string(value);
    } else if (flag == "--fault") {
      HX_TRY(const auto json, platform::context(platform::json::parse(value), "--fault"));
      HX_TRY_VOID(platform::context(add_faults(options.faults, json), "--fault"));
    } else if (flag == "--faults") {
      const std::string what = fmt::format("--faults {}", value);
      HX_TRY(const std::string text, platform::context(platform::files::read_file(std::filesystem::path(value)), what));
      HX_TRY(const auto json, platform::context(platform::json::parse(text), what));
      HX_TRY_VOID(platform::context(add_faults(options.faults, json), what));
    } else if (flag == "--page-size") {
      HX_TRY(options.service.page_size, number<std::size_t>(flag, value));
      if (options.service.page_size == 0) return platform::fail("--page-size must be at least 1");
    } else if (flag == "--inline-limit") {
      HX_TRY(options.service.inline_content_limit, number<std::size_t>(flag, value));
    } else if (flag == "--chunk-threshold") {
      HX_TRY(options.service.chunk_threshold, number<std::uint64_t>(flag, value));
    } else if (flag == "--chunk-size") {
      HX_TRY(options.service.chunk_size, number<std::uint32_t>(flag, value));
    } else if (flag == "--heartbeat-ms") {
      HX_TRY(const std::uint32_t ms, number<std::uint32_t>(flag, value));
      options.service.heartbeat_interval = std::chrono::milliseconds(ms);
    } else if (flag == "--threads") {
      HX_TRY(options.service.threads, number<std::size_t>(flag, value));
      if (options.service.threads == 0) return platform::fail("--threads must be at least 1");
    } else if (flag == "--request-log") {
      options.request_log = std::filesystem::path(value);
    } else {
      return platform::fail(fmt::format("unknown option {}", flag));
    }
  }
  return options;
}

platform::Status apply(const ProgramOptions& options, FakeService& service) {
  if (options.user_token || options.user_email) {
    UserAccount user = service.user();
    if (options.user_token) user.token = *options.user_token;
    if (options.user_email) user.email = *options.user_email;
    service.set_user(std::move(user));
  }
  for (const auto& [id, token] : options.spaces) {
    const auto spaces = service.spaces();
    if (std::ranges::none_of(spaces, [&](const SpaceInfo& s) { return s.id == id; })) {
      HX_TRY_VOID(service.add_space(SpaceSeed::named(id)));
    }
    if (token) HX_TRY_VOID(service.add_sync_token(id, *token));
  }
  for (const auto& fault : options.faults) service.add_fault(fault);
  return {};
}

platform::Status append_request_log(const std::filesystem::path& file, const std::vector<RequestRecord>& requests) {
  std::ofstream out(file, std::ios::app);
  if (!out) return platform::fail(fmt::format("cannot open the request log {}", file.string()));
  for (const RequestRecord& request : requests) out << fmt::format("{} {} {}\n", request.method, request.path, request.status);
  out.flush();
  if (!out) return platform::fail(fmt::format("cannot write the request log {}", file.string()));
  return {};
}

}  // namespace fake_service::cli
