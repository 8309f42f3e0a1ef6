#pragma once
// The service's data directory: user.json and spaces/<hex of the space id>.json, each the JSON
// form ServiceState hands its sinks, rewritten whole (durably, mode 0600: they hold tokens) after
// every change. Space ids become hexadecimal file names, so no id can name a path of its own.

#include <filesystem>
#include <string>

#include "fake_service/state.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace fake_service {

class DataDir {
 public:
  // Creates the directory (mode 0700) and its spaces/ directory when missing.
  static platform::Result<DataDir> open(std::filesystem::path dir);

  // Loads the user and every space file into `state`.
  platform::Status load_into(ServiceState& state) const;

  platform::Status save_space(const std::string& space_id, const platform::json::Json& snapshot) const;
  platform::Status save_user(const platform::json::Json& snapshot) const;

  const std::filesystem::path& path() const { return dir_; }

 private:
  explicit DataDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace fake_service
