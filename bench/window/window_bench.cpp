// Figures of the launcher window with the built-in theme, measured in this process (which runs
// the same openWindow as the launcher) and its web engine processes:
//   - first paint: from this process's start to the second animation frame after the page's
//     script first called the host (an upper bound of the loading screen's first paint);
//   - memory: proportional set size of this process and every process it started, in the
//     ready state;
//   - processor: their user and system time over 30 s of an idle ready window with the
//     sprite scenes running (or WINDOW_BENCH_SECONDS), as a share of one core; the X server's
//     share is shown beside it.
// On a display without a window manager (Xvfb) the bench announces one, as a player's desktop has
// one (standin_wm.h); WINDOW_BENCH_NO_WM=1 leaves the display as it is.
// WINDOW_BENCH_SEED=n plays the same scenes in every run (for comparing two builds), and
// WINDOW_BENCH_EVAL runs a script once the window is ready.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/window/window_bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/controller_testutil.h"
#include "app/assets.h"
#include "app/gui.h"
#include "app/theme.h"
#include "app/window.h"
#include "standin_wm.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double uptimeSeconds() {
  std::ifstream f("/proc/uptime");
  double up = 0;
  f >> up;
  return up;
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> statFields(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 2));
  for (std::string w; in >> w;) out.push_back(w);
  return out;  // out[0] is field 3 (state)
}

std::string comm(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

std::set<int> family(int root) {
  std::set<int> pids{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      int pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0 || pids.contains(pid)) continue;
      auto f = statFields(pid);
      if (f.size() > 1 && pids.contains(std::atoi(f[1].c_str()))) {
        pids.insert(pid);
        grew = true;
      }
    }
  }
  return pids;
}

long pssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

double cpuSeconds(const std::set<int>& pids) {
  double ticks = 0;
  for (int pid : pids) {
    auto f = statFields(pid);
    if (f.size() > 12)
      ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int findProcess(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && comm(pid) == name) return pid;
  }
  return 0;
}

class Meter : public app::WebView {
 public:
  explicit Meter(std::shared_ptr<app::WebView> inner) : inner_(std::move(inner)) {}
  void Bind(const std::string& name, Binding fn) override {
    inner_->Bind(name, [this, name, fn = std::move(fn)](const std::string& a) {
      if (name == "roTheme" && !asked_.exchange(true)) {
        theme_ = uptimeSeconds();
        // The scenes start once the theme arrives; a seeded Math.random makes them the same
        // in every run, so two builds can be compared without the scenes' luck in between.
        if (const char* seed = std::getenv("WINDOW_BENCH_SEED")) {
          inner_->Eval(
              "(() => { let a = " + std::to_string(std::strtoul(seed, nullptr, 10)) +
              " >>> 0; Math.random = () => { a = (a + 0x6D2B79F5) >>> 0; let t = a;"
              " t = Math.imul(t ^ (t >>> 15), t | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61);"
              " return ((t ^ (t >>> 14)) >>> 0) / 4294967296; }; })();");
        }
        inner_->Dispatch([this] {
          inner_->Eval("requestAnimationFrame(() => requestAnimationFrame(() => roFrame()));");
        });
      }
      return fn(a);
    });
  }
  void Dispatch(std::function<void()> fn) override { inner_->Dispatch(std::move(fn)); }
  void Eval(const std::string& s) override {
    if (s.find("roEvent(\"ready\"") != std::string::npos) ready_ = true;
    inner_->Eval(s);
  }
  void Navigate(const std::string& url) override {
    inner_->Bind("roFrame", [this](const std::string&) {
      if (paint_ < 0) paint_ = uptimeSeconds();
      return app::CallResult{true, "null"};
    });
    inner_->Navigate(url);
  }
  app::RunEnd Run() override { return inner_->Run(); }
  void Terminate() override { inner_->Terminate(); }
  void Destroy() override { inner_->Destroy(); }
  void Drag() override {}
  void Minimize() override {}
  uintptr_t Handle() override { return inner_->Handle(); }
  bool Snapshot(const std::string& p) override { return inner_->Snapshot(p); }

  std::shared_ptr<app::WebView> inner_;
  std::atomic<bool> asked_{false};
  std::atomic<bool> ready_{false};
  std::atomic<double> paint_{-1};
  std::atomic<double> theme_{-1};
  std::atomic<double> created_{-1};
};

}  // namespace

int main() {
  auto f = statFields(getpid());
  double started =
      std::atof(f[19].c_str()) / static_cast<double>(sysconf(_SC_CLK_TCK));  // field 22

  app::SetWindowModuleForTest(ZORVA_WINDOW_MODULE_PATH);
  auto wm = bench::AnnounceWindowManager();
  {
    // The part of the start that comes before the window: the theme and the staged page.
    auto t0 = Clock::now();
    auto theme = app::loadTheme("/nonexistent");
    auto t1 = Clock::now();
    app::testing::TempDir stage("window-bench");
    if (theme)
      (void)theme->stage(stage.path, app::builtinPage(), app::builtinStylesheet(),
                         app::builtinScripts(), "en");
    auto t2 = Clock::now();
    std::printf("loadTheme %.0f ms, stage %.0f ms (%zu files)\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(),
                theme ? theme->files.size() : 0);
  }
  app::testing::PatchSite site({.patches = 3, .patchBytes = 64 * 1024});
  app::Launcher::Hooks hooks = app::Launcher::DefaultHooks();
  hooks.version = "1.0.0";
  std::shared_ptr<Meter> meter;
  std::thread driver;
  double opening = uptimeSeconds();
  std::printf("openWindow called %.0f ms after process start (fixture set up)\n",
              (opening - started) * 1000);
  auto st = app::openWindow(
      site.NewClient(), {.lang = "en"}, hooks, [&](std::shared_ptr<app::WebView> inner) {
        meter = std::make_shared<Meter>(inner);
        meter->created_ = uptimeSeconds();
        driver = std::thread([&, m = meter] {
          for (int i = 0; i < 600 && !m->ready_; i++) std::this_thread::sleep_for(100ms);
          std::printf(
              "window made %.0f ms, first page call %.0f ms, first paint %.0f ms after process "
              "start (upper bound)\n",
              (m->created_ - started) * 1000, (m->theme_ - started) * 1000,
              (m->paint_ - started) * 1000);
          // An experiment's script, run once the window is ready (for example pausing animations).
          if (const char* js = std::getenv("WINDOW_BENCH_EVAL")) {
            m->Dispatch([m, js = std::string(js)] { m->inner_->Eval(js); });
          }
          std::this_thread::sleep_for(5s);
          auto pids = family(getpid());
          long total = 0;
          for (int pid : pids) {
            long kib = pssKiB(pid);
            total += kib;
            std::printf("  pss %-22s %6ld KiB\n", comm(pid).c_str(), kib);
          }
          std::printf("memory (PSS, launcher and web processes): %.1f MiB\n",
                      static_cast<double>(total) / 1024);
          int xvfb = findProcess("Xvfb");
          double c0 = cpuSeconds(pids), x0 = xvfb ? cpuSeconds({xvfb}) : 0;
          std::map<int, double> each;
          for (int pid : pids) each[pid] = cpuSeconds({pid});
          // A longer look (WINDOW_BENCH_SECONDS) evens out the scenes, which differ from run to
          // run.
          int seconds = 30;
          if (const char* v = std::getenv("WINDOW_BENCH_SECONDS"))
            seconds = std::max(5, std::atoi(v));
          auto t0 = Clock::now();
          std::this_thread::sleep_for(std::chrono::seconds(seconds));
          double wall = std::chrono::duration<double>(Clock::now() - t0).count();
          double c1 = cpuSeconds(family(getpid())), x1 = xvfb ? cpuSeconds({xvfb}) : 0;
          for (int pid : pids) {
            std::printf("  cpu %-22s %5.1f %%\n", comm(pid).c_str(),
                        100 * (cpuSeconds({pid}) - each[pid]) / wall);
          }
          std::printf("idle ready window over %.0f s: %.1f %% of one core (X server: %.1f %%)\n",
                      wall, 100 * (c1 - c0) / wall, 100 * (x1 - x0) / wall);
          m->Dispatch([m] { m->Terminate(); });
        });
        return meter;
      });
  if (driver.joinable()) driver.join();
  if (!st) {
    std::fprintf(stderr, "window: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
