#pragma once
// Every request the fake received, in arrival order, for tests to inspect. Credentials are never
// kept: only the verdict of the check.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/faults.hpp"
#include "fake_service/http_types.hpp"

namespace fake_service {

struct RequestRecord {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::string method;
  std::string target;     // as received
  std::string raw_path;   // before decoding
  std::string path;       // decoded
  std::string query;      // as received
  url::QueryParams query_params;  // decoded
  std::string route;      // the matched route's name; empty when none matched
  http::AuthResult auth = http::AuthResult::kNotChecked;
  std::optional<std::string> content_type;
  std::optional<std::string> user_agent;
  bool authorization_sent = false;  // an Authorization header came (its value is never kept)
  std::string body;
  std::optional<FaultKind> fault;  // the scripted fault that fired for it
  unsigned status = 0;    // the status answered; 0 while pending, or when the connection was dropped

  bool authorized() const { return auth == http::AuthResult::kRight; }
};

// Thread-safe.
class RequestLog {
 public:
  // Returns the record's seq, the handle for later updates.
  std::uint64_t append(RequestRecord record);
  void set_status(std::uint64_t seq, unsigned status);

  std::vector<RequestRecord> snapshot() const;
  void clear();

  // Waits until `ready` holds for the records (checked at once and after every change), or the
  // timeout passes; answers whether it held.
  bool wait_until(const std::function<bool(const std::vector<RequestRecord>&)>& ready,
                  std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t next_seq_ = 1;
  std::vector<RequestRecord> records_;
};

}  // namespace fake_service
