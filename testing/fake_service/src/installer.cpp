#include "fake_service/installer.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/files.hpp"

namespace fake_service {

namespace {

bool plain_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string_view::npos &&
         segment.find('\0') == std::string_view::npos;
}

std::string content_type_of(std::string_view name) {
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".deb")) return "application/vnd.debian.binary-package";
  return "application/octet-stream";
}

http::Response serve(const InstallerFiles& files, const http::Request& request) {
  // The first segment is "installer"; the rest names the file.
  const std::vector<std::string> below(request.segments.begin() + 1, request.segments.end());
  auto bytes = files.find(below);
  if (!bytes) return http::error_response(404, "not_found", "no such installer file");
  http::Response response;
  response.content_type = content_type_of(request.path);
  response.body = std::move(*bytes);
  return response;
}

}  // namespace

void InstallerFiles::set(std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_.insert_or_assign(std::move(name), std::move(bytes));
}

void InstallerFiles::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (const auto it = files_.find(name); it != files_.end()) files_.erase(it);
}

void InstallerFiles::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
}

std::optional<std::string> InstallerFiles::find(const std::vector<std::string>& segments) const {
  if (segments.empty()) return std::nullopt;
  std::string name;
  for (const std::string& segment : segments) {
    if (!plain_segment(segment)) return std::nullopt;
    name += (name.empty() ? "" : "/") + segment;
  }
  {
    std::lock_guard lock(mutex_);
    if (const auto it = files_.find(name); it != files_.end()) return it->second;
  }
  if (!dir_) return std::nullopt;
  const std::filesystem::path path = *dir_ / name;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto text = platform::files::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void add_installer_routes(http::Router& router, const InstallerFiles& files) {
  const InstallerFiles* served = &files;
  // The announcement first, so it keeps its own name in faults and the log.
  router.add({.method = "GET",
              .pattern = "/installer/desktop-latest.json",
              .name = route::kInstallerManifest,
              .authorize = {},
              .handle = [served](const http::Request& request, const http::Params&) { return serve(*served, request); }});
  router.add({.method = "GET",
              .pattern = "/installer/{file...}",
              .name = route::kInstallerFile,
              .authorize = {},
              .handle = [served](const http::Request& request, const http::Params&) { return serve(*served, request); }});
}

}  // namespace fake_service
