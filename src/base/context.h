// Cancellation scopes.
//
// A Context is a cheap handle (a shared pointer) to a scope that can be canceled or can pass a
// deadline. A derived scope ends when its parent ends. Every method is safe to call from any
// thread. Deadlines can be moved, which is how stall timers work: a download pushes its
// deadline forward on every piece of data, so the scope only ends after a quiet stretch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root scope: never canceled, no deadline.
  Context();
  static Context Background() { return Context(); }

  // The error that ended the scope (ErrCanceled, ErrDeadline or the cancel cause), if any.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // Blocks until the scope ends or `d` passes; true when the scope has ended.
  bool WaitFor(std::chrono::milliseconds d) const;

  // The earliest deadline of this scope and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Moves this scope's own deadline (for stall timers). Has no effect on the root scope.
  void SetDeadline(Clock::time_point t) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Clock::duration);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

// A child scope and the function that ends it with ErrCanceled. Calling it twice is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child scope that ends on its own after d (ErrDeadline), or when canceled.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
// A child scope that is ended with a given error (its identity survives in Err()).
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);

}  // namespace base
