#include "fake_service/persistence.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fake_service/url.hpp"
#include "platform/files.hpp"

namespace fake_service {

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

platform::Result<json::Json> read_json(const fs::path& file) {
  HX_TRY(const std::string text, platform::files::read_file(file));
  return json::parse(text);
}

}  // namespace

platform::Result<DataDir> DataDir::open(fs::path dir) {
  HX_TRY_VOID(platform::context(platform::files::create_dirs(dir, kDirMode), fmt::format("create {}", platform::files::display(dir))));
  HX_TRY_VOID(platform::context(platform::files::create_dirs(dir / "spaces", kDirMode),
                                fmt::format("create {}", platform::files::display(dir / "spaces"))));
  return DataDir(std::move(dir));
}

platform::Status DataDir::load_into(ServiceState& state) const {
  const fs::path user_file = dir_ / "user.json";
  std::error_code ec;
  if (fs::exists(user_file, ec)) {
    HX_TRY(const json::Json user, platform::context(read_json(user_file), fmt::format("read {}", platform::files::display(user_file))));
    HX_TRY_VOID(platform::context(state.import_user(user), fmt::format("load {}", platform::files::display(user_file))));
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir_ / "spaces", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  if (ec) return platform::fail(platform::Error::from_error_code(ec).add_context("list the spaces directory"));
  // Sorted, so spaces come back in one stable order.
  std::ranges::sort(files);
  for (const auto& file : files) {
    HX_TRY(const json::Json space, platform::context(read_json(file), fmt::format("read {}", platform::files::display(file))));
    HX_TRY_VOID(platform::context(state.import_space(space), fmt::format("load {}", platform::files::display(file))));
  }
  return {};
}

platform::Status DataDir::save_space(const std::string& space_id, const json::Json& snapshot) const {
  const fs::path file = dir_ / "spaces" / (url::hex(space_id) + ".json");
  return platform::context(platform::files::write_durable(file, json::pretty(snapshot), kFileMode),
                           fmt::format("save space {}", space_id));
}

platform::Status DataDir::save_user(const json::Json& snapshot) const {
  return platform::context(platform::files::write_durable(dir_ / "user.json", json::pretty(snapshot), kFileMode), "save user");
}

}  // namespace fake_service
