// A web view for tests without a window: it keeps the bound functions so a test can call
// them as the page would, runs dispatched functions at once on the calling thread (in order,
// one at a time), and records the scripts it is asked to evaluate, which for the controller
// are the page's events.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/webview.h"

namespace app::testing {

struct Event {
  std::string kind;
  nlohmann::json payload;
};

class StandInView : public WebView {
 public:
  void Bind(const std::string& name, Binding fn) override {
    std::lock_guard lock(mu_);
    bound_.push_back(name);
    bindings_[name] = std::move(fn);
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard run(runMu_);  // one dispatched function at a time, like a window thread
    fn();
  }
  void Eval(const std::string& script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    changed_.notify_all();
  }
  void Navigate(const std::string& url) override { url_ = url; }
  RunEnd Run() override { return {}; }
  void Terminate() override {
    std::lock_guard lock(mu_);
    terminated_++;
    changed_.notify_all();
  }
  void Destroy() override {}
  void Drag() override { drags_++; }
  void Minimize() override { minimizes_++; }
  uintptr_t Handle() override { return 0; }
  bool Snapshot(const std::string&) override { return false; }

  // Calls a bound function as the page would: arguments as a JSON array.
  CallResult Call(const std::string& name, const std::string& args = "[]") {
    Binding fn;
    {
      std::lock_guard lock(mu_);
      auto it = bindings_.find(name);
      if (it == bindings_.end()) return {false, "not bound: " + name};
      fn = it->second;
    }
    return fn(args);
  }
  // A text answer of a bound function, decoded; the error text when it was rejected.
  std::string CallText(const std::string& name, const std::string& args = "[]") {
    auto r = Call(name, args);
    if (!r.ok) return "rejected: " + r.text;
    auto j = nlohmann::json::parse(r.text, nullptr, false);
    return j.is_string() ? j.get<std::string>() : r.text;
  }

  std::vector<std::string> Bound() {
    std::lock_guard lock(mu_);
    return bound_;
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  // The events in the order they reached the page. A script that is not an event call is
  // reported with kind "?" so that a wrong format shows up in a test.
  std::vector<Event> Events() {
    std::vector<Event> out;
    for (const auto& s : Scripts()) out.push_back(parse(s));
    return out;
  }
  // Waits until an event of `kind` has arrived (counting from `from` events); its index, or
  // -1 after the time-out.
  int WaitEvent(const std::string& kind, size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return WaitAny({kind}, from, limit);
  }
  // The same for the first event of any of the kinds.
  int WaitAny(const std::vector<std::string>& kinds, size_t from = 0,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < scripts_.size(); i++) {
        auto k = parse(scripts_[i]).kind;
        if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitTerminated(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return terminated_ > 0; });
  }
  int Terminated() {
    std::lock_guard lock(mu_);
    return terminated_;
  }
  int drags() const { return drags_; }
  int minimizes() const { return minimizes_; }

  static Event parse(const std::string& script) {
    const std::string head = "window.roEvent && window.roEvent(";
    const std::string tail = ");";
    if (script.rfind(head, 0) != 0 || script.size() < head.size() + tail.size() ||
        script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
      return {"?", script};
    }
    auto inner = script.substr(head.size(), script.size() - head.size() - tail.size());
    auto args = nlohmann::json::parse("[" + inner + "]", nullptr, false);
    if (args.is_discarded() || args.size() != 2 || !args[0].is_string()) return {"?", script};
    return {args[0].get<std::string>(), args[1]};
  }

 private:
  std::mutex runMu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> bound_;
  std::map<std::string, Binding> bindings_;
  std::vector<std::string> scripts_;
  std::string url_;
  int terminated_ = 0;
  int drags_ = 0;
  int minimizes_ = 0;
};

}  // namespace app::testing
