/*
 * Keeps each scope as a shared State that points to its parent, so a parent lives as long as its
 * children and never knows about them. Ending a scope only marks its own State; Err and Deadline
 * find out about the rest by walking up the chain. WaitFor builds on the same walk by polling it.
 */
#include "base/context.h"

#include <algorithm>
#include <thread>

namespace base {

struct Context::State {
  std::shared_ptr<State> parent;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;                     // guarded by mu
  std::atomic<int64_t> deadline_ns{INT64_MAX};  // steady clock, own deadline only
  bool root = false;

  // The first error wins and later calls change nothing. Waiters are woken after the lock is
  // released, so they don't wake only to block on mu.
  void Cancel(Error e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
    }
    cv.notify_all();
  }
};

namespace {

int64_t toNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point fromNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  return s;
}

}  // namespace

Context::Context() : s_(std::make_shared<State>()) { s_->root = true; }

// The nearest scope is asked first, and within one scope a stored error comes before a passed
// deadline. One clock reading serves the whole walk, and only one mutex is held at a time.
std::optional<Error> Context::Err() const {
  const auto now = toNs(Clock::now());
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    {
      std::lock_guard lk(s->mu);
      if (s->err) return s->err;
    }
    if (now >= s->deadline_ns.load(std::memory_order_relaxed)) return Error(ErrDeadline);
  }
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  int64_t best = INT64_MAX;
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    best = std::min(best, s->deadline_ns.load(std::memory_order_relaxed));
  }
  if (best == INT64_MAX) return std::nullopt;
  return fromNs(best);
}

void Context::SetDeadline(Clock::time_point t) const {
  if (s_->root) return;
  s_->deadline_ns.store(toNs(t), std::memory_order_relaxed);
}

bool Context::WaitFor(std::chrono::milliseconds d) const {
  // Parents are not linked to their children, so a wait polls the chain in short slices; the
  // launcher's waits are human-scale and a slice of 20 ms is invisible to the player.
  const auto end = Clock::now() + d;
  for (;;) {
    if (Done()) return true;
    auto now = Clock::now();
    if (now >= end) return false;
    auto slice = std::min<Clock::duration>(end - now, std::chrono::milliseconds(20));
    std::unique_lock lk(s_->mu);
    // A cancel may land between Done() and taking the lock, and its notify would be missed;
    // checking again under mu avoids sleeping through it.
    if (s_->err) return true;
    s_->cv.wait_for(lk, slice);
  }
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.s_);
  // The cancel function holds the scope weakly, so keeping it around doesn't keep the State alive,
  // and calling it after the scope is gone does nothing.
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->Cancel(Error(ErrCanceled));
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.s_->deadline_ns.store(toNs(Clock::now() + d));
  return {ctx, cancel};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = newChild(parent.s_);
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w](Error e) {
            if (auto p = w.lock()) p->Cancel(std::move(e));
          }};
}

}  // namespace base
