#pragma once
// The page's files as the program stores them: Brotli bytes keyed by path, compiled into the
// binary. The table only borrows the bytes (they live in the program's read-only data); a request
// decompresses its file each time, so the process never holds a second, plain copy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex_desktop::shell {

struct EmbeddedAsset {
  std::string_view key;                 // "index.html", "assets/index-x.js": no leading "/"
  std::span<const std::uint8_t> brotli;  // the file compressed at build time
};

// A fixed table of embedded files, in any order. Keys are unique.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The stored entry for `key` (no leading "/"), if any.
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// One answered request.
struct ServedAsset {
  std::string key;           // the table key that answered
  std::string content_type;  // from the key's extension
  std::vector<std::uint8_t> body;
  bool is_html() const { return content_type.starts_with("text/html"); }
};

// The lookup rule of the page's origin: strip one leading "/" ("" means "index.html"); try the key,
// then key + ".html", then key + "/index.html", else "index.html". An entry whose bytes do not
// decompress counts as missing. nullopt only when not even "index.html" answers.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The content type for a file name, by its extension. Module scripts must be text/javascript, or
// WebKit refuses to run them.
std::string content_type_for(std::string_view key);

// Decompresses one Brotli stream; nullopt when the bytes are not a complete, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace halvex_desktop::shell
