#include "shell/csp.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace halvex_desktop::shell {

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& d : directives_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

CspDirective& ContentSecurityPolicy::directive(std::string_view name) {
  for (auto& d : directives_) {
    if (d.name == name) return d;
  }
  directives_.push_back(CspDirective{std::string(name), {}});
  return directives_.back();
}

ContentSecurityPolicy ContentSecurityPolicy::for_document(const std::vector<std::string>& script_hashes,
                                                          const std::vector<std::string>& style_hashes) const {
  ContentSecurityPolicy out = *this;
  const auto extend = [&out](std::string_view name, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return;
    auto& sources = out.directive(name).sources;
    const auto add = [&sources](const std::string& source) {
      if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
    };
    add("'self'");
    for (const auto& h : hashes) add(h);
  };
  extend("script-src", script_hashes);
  extend("style-src", style_hashes);
  return out;
}

std::string sha256_source(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n)) + "'";
}

}  // namespace halvex_desktop::shell
