#pragma once
// Errors as values: a root cause (optionally typed) wrapped in a chain of short context messages.
//
//   fmt::format("{}", e)   -> the outermost message (the last context added, else the root text)
//   fmt::format("{:#}", e) -> every message, outermost first, joined by ": "

#include <any>
#include <cerrno>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

class Error {
 public:
  // An error whose root cause is only a message.
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // An error whose root cause is a typed value that callers can recognise with root_as<T>().
  // The cause's own text is `message`.
  template <class Cause>
  static Error with_cause(Cause cause, std::string message) {
    Error e(std::move(message));
    e.root_ = std::move(cause);
    return e;
  }

  // An operating-system error (errno value), with its strerror text as the root message.
  static Error from_errno(int errno_value);
  static Error from_error_code(std::error_code code);

  // Adds an outer context message. Returns *this so it chains.
  Error& add_context(std::string message) & {
    messages_.push_back(std::move(message));
    return *this;
  }
  Error&& add_context(std::string message) && {
    messages_.push_back(std::move(message));
    return std::move(*this);
  }

  // The outermost message: the last context added, or the root text when there is none.
  const std::string& outermost() const { return messages_.back(); }
  // The root cause's own text.
  const std::string& root_message() const { return messages_.front(); }
  // Every message, outermost first, joined by ": ".
  std::string full() const;
  // The messages, outermost first.
  std::vector<std::string> chain() const { return {messages_.rbegin(), messages_.rend()}; }

  template <class Cause>
  const Cause* root_as() const {
    return std::any_cast<Cause>(&root_);
  }
  template <class Cause>
  bool root_is() const {
    return root_as<Cause>() != nullptr;
  }
  // The errno of an error made by from_errno/from_error_code, 0 otherwise.
  int os_errno() const;

 private:
  std::vector<std::string> messages_;  // innermost (root) first
  std::any root_;
};

// A value or the Error that kept it from being made. [[nodiscard]]: a result is a decision, and a
// caller that means to drop one says so with `(void)` and a comment on why that is the rule there.
// Everything else is std::expected's.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // From the plain form (a library or lambda that answers std::expected itself).
  Result(Base base) : Base(std::move(base)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int errno_value, std::string context) {
  return std::unexpected(Error::from_errno(errno_value).add_context(std::move(context)));
}

// Adds one context message to the error of a failed result; a success passes through.
template <class T>
Result<T> context(Result<T>&& result, std::string message) {
  if (!result) result.error().add_context(std::move(message));
  return std::move(result);
}

// As context(), but the message is only built on failure.
template <class T, class MakeMessage>
Result<T> context_with(Result<T>&& result, MakeMessage&& make_message) {
  if (!result) result.error().add_context(std::forward<MakeMessage>(make_message)());
  return std::move(result);
}

// A failure that abandons the current task instead of being returned: the shared runtime's tasks
// end when it escapes them (it is logged), and it ends the process when it escapes the main thread.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void raise_fatal(const std::string& message) { throw FatalError(message); }

}  // namespace platform

// `HX_TRY(auto x, expr);` declares x from a successful Result, or returns its error from the
// enclosing function. `HX_TRY_VOID(expr);` does the same for a Result<void>. The CO_ forms do the
// same from a coroutine.
#define HX_CONCAT_INNER(a, b) a##b
#define HX_CONCAT(a, b) HX_CONCAT_INNER(a, b)
#define HX_TRY_IMPL(tmp, decl, expr, ret)             \
  auto tmp = (expr);                                  \
  if (!tmp) ret std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define HX_TRY(decl, expr) HX_TRY_IMPL(HX_CONCAT(hx_try_, __LINE__), decl, expr, return)
#define HX_CO_TRY(decl, expr) HX_TRY_IMPL(HX_CONCAT(hx_try_, __LINE__), decl, expr, co_return)
#define HX_TRY_VOID(expr)                                               \
  do {                                                                  \
    auto hx_try_void = (expr);                                          \
    if (!hx_try_void) return std::unexpected(std::move(hx_try_void).error()); \
  } while (false)
#define HX_CO_TRY_VOID(expr)                                               \
  do {                                                                     \
    auto hx_try_void = (expr);                                             \
    if (!hx_try_void) co_return std::unexpected(std::move(hx_try_void).error()); \
  } while (false)

template <>
struct fmt::formatter<platform::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for platform::Error");
    return it;
  }
  template <class FormatContext>
  auto format(const platform::Error& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.outermost());
  }
};

namespace platform {

// The formatter of a typed cause that has a text form and a diagnostic form: "{}" is
// value.message(), "{:?}" is value.debug_form(). Specialise fmt::formatter<T> by deriving from it.
template <class T>
struct CauseFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format: only {} and {:?} are known");
    return it;
  }
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug ? value.debug_form() : value.message());
  }
};

}  // namespace platform
