#pragma once
// The installer host under "/installer": the announcement "desktop-latest.json" and the packages,
// from bytes a test sets or from the files of a directory. Anything else there is a 404.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/router.hpp"

namespace fake_service {

// Thread-safe.
class InstallerFiles {
 public:
  // Files of `dir` are served when no bytes were set under their name.
  explicit InstallerFiles(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}

  // `name` is the path under "/installer/", e.g. "desktop-latest.json" or "pool/hal-vex_1.0_amd64.deb".
  void set(std::string name, std::string bytes);
  void remove(std::string_view name);
  void clear();

  // The bytes for a request's decoded path segments below "/installer"; nullopt for a name that
  // is not there, or that no plain file name could be (an empty, "." or ".." segment, or one
  // holding an encoded "/").
  std::optional<std::string> find(const std::vector<std::string>& segments) const;

 private:
  const std::optional<std::filesystem::path> dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> files_;
};

// `files` must outlive the router.
void add_installer_routes(http::Router& router, const InstallerFiles& files);

namespace route {
inline constexpr const char* kInstallerManifest = "installer-manifest";  // GET /installer/desktop-latest.json
inline constexpr const char* kInstallerFile = "installer-file";          // GET /installer/{file...}
}  // namespace route

}  // namespace fake_service
