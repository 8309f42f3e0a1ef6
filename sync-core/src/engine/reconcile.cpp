// Reconcile walks: the whole sync folder, looking for files whose text differs from what was last
// synced, because no watcher event told us (changes made while stopped, or lost to an overflow).
#include <sys/stat.h>

#include <cerrno>
#include <compare>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine_internal.hpp"
#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "sync_core/db.hpp"
#include "engine_core.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/ignore.hpp"

namespace sync_core::engine {

namespace {

using detail::is_within;

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const DirId&) const = default;
};

struct Entry {
  enum class Kind : std::uint8_t {
    kFile,         // anything that is not a directory, unreadable entries included
    kDirectory,    // a real directory
    kLinkedDir,    // a link to a directory inside the sync folder
    kOutsideLink,  // a link to a directory outside the sync folder: never entered
  };
  fs::path full;
  std::string rel;
  Kind kind = Kind::kFile;
  DirId id;
};

struct Listing {
  bool opened = false;
  std::vector<Entry> entries;
  std::vector<std::string> swept;  // temporary files left by a killed run, removed
};

// The way paths are named to the rest of the engine: lossy UTF-8, "/" separators.
std::string rel_text(const fs::path& path) {
  std::string text = platform::unicode::decode_lossy(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// One directory, in the order the file system lists it; a failure to read the next entry ends
// the listing with what was read so far.
Listing list_now(const fs::path& dir, const std::string& dir_rel, const fs::path& canonical_root, bool sweep) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return listing;
  listing.opened = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    Entry entry;
    entry.full = it->path();
    const std::string name = rel_text(entry.full.filename());
    entry.rel = dir_rel.empty() ? name : fmt::format("{}/{}", dir_rel, name);
    if (sweep && platform::files::is_temporary_name(name)) {
      struct stat own {};
      std::error_code removed;
      if (::lstat(entry.full.c_str(), &own) == 0 && S_ISREG(own.st_mode) && fs::remove(entry.full, removed)) {
        listing.swept.push_back(std::move(entry.rel));
        continue;
      }
    }
    struct stat st {};
    if (::stat(entry.full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      entry.id = DirId{st.st_dev, st.st_ino};
      struct stat own {};
      const bool link = ::lstat(entry.full.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
      entry.kind = Entry::Kind::kDirectory;
      if (link) {
        // Every path below a link that leads out of the folder is refused by the join, so
        // walking it would only read files that can never be synced.
        std::error_code target_ec;
        const fs::path target = fs::canonical(entry.full, target_ec);
        entry.kind = !target_ec && is_within(canonical_root, target) ? Entry::Kind::kLinkedDir : Entry::Kind::kOutsideLink;
      }
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

struct Start {
  bool ok = false;
  fs::path canonical_root;
  std::string dir_rel;
  DirId id;
};

Start start_now(const fs::path& root, const fs::path& dir) {
  Start start;
  std::error_code ec;
  start.canonical_root = fs::canonical(root, ec);
  if (ec) return start;
  const fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return start;
  start.dir_rel = relative == "." ? std::string() : rel_text(relative);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return start;
  start.id = DirId{st.st_dev, st.st_ino};
  start.ok = true;
  return start;
}

}  // namespace

Async<void> EngineCore::full_reconcile(bool sweep_temporaries) {
  detail::log().info("[halvex] {} 🔁 full reconcile iniciado em {}", label_, config_.sync_dir);
  auto walking = walk_reconcile(fs::path(config_.sync_dir), fs::path(config_.sync_dir), sweep_temporaries);
  const WalkCounts counts = co_await std::move(walking);
  detail::log().info("[halvex] {} 🔁 full reconcile concluído: {} enviados, {} ignorados", label_, counts.sent,
                     counts.skipped);
}

Async<EngineCore::WalkCounts> EngineCore::walk_reconcile(fs::path root, fs::path dir, bool sweep) {
  WalkCounts counts;
  auto start_job = [root, dir] { return start_now(root, dir); };
  auto starting = platform::runtime::blocking(std::move(start_job));
  const Start start = co_await std::move(starting);
  if (!start.ok) co_return counts;

  // Each directory is walked once, whichever way it was reached, so a link back to an ancestor
  // (or a bind mount of one) ends there instead of walking the same files under ever longer
  // paths. Linked directories wait until every real one has been walked: a file reachable both
  // ways is then pushed under its own path, not the link's.
  const auto note_swept = [this](const Listing& listing) {
    for (const std::string& rel : listing.swept) {
      detail::log().info("[halvex] {} 🧹 ficheiro temporário de uma execução interrompida removido: {}", label_, rel);
    }
  };
  std::set<DirId> visited{start.id};
  struct Level {
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  std::deque<Entry> linked;

  auto list_job = [dir, rel = start.dir_rel, canonical_root = start.canonical_root, sweep] {
    return list_now(dir, rel, canonical_root, sweep);
  };
  auto listing = platform::runtime::blocking(std::move(list_job));
  Listing first = co_await std::move(listing);
  note_swept(first);
  stack.push_back(Level{std::move(first.entries)});

  for (;;) {
    if (stack.empty()) {
      if (linked.empty()) break;
      Entry link = std::move(linked.front());
      linked.pop_front();
      if (!visited.insert(link.id).second) continue;
      auto link_job = [full = link.full, rel = link.rel, canonical_root = start.canonical_root, sweep] {
        return list_now(full, rel, canonical_root, sweep);
      };
      auto link_listing = platform::runtime::blocking(std::move(link_job));
      Listing below = co_await std::move(link_listing);
      note_swept(below);
      stack.push_back(Level{std::move(below.entries)});
      continue;
    }
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry entry = std::move(level.entries[level.next++]);
    if (entry.rel.empty()) continue;
    if (ignore::should_ignore(config_.ignore, entry.rel)) continue;

    switch (entry.kind) {
      case Entry::Kind::kDirectory: {
        if (!visited.insert(entry.id).second) continue;
        auto sub_job = [full = entry.full, rel = entry.rel, canonical_root = start.canonical_root, sweep] {
          return list_now(full, rel, canonical_root, sweep);
        };
        auto sub_listing = platform::runtime::blocking(std::move(sub_job));
        Listing below = co_await std::move(sub_listing);
        note_swept(below);
        stack.push_back(Level{std::move(below.entries)});
        continue;
      }
      case Entry::Kind::kLinkedDir:
        linked.push_back(std::move(entry));
        continue;
      case Entry::Kind::kOutsideLink:
        detail::log().info("[halvex] {} ⏭️ reconcile: {} aponta para fora da pasta de sync — não seguido", label_,
                           entry.rel);
        continue;
      case Entry::Kind::kFile:
        break;
    }

    auto reading = read_local_file(entry.full, config_.max_file_size_bytes);
    const Result<std::string> text = co_await std::move(reading);
    if (!text) {
      detail::log().warn("[halvex] {} ⏭️ reconcile skip: {} — {}", label_, entry.rel, text.error());
      ++counts.skipped;
      continue;
    }
    auto looking = in_store([rel = entry.rel](const db::StateDb& store) { return db::file_state(store, rel); });
    const std::optional<db::FileState> state = co_await std::move(looking);
    if (state && state->last_synced_hash == hash::hash_content(*text)) continue;

    auto pushing = sync_local_path(entry.rel);
    co_await std::move(pushing);
    ++counts.sent;
  }
  co_return counts;
}

}  // namespace sync_core::engine
