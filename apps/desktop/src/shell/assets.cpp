#include "shell/assets.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>

namespace halvex_desktop::shell {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  struct Release {
    BrotliDecoderState* s;
    ~Release() { BrotliDecoderDestroyInstance(s); }
  } release{state};

  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array kTypes{
      Type{".html", "text/html"},          Type{".htm", "text/html"},
      Type{".js", "text/javascript"},      Type{".mjs", "text/javascript"},
      Type{".css", "text/css"},            Type{".json", "application/json"},
      Type{".svg", "image/svg+xml"},       Type{".png", "image/png"},
      Type{".jpg", "image/jpeg"},          Type{".jpeg", "image/jpeg"},
      Type{".gif", "image/gif"},           Type{".webp", "image/webp"},
      Type{".ico", "image/x-icon"},        Type{".woff", "font/woff"},
      Type{".woff2", "font/woff2"},        Type{".ttf", "font/ttf"},
      Type{".txt", "text/plain"},          Type{".wasm", "application/wasm"},
      Type{".map", "application/json"},
  };
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot);
    for (const auto& t : kTypes) {
      if (t.extension.size() == extension.size() &&
          std::equal(extension.begin(), extension.end(), t.extension.begin(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; })) {
        return std::string(t.type);
      }
    }
  }
  return "application/octet-stream";
}

namespace {

std::optional<ServedAsset> try_key(const AssetTable& table, std::string key) {
  const EmbeddedAsset* entry = table.find(key);
  if (entry == nullptr) return std::nullopt;
  auto body = brotli_decompress(entry->brotli);
  if (!body) return std::nullopt;
  std::string type = content_type_for(key);
  return ServedAsset{std::move(key), std::move(type), std::move(*body)};
}

}  // namespace

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string key(request_path.starts_with('/') ? request_path.substr(1) : request_path);
  if (key.empty()) key = "index.html";
  if (auto served = try_key(table, key)) return served;
  if (auto served = try_key(table, key + ".html")) return served;
  // "docs/" names the same folder as "docs".
  const std::string folder = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
  if (auto served = try_key(table, folder + "/index.html")) return served;
  return try_key(table, "index.html");
}

}  // namespace halvex_desktop::shell
