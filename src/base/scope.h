#pragma once

namespace base {

// Calls f on every way out of a scope: ScopeExit done{[&] { ... }};
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace base
