#pragma once
// The page's content security policy: directives in a fixed order, each a name and its sources.
// Every HTML document the shell serves carries it as a response header, with the shell's own
// script hash added to "script-src" (the shell's script runs in the page, so the policy names it).

#include <string>
#include <string_view>
#include <vector>

namespace halvex_desktop::shell {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy() = default;
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives) : directives_(std::move(directives)) {}

  // "name src src; name src" — one space inside a directive, "; " between, no final ";".
  std::string text() const;
  const std::vector<CspDirective>& directives() const { return directives_; }
  const CspDirective* find(std::string_view name) const;

  // The policy for one HTML document: for each of "script-src" and "style-src" that has hashes to
  // add, the directive is created when missing, gets "'self'" when it lacks it, and then the hash
  // sources at its end (a source already present is not repeated). Other directives are unchanged.
  ContentSecurityPolicy for_document(const std::vector<std::string>& script_hashes,
                                     const std::vector<std::string>& style_hashes) const;

 private:
  CspDirective& directive(std::string_view name);
  std::vector<CspDirective> directives_;
};

// A hash source for a script: "'sha256-" + base64(SHA-256(script)) + "'".
std::string sha256_source(std::string_view script);

}  // namespace halvex_desktop::shell
