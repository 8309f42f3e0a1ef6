#include "access/access_control.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <span>

#include "access/grant_table.hpp"
#include "platform/http.hpp"

namespace halvex_desktop::access {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear enough for labels.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_matches(const UrlPattern& pattern, std::string_view url) {
  // Only absolute URLs with a scheme this pattern could name; no guessing of a missing scheme.
  const std::optional<platform::http::UrlParts> parsed = platform::http::parse_url(url);
  if (!parsed) return false;
  const std::optional<std::string>& scheme = parsed->scheme;
  const std::optional<std::string>& host = parsed->host;
  const std::optional<std::string>& port = parsed->port;
  if (!scheme || !host || !port) return false;
  // The host is the parsed one: in "https://halvex.example@evil.example/" it is evil.example.
  if (lower(*scheme) != lower(pattern.scheme) || lower(*host) != lower(pattern.host)) return false;
  int wanted = 0;
  if (pattern.port) {
    wanted = *pattern.port;
  } else if (lower(pattern.scheme) == "https") {
    wanted = 443;
  } else if (lower(pattern.scheme) == "http") {
    wanted = 80;
  } else {
    return false;
  }
  return std::atoi(port->c_str()) == wanted;
}

std::string refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

AccessControl::AccessControl(std::string local_origin, const std::vector<Capability>& capabilities,
                             RemoteHostCommands remote_host_commands)
    : local_origin_(std::move(local_origin)),
      capabilities_(capabilities),
      remote_host_commands_(std::move(remote_host_commands)) {
  for (const auto& cap : capabilities_) {
    for (const auto& key : cap.keys) {
      auto& grants = grants_[key];
      if (cap.local) grants.push_back(Grant{cap.window_pattern, std::nullopt});
      for (const auto& remote : cap.remote) grants.push_back(Grant{cap.window_pattern, remote});
    }
  }
}

AccessControl AccessControl::product(std::string local_origin, const GrantOrigins& origins) {
  return grant_table(std::move(local_origin), origins);
}

bool AccessControl::is_local(std::string_view page_url) const {
  if (page_url == local_origin_) return true;
  return page_url.size() > local_origin_.size() && page_url.starts_with(local_origin_) &&
         page_url[local_origin_.size()] == '/';
}

const std::vector<Grant>* AccessControl::grants_for(std::string_view key) const {
  const auto it = grants_.find(key);
  return it == grants_.end() ? nullptr : &it->second;
}

bool AccessControl::grant_matches(const Grant& grant, const Caller& caller) const {
  if (!glob_matches(grant.window_pattern, caller.window_label)) return false;
  if (!grant.remote) return is_local(caller.page_url);
  return !is_local(caller.page_url) && url_matches(*grant.remote, caller.page_url);
}

bool AccessControl::capability_matches(const Capability& cap, const Caller& caller) const {
  if (!glob_matches(cap.window_pattern, caller.window_label)) return false;
  if (is_local(caller.page_url)) return cap.local;
  return std::any_of(cap.remote.begin(), cap.remote.end(),
                     [&](const UrlPattern& p) { return url_matches(p, caller.page_url); });
}

bool AccessControl::covers_page(const Caller& caller) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(),
                     [&](const Capability& c) { return capability_matches(c, caller); });
}

platform::Status AccessControl::decide(std::string_view key, const Caller& caller) const {
  bool allowed = false;
  if (key.starts_with("plugin:")) {
    if (const auto* grants = grants_for(key)) {
      allowed = std::any_of(grants->begin(), grants->end(), [&](const Grant& g) { return grant_matches(g, caller); });
    }
  } else if (covers_page(caller)) {
    const auto& remote = remote_host_commands_;
    allowed = is_local(caller.page_url) ||
              (caller.window_label == remote.window_label &&
               std::find(remote.names.begin(), remote.names.end(), key) != remote.names.end());
  }
  if (allowed) return {};
  return platform::fail(refusal_text(key));
}

platform::Result<Admitted> AccessControl::admit(std::string_view key, Caller caller) const {
  HX_TRY_VOID(decide(key, caller));
  const bool local = is_local(caller.page_url);
  return Admitted(std::move(caller), std::string(key), local);
}

platform::Status AccessControl::decide_host_command(std::string_view name, const Caller& caller) const {
  if (name.starts_with("plugin:")) return platform::fail(refusal_text(name));
  return decide(name, caller);
}

platform::Status AccessControl::decide_close(std::string_view key, const Caller& caller,
                                             std::string_view target) const {
  HX_TRY_VOID(decide(key, caller));
  if (!is_local(caller.page_url) && target != caller.window_label) return platform::fail(refusal_text(key));
  return {};
}

}  // namespace halvex_desktop::access
