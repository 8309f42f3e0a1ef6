#include "platform/error.hpp"

#include <cstring>

namespace platform {

namespace {
struct OsErrorCause {
  std::error_code code;
};
}  // namespace

Error Error::from_errno(int errno_value) {
  return from_error_code(std::error_code(errno_value, std::generic_category()));
}

Error Error::from_error_code(std::error_code code) {
  std::string text = code.message();
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    text += fmt::format(" (os error {})", code.value());
  }
  return with_cause(OsErrorCause{code}, std::move(text));
}

int Error::os_errno() const {
  const auto* cause = root_as<OsErrorCause>();
  if (cause == nullptr) return 0;
  const auto& category = cause->code.category();
  if (category == std::generic_category() || category == std::system_category()) return cause->code.value();
  return 0;
}

std::string Error::full() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it != messages_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace platform
