#pragma once
// Route table: method + path template -> named handler. Templates are matched segment by segment
// on the decoded segments, so "{space}" captures a space id even when it holds an encoded "/". A
// last segment "{name...}" captures the rest of the path (one segment or more, joined by "/";
// a handler that must tell an encoded "/" apart reads Request::segments).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/http_types.hpp"

namespace fake_service::http {

using Params = std::map<std::string, std::string, std::less<>>;

struct Route {
  std::string method;   // exact, upper case
  std::string pattern;  // "/api/device/spaces/{space}/files/manifest"; "{name}" captures one segment
  std::string name;     // what faults and the request log call this route, e.g. "manifest"
  // Decides the credential check; empty means the route needs none.
  std::function<AuthResult(const Request&, const Params&)> authorize;
  std::function<Response(const Request&, const Params&)> handle;
};

class Router {
 public:
  void add(Route route);

  struct Match {
    const Route* route = nullptr;  // null: nothing matched
    Params params;
    bool path_known = false;       // some route has this path under another method (405)
  };
  Match match(std::string_view method, const std::vector<std::string>& segments) const;

 private:
  struct Entry {
    Route route;
    std::vector<std::string> pattern_segments;
  };
  std::vector<Entry> entries_;
};

}  // namespace fake_service::http
