#pragma once
// What the HTTP layer hands to a route and what a route hands back. Nothing here knows the sync
// service: the same types serve every family of routes the fake hosts.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service/url.hpp"
#include "platform/json.hpp"

namespace fake_service::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                 // "GET", "POST", ...
  std::string target;                 // the request target exactly as received
  std::string raw_path;               // target before "?", still encoded
  std::string path;                   // raw_path percent-decoded as a whole
  std::vector<std::string> segments;  // raw_path split at "/", each segment decoded on its own
  std::string query;                  // after "?", still encoded
  url::QueryParams query_params;      // decoded
  Headers headers;                    // in the order received
  std::string body;

  // The first header of that name (names compare without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const { return url::query_value(query_params, name); }
};

// A response body that is produced while the connection stays open (the event stream). The
// server owns the connection; the stream only says what to write next.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  enum class End {
    kOpen,    // more may come
    kFinish,  // write the terminating chunk, then close
    kAbort,   // close the socket at once, without a terminating chunk
  };
  struct Pull {
    std::vector<std::string> chunks;  // each written as one chunk of the chunked body
    End end = End::kOpen;
  };

  // Called once, on the connection's executor, before the first pull. The stream calls `wake`
  // (from any thread, possibly with its own lock held) whenever pull() has something new.
  virtual void start(std::function<void()> wake) = 0;
  virtual Pull pull() = 0;
  // Called exactly once when the connection is done with the stream, whatever the reason; no
  // wake may be called after it returns.
  virtual void stop() = 0;
  // After this long without a chunk the server writes idle_chunk(); zero: never.
  virtual std::chrono::milliseconds idle_interval() const = 0;
  virtual std::string idle_chunk() const = 0;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  Headers headers;                     // extra headers, such as Retry-After
  std::shared_ptr<BodyStream> stream;  // set: the body is this stream, `body` is unused
};

// A compact JSON body.
Response json_response(unsigned status, const platform::json::Json& body);
// {"error": code, "message": message}
Response error_response(unsigned status, std::string_view code, std::string_view message);

// Whether a request carried the credential its route asks for. The request log keeps this
// verdict, never the credential.
enum class AuthResult {
  kNotChecked,   // the route needs none, or no route matched
  kMissing,      // no "Authorization: Bearer ..." header
  kWrong,        // a bearer token that isn't valid for this target
  kRight,        // accepted
  kNoSuchTarget  // the space named by the path doesn't exist (answered 404, not 401)
};

std::string_view to_string(AuthResult result);

// The bearer token of the Authorization header: nullopt unless it reads "Bearer <token>".
std::optional<std::string> bearer_token(const Request& request);

}  // namespace fake_service::http
