#pragma once
// The command line of halvex-fake-service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "platform/error.hpp"

namespace fake_service::cli {

struct ProgramOptions {
  ServiceOptions service;
  std::vector<std::pair<std::string, std::optional<std::string>>> spaces;  // id and a sync token for it
  std::optional<std::string> user_token;
  std::optional<std::string> user_email;
  std::vector<Fault> faults;
  std::optional<std::filesystem::path> request_log;  // where "METHOD PATH STATUS" lines go on stop
  bool help = false;
};

// `args` without the program name. Fault files are read here, so their errors surface before
// the service starts.
platform::Result<ProgramOptions> parse(const std::vector<std::string_view>& args);

std::string usage();

// Applies what the command line asks beyond the service options: the user's token and email,
// the spaces and their tokens (a space is created when it doesn't exist), the faults.
platform::Status apply(const ProgramOptions& options, FakeService& service);

// Appends one "METHOD PATH STATUS" line per request to `file`, in arrival order: enough for a
// test in another process to tell what was asked and answered, never a header or a body.
platform::Status append_request_log(const std::filesystem::path& file, const std::vector<RequestRecord>& requests);

}  // namespace fake_service::cli
