#pragma once
// Scripted faults: rules that make the next matching requests fail in a chosen way. A rule
// matches by method, route name and/or a glob over the decoded path (an empty matcher field
// matches anything), skips its first `skip` matches, then fires `times` times (0: until cleared).
// The first rule that matches a request decides it; a request matches at most one rule.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace fake_service {

enum class FaultKind {
  kDelay,               // only the delay; then the request is served normally
  kStatus,              // answer `status` (with `body`, `retry_after`); the route does not run
  kReplaceBody,         // the route runs (its effects happen), its body is replaced by `body`
  kPatchJson,           // the route runs, then its JSON body is changed at `json_pointer`
  kDropBeforeResponse,  // close the connection without answering; the route does not run
  kDropMidResponse,     // the route runs, the head and half the body are sent, then the socket closes
  kStallMidResponse,    // as kDropMidResponse, but the socket stays open and silent until the client
                        // hangs up (a streamed answer: its head, then silence)
  kStatusAfterRoute,    // the route runs (its effects happen), then `status` is answered as for kStatus:
                        // what a client sees when it sends a request again whose first answer it lost
  kOversizedBody,       // the route does not run; a 200 answer whose body is `body` with `padding_bytes`
                        // bytes of "x" in place of its first "@@", written as it is produced (the fake
                        // never holds it whole), chunked, without a declared length
  kTrickle,             // the route runs; its whole answer, head included, is written `trickle_bytes`
                        // at a time, `trickle_interval` apart (a slow link that never stalls), then the
                        // connection closes
};

std::string_view to_string(FaultKind kind);
std::optional<FaultKind> fault_kind_from_string(std::string_view text);

struct FaultMatch {
  std::string method;     // "GET"; empty: any
  std::string route;      // route name such as "manifest" or "commit-put"; empty: any
  std::string path_glob;  // glob over the decoded path, e.g. "/api/device/spaces/*/changes"; empty: any
};

struct Fault {
  FaultMatch match;
  FaultKind kind = FaultKind::kStatus;
  std::size_t times = 1;  // 0: every matching request until the rule is removed
  std::size_t skip = 0;   // matching requests let through before the rule starts firing
  std::chrono::milliseconds delay{0};  // applied before any kind, the route's work included
  unsigned status = 503;               // kStatus
  std::optional<std::string> retry_after;  // kStatus: sent verbatim as the Retry-After header
  std::string body;  // kStatus (empty: {"error":"scripted_fault",...}) and kReplaceBody
  std::string content_type = "application/json";  // kStatus and kReplaceBody
  std::string json_pointer;  // kPatchJson: RFC 6901 pointer such as "/entries/0/version"
  std::optional<platform::json::Json> patch_value;  // kPatchJson: the new value; nullopt removes the key
  std::uint64_t padding_bytes = 0;                  // kOversizedBody
  std::uint64_t trickle_bytes = 0;                  // kTrickle: bytes per write (0 counts as 1)
  std::chrono::milliseconds trickle_interval{0};    // kTrickle: the pause after each write

  // Chainable refinements, e.g. fault::status(503).on_route("manifest").with_retry_after("2").
  Fault& on_method(std::string method) { match.method = std::move(method); return *this; }
  Fault& on_route(std::string route) { match.route = std::move(route); return *this; }
  Fault& on_path(std::string glob) { match.path_glob = std::move(glob); return *this; }
  Fault& fire(std::size_t count) { times = count; return *this; }
  Fault& skipping(std::size_t count) { skip = count; return *this; }
  Fault& after_delay(std::chrono::milliseconds wait) { delay = wait; return *this; }
  Fault& with_retry_after(std::string value) { retry_after = std::move(value); return *this; }
  Fault& with_body(std::string text, std::string type = "application/json") {
    body = std::move(text);
    content_type = std::move(type);
    return *this;
  }
};

// The kinds of fault, ready to refine.
namespace fault {
inline Fault make(FaultKind kind) {
  Fault f;
  f.kind = kind;
  return f;
}
inline Fault status(unsigned code) {
  Fault f = make(FaultKind::kStatus);
  f.status = code;
  return f;
}
inline Fault delay(std::chrono::milliseconds wait) { return make(FaultKind::kDelay).after_delay(wait); }
inline Fault replace_body(std::string text, std::string type = "application/json") {
  return make(FaultKind::kReplaceBody).with_body(std::move(text), std::move(type));
}
inline Fault patch(std::string json_pointer, platform::json::Json value) {
  Fault f = make(FaultKind::kPatchJson);
  f.json_pointer = std::move(json_pointer);
  f.patch_value = std::move(value);
  return f;
}
inline Fault remove_key(std::string json_pointer) {
  Fault f = make(FaultKind::kPatchJson);
  f.json_pointer = std::move(json_pointer);
  return f;
}
// e.g. oversized_body(R"({"content":"@@","version":"1"})", 1 << 30): a content answer of 1 GiB.
inline Fault oversized_body(std::string body_with_marker, std::uint64_t padding) {
  Fault f = make(FaultKind::kOversizedBody);
  f.body = std::move(body_with_marker);
  f.padding_bytes = padding;
  return f;
}
// e.g. trickle(4096, 100ms): about 40 KiB a second, every write a tenth of a second after the last.
inline Fault trickle(std::uint64_t bytes, std::chrono::milliseconds every) {
  Fault f = make(FaultKind::kTrickle);
  f.trickle_bytes = bytes;
  f.trickle_interval = every;
  return f;
}
inline Fault drop_before_response() { return make(FaultKind::kDropBeforeResponse); }
inline Fault drop_mid_response() { return make(FaultKind::kDropMidResponse); }
inline Fault stall_mid_response() { return make(FaultKind::kStallMidResponse); }
inline Fault status_after_route(unsigned code) {
  Fault f = make(FaultKind::kStatusAfterRoute);
  f.status = code;
  return f;
}
}  // namespace fault

using FaultId = std::uint64_t;

// A fault as JSON, for the program's command line and fault files:
//   {"method":"GET","route":"manifest","path":"/api/*","kind":"status","status":503,
//    "retry_after":"2","body":"...","content_type":"...","times":1,"skip":0,"delay_ms":0,
//    "pointer":"/entries/0/version","value":5,"padding":1073741824,"trickle_bytes":4096,"trickle_ms":100}
// Every key is optional; "kind" defaults to "status" and "patch" without "value" removes the key.
platform::Result<Fault> fault_from_json(const platform::json::Json& value);
// One fault object, or an array of them.
platform::Result<std::vector<Fault>> faults_from_json(const platform::json::Json& value);

// The rules in force. Thread-safe.
class FaultBook {
 public:
  FaultId add(Fault fault);
  void remove(FaultId id);
  void clear();

  // The fault a request gets, counted as fired; nullopt when no rule fires for it.
  std::optional<Fault> take(std::string_view method, std::string_view route, std::string_view path);

  // How often the rule has fired so far; 0 for a removed or unknown rule.
  std::size_t fired(FaultId id) const;
  // Whether the rule still waits to fire (false once exhausted or removed).
  bool pending(FaultId id) const;

 private:
  struct Rule {
    FaultId id;
    Fault fault;
    std::size_t seen = 0;   // matching requests so far
    std::size_t fired = 0;  // of which the rule fired for
  };

  mutable std::mutex mutex_;
  FaultId next_id_ = 1;
  std::vector<Rule> rules_;
  std::vector<std::pair<FaultId, std::size_t>> finished_;  // exhausted rules and their fire counts
};

}  // namespace fake_service
