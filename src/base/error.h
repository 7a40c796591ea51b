// Error values of the whole launcher.
//
// An Error is an immutable message with an optional wrapped cause and an optional identity.
// Wrapping puts the operation in front of the cause ("download p1.grf: <cause>") and keeps the
// cause reachable, so Is() can recognise an identity (cancellation, "not signed in", ...)
// through any number of wrappers. Errors are cheap to copy and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// An error identity. Compare by address: define each one as an `inline constexpr` variable so
// that every translation unit sees the same object.
struct ErrorId {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that carries an identity; its message is the identity's text.
  Error(const ErrorId& id) : message_(id.text), id_(&id) {}  // NOLINT: implicit on purpose
  Error(std::string message, const ErrorId& id) : message_(std::move(message)), id_(&id) {}

  const std::string& Message() const { return message_; }
  const ErrorId* Id() const { return id_; }
  const Error* Cause() const { return cause_.get(); }

  // "prefix: cause". The cause's identity stays reachable through Is().
  friend Error Wrap(Error cause, std::string_view prefix);
  // Like Wrap, but the new error also carries its own identity.
  friend Error WrapAs(Error cause, std::string_view prefix, const ErrorId& id);

 private:
  std::string message_;
  const ErrorId* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

Error Wrap(Error cause, std::string_view prefix);
Error WrapAs(Error cause, std::string_view prefix, const ErrorId& id);

// True when err or any error it wraps carries the identity id.
bool Is(const Error& err, const ErrorId& id);

// A value or an error. [[nodiscard]] so that a dropped error is a compile-time warning (and an
// error in the test build): std::expected of libstdc++ 12 is not marked. A caller that means
// to ignore a failure says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected<Error>(Error(std::move(msg)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps the error of a failed result; passes a success through.
template <class T>
Result<T> WrapResult(Result<T> r, std::string_view prefix) {
  if (r) return r;
  return std::unexpected<Error>(Wrap(std::move(r).error(), prefix));
}

inline constexpr ErrorId ErrCanceled{"context canceled"};
inline constexpr ErrorId ErrDeadline{"context deadline exceeded"};

}  // namespace base

// Unwraps a Result or returns its error from the enclosing function, which must return a
// Result of any type. For Result<void> the expression has type void.
#define TRY(expr)                                                                \
  ({                                                                             \
    auto _try_result = (expr);                                                   \
    if (!_try_result) [[unlikely]]                                               \
      return ::std::unexpected<::base::Error>(::std::move(_try_result).error()); \
    ::std::move(_try_result).value();                                            \
  })

// Like TRY, but wraps the error with a prefix first.
#define TRY_WRAP(expr, prefix)                                       \
  ({                                                                 \
    auto _try_result = (expr);                                       \
    if (!_try_result) [[unlikely]]                                   \
      return ::std::unexpected<::base::Error>(                       \
          ::base::Wrap(::std::move(_try_result).error(), (prefix))); \
    ::std::move(_try_result).value();                                \
  })
