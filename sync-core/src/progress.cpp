#include "sync_core/progress.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace sync_core::progress {
namespace {

using Json = nlohmann::ordered_json;

Json manifest_entry_json(const manifest::Entry& entry) {
  Json out = Json::object();
  out["path"] = entry.path;
  out["version"] = entry.version;
  out["size"] = entry.size ? Json(*entry.size) : Json(nullptr);
  out["hash"] = entry.hash ? Json(*entry.hash) : Json(nullptr);
  return out;
}

// Keys are added in the order the front end's readers expect; ordered_json keeps that order.
void add_fields(Json& out, const SkeletonReady& e) {
  out["space_id"] = e.space_id;
  Json entries = Json::array();
  for (const auto& entry : e.entries) entries.push_back(manifest_entry_json(entry));
  out["entries"] = std::move(entries);
  out["dirs_created"] = e.dirs_created;
}

void add_fields(Json& out, const FileStarted& e) {
  out["space_id"] = e.space_id;
  out["path"] = e.path;
}

void add_fields(Json& out, const FileDone& e) {
  out["space_id"] = e.space_id;
  out["path"] = e.path;
  out["version"] = e.version;
  out["bytes"] = e.bytes;
  out["skipped"] = e.skipped;
}

void add_fields(Json& out, const FileFailed& e) {
  out["space_id"] = e.space_id;
  out["path"] = e.path;
  out["error"] = e.error;
}

void add_fields(Json& out, const PhaseDone& e) {
  out["space_id"] = e.space_id;
  out["phase"] = e.phase;
  out["total"] = e.total;
  out["ok"] = e.ok;
  out["failed"] = e.failed;
}

void add_fields(Json& out, const Warning& e) { out["message"] = e.message; }

void add_fields(Json& out, const FileChunkProgress& e) {
  out["space_id"] = e.space_id;
  out["path"] = e.path;
  out["uploaded"] = e.uploaded;
  out["total"] = e.total;
}

void add_fields(Json& out, const FileCancelled& e) {
  out["space_id"] = e.space_id;
  out["path"] = e.path;
  out["seq"] = e.seq;
}

// Splits on "/" without allocating and calls `piece` for each non-empty piece.
template <class OnPiece>
void for_each_piece(std::string_view path, OnPiece&& piece) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) piece(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string_view kind_name(const ProgressEvent& event) noexcept {
  return std::visit([](const auto& e) noexcept { return std::remove_cvref_t<decltype(e)>::kKind; }, event);
}

std::string to_json(const ProgressEvent& event) {
  Json out = Json::object();
  out["kind"] = std::string(kind_name(event));
  std::visit([&out](const auto& e) { add_fields(out, e); }, event);
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> derive_dirs(std::span<const manifest::Entry> entries) {
  std::set<std::string> dirs;  // std::string orders by unsigned bytes
  std::vector<std::string_view> pieces;
  for (const auto& entry : entries) {
    std::string path = entry.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    pieces.clear();
    for_each_piece(path, [&pieces](std::string_view piece) { pieces.push_back(piece); });
    // A dot piece would let a manifest path step outside (or restate) the folder; such an entry
    // is refused as a whole rather than half-created.
    const bool has_dot_piece =
        std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p == "." || p == ".."; });
    if (has_dot_piece || pieces.size() < 2) continue;
    std::string prefix;
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
      if (k > 0) prefix += '/';
      prefix += pieces[k];
      dirs.insert(prefix);
    }
  }
  return {dirs.begin(), dirs.end()};
}

}  // namespace sync_core::progress
