// The real window with the real page, against the development patch server. These tests need
// a display: CTest runs them under xvfb-run (test app_window_xvfb, label "window"); without a
// display they skip. Screenshots for review go to $ZORVA_SCREENSHOTS when it is set.
//
// The test thread is the window thread (openWindow runs the message loop on it); a driver
// thread watches the page's events and acts on the window only through Dispatch, as the
// controller's tasks do.
#include "app/gui.h"

#include <unistd.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/controller_testutil.h"
#include "app/webview_standin.h"
#include "app/window.h"
#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace fs = std::filesystem;

bool haveDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

std::string shotDir() {
  const char* d = std::getenv("ZORVA_SCREENSHOTS");
  if (d == nullptr || *d == '\0') return "";
  fs::create_directories(d);
  return d;
}

// Forwards to the real view and lets the test see what the page is told and asks.
class WatchView : public WebView {
 public:
  explicit WatchView(std::shared_ptr<WebView> inner) : inner_(std::move(inner)) {}

  void Bind(const std::string& name, Binding fn) override {
    inner_->Bind(name, [this, name, fn = std::move(fn)](const std::string& args) {
      CallResult r = fn(args);
      note([&] { calls_.push_back(name); });
      return r;
    });
  }
  void Dispatch(std::function<void()> fn) override { inner_->Dispatch(std::move(fn)); }
  void Eval(const std::string& script) override {
    auto e = testing::StandInView::parse(script);
    if (e.kind != "?") note([&] { events_.push_back(e); });
    inner_->Eval(script);
  }
  void Navigate(const std::string& url) override {
    // The test's own probe: the page hands back what it shows.
    inner_->Bind("roProbe", [this](const std::string& args) {
      auto a = Json::parse(args, nullptr, false);
      note([&] { probes_.push_back(a.is_array() && !a.empty() ? a[0] : Json()); });
      return CallResult{true, "\"ok\""};
    });
    note([&] { url_ = url; });
    inner_->Navigate(url);
  }
  RunEnd Run() override { return inner_->Run(); }
  void Terminate() override {
    note([&] { terminated_ = true; });
    inner_->Terminate();
  }
  void Destroy() override { inner_->Destroy(); }
  void Drag() override { inner_->Drag(); }
  void Minimize() override { inner_->Minimize(); }
  uintptr_t Handle() override { return inner_->Handle(); }
  bool Snapshot(const std::string& path) override { return inner_->Snapshot(path); }

  // Waits until pred (called under the lock) holds; false after the limit.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 90s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  bool HasEvent(const std::string& kind, const std::function<bool(const Json&)>& match = {}) const {
    for (const auto& e : events_) {
      if (e.kind == kind && (!match || match(e.payload))) return true;
    }
    return false;
  }
  bool Called(const std::string& name) const {
    return std::find(calls_.begin(), calls_.end(), name) != calls_.end();
  }
  // Under the lock (inside WaitFor) or after the loop ended.
  std::vector<testing::Event> events_;
  std::vector<std::string> calls_;
  std::vector<Json> probes_;
  std::string url_;
  bool terminated_ = false;

  // Runs fn on the window thread.
  void OnWindow(std::function<void()> fn) { inner_->Dispatch(std::move(fn)); }
  void Shot(const std::string& name) {
    std::string dir = shotDir();
    if (dir.empty()) return;
    OnWindow(
        [this, path = dir + "/" + name + ".png"] { EXPECT_TRUE(inner_->Snapshot(path)) << path; });
  }
  // Asks the page for what it shows once its loading screen has gone (the page removes it
  // itself, after its minimum time), and waits for the answer: null when none came. The page's
  // own signal, not a guess in seconds, so a slow machine only makes the wait longer.
  Json ProbeShown(std::chrono::milliseconds limit = 90s) {
    size_t before = 0;
    {
      std::lock_guard lock(mu_);
      before = probes_.size();
    }
    OnWindow([this] {
      inner_->Eval(
          "(function(){var gone=function(){return !document.getElementById('loader');};"
          "var send=function(){roProbe({lang: document.documentElement.lang,"
          " dir: document.documentElement.dir,"
          " name: document.getElementById('name').textContent,"
          " msg: document.getElementById('msg').textContent,"
          " play: !document.getElementById('play').disabled,"
          " news: document.querySelectorAll('#news li:not(.empty)').length,"
          " notes: document.querySelectorAll('#notes li:not(.empty)').length,"
          " loader: !gone()});};"
          "if(gone()){send();return;}"
          "var o=new MutationObserver(function(){if(gone()){o.disconnect();send();}});"
          "o.observe(document.documentElement,{childList:true,subtree:true});})();");
    });
    Json got;
    WaitFor(
        [&] {
          if (probes_.size() <= before) return false;
          got = probes_[before];
          return true;
        },
        limit);
    return got;
  }

 private:
  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  std::shared_ptr<WebView> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Waits for the loading screen to go, then for the next download report, and takes a shot once
// the page has taken that report in.
void DownloadingShot(WatchView& v, const std::string& name) {
  ASSERT_TRUE(v.WaitFor([&] { return v.Called("roState"); }));
  ASSERT_FALSE(v.ProbeShown().is_null()) << "the loading screen never went";
  size_t seen = 0;
  ASSERT_TRUE(v.WaitFor([&] { return (seen = v.events_.size()) > 0; }));
  ASSERT_TRUE(v.WaitFor([&] {
    for (size_t i = seen; i < v.events_.size(); i++) {
      if (v.events_[i].kind == "progress" && v.events_[i].payload["phase"] == "download")
        return true;
    }
    return false;
  })) << "the run was over before the loading screen";
  ASSERT_FALSE(v.ProbeShown().is_null());
  v.Shot(name);
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display (run under xvfb-run)";
    SetWindowModuleForTest(ZORVA_WINDOW_MODULE_PATH);
    auto m = windowModule();
    ASSERT_TRUE(m) << m.error().Message();
    // The staging folder under a temporary folder whose path has a space and non-ASCII letters.
    dir_.emplace("zorva wïndow");
    tmp_ = dir_->path;
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (tmp_.empty()) return;
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    dir_.reset();
  }

  struct Outcome {
    base::Status status;
    std::shared_ptr<WatchView> view;
    std::vector<std::string> logs;
  };

  // Opens the window and runs drive on a thread of its own until the window has closed. A
  // window still open after the limit is closed and reported.
  Outcome Open(const std::shared_ptr<patcher::Client>& client, Launcher::Options opts,
               const std::function<void(WatchView&)>& drive) {
    Outcome out;
    auto logMu = std::make_shared<std::mutex>();
    Launcher::Hooks hooks;
    hooks.version = "1.0.0";
    hooks.openURL = testing::BrowseTo;
    hooks.shellOpen = [](const std::string&) {};
    hooks.log = [&out, logMu](const std::string& line) {
      std::lock_guard lock(*logMu);
      out.logs.push_back(line);
    };
    std::thread driver;
    std::atomic<bool> closed{false};
    std::thread watchdog;
    out.status = openWindow(client, opts, hooks, [&](std::shared_ptr<WebView> inner) {
      out.view = std::make_shared<WatchView>(inner);
      driver = std::thread([&, v = out.view] {
        drive(*v);
        // A driver that gave up leaves nothing to wait for.
        if (::testing::Test::HasFatalFailure()) v->OnWindow([v] { v->Terminate(); });
      });
      watchdog = std::thread([&, v = out.view] {
        for (int i = 0; i < 1800 && !closed; i++) std::this_thread::sleep_for(100ms);
        if (!closed) {
          ADD_FAILURE() << "the window did not close in time";
          v->OnWindow([v] { v->Terminate(); });
        }
      });
      return out.view;
    });
    closed = true;
    if (driver.joinable()) driver.join();
    if (watchdog.joinable()) watchdog.join();
    return out;
  }

  std::optional<testutil::TempDir> dir_;
  std::string tmp_;
  std::string oldTmp_;
};

TEST_F(Window, RunsToReadyAndPlayStartsTheGameAndCloses) {
  testing::PatchSite site({.rate = 64 * 1024, .patchBytes = 200 * 1024});
  // What the window showed from, looked at while it is open: the page is staged for this
  // client folder only.
  const std::string staging = stagingDir(site.ClientDir());
  std::vector<std::string> missing;
  Json ready;
  auto out = Open(site.NewClient(), {.lang = "en"}, [&](WatchView& v) {
    // The page asks for the state and starts the run by itself.
    DownloadingShot(v, "en-downloading");
    ASSERT_TRUE(v.WaitFor([&] { return v.HasEvent("ready"); }));
    std::vector<std::string> staged = {"index.html", "theme/theme.json"};
    for (const auto& f : builtinScripts()) staged.emplace_back(f.path);
    for (const auto& f : staged)
      if (!fs::exists(staging + "/" + f)) missing.push_back(f);
    ready = v.ProbeShown();
    ASSERT_FALSE(ready.is_null());
    v.Shot("en-ready");
    // Play: not signed in yet, so the page signs in through the browser and plays again.
    v.OnWindow([&v] { v.Eval("document.getElementById('play').click();"); });
  });
  ASSERT_TRUE(out.status) << out.status.error().Message();
  auto& v = *out.view;
  EXPECT_THAT(v.url_, ::testing::StartsWith("file:///tmp/zorva%20w%C3%AFndow."));
  EXPECT_TRUE(v.Called("roTheme"));
  EXPECT_TRUE(v.Called("roState"));
  EXPECT_TRUE(v.Called("roStart"));
  EXPECT_TRUE(v.HasEvent("ready", [](const Json& p) { return p["installed"] == 3; }));
  EXPECT_TRUE(v.Called("roPlay"));
  EXPECT_TRUE(v.HasEvent("account"));
  const Json& shown = ready;
  EXPECT_EQ(shown["lang"], "en");
  EXPECT_EQ(shown["dir"], "ltr");
  EXPECT_EQ(shown["play"], true) << shown;
  EXPECT_EQ(shown["notes"], 3) << shown;
  EXPECT_EQ(shown["news"], 2) << shown;
  EXPECT_THAT(shown["name"].get<std::string>(), HasSubstr("Zorva RO"));
  EXPECT_EQ(shown["loader"], false) << "the loading screen is gone";
  EXPECT_THAT(testing::ReadAll(site.ClientDir() + "/game-started.txt"), HasSubstr("player"));
  EXPECT_THAT(staging, ::testing::StartsWith(tmp_ + "/tolvanex-webview2/ui-"));
  EXPECT_THAT(v.url_, ::testing::EndsWith(staging.substr(tmp_.size() + 1) + "/index.html"));
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(staging)) << "removed once the window closed";
}

TEST_F(Window, ArabicPageRendersRightToLeft) {
  testing::PatchSite site({.rate = 64 * 1024, .patchBytes = 200 * 1024});
  Json shown;
  auto out = Open(site.NewClient(), {.lang = "ar"}, [&](WatchView& v) {
    DownloadingShot(v, "ar-downloading");
    ASSERT_TRUE(v.WaitFor([&] { return v.HasEvent("ready"); }));
    shown = v.ProbeShown();
    ASSERT_FALSE(shown.is_null());
    v.Shot("ar-ready");
    v.OnWindow([&v] { v.Eval("roClose();"); });
  });
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(shown["lang"], "ar");
  EXPECT_EQ(shown["dir"], "rtl");
  EXPECT_EQ(shown["play"], true);
  EXPECT_FALSE(fs::exists(site.ClientDir() + "/game-started.txt"));
}

TEST_F(Window, PreviewStates) {
  patcher::Config cfg = patcher::LoadConfig(tmp_, "http://127.0.0.1:9/patch/", "ragnarok.exe", "");
  auto client = patcher::Client::New(cfg);
  struct Case {
    const char* preview;
    const char* lang;
  } cases[] = {{"ready", "en"}, {"progress", "en"}, {"install", "en"}, {"verify", "en"},
               {"error", "en"}, {"warn", "en"},     {"offline", "en"}, {"pending", "en"},
               {"ready", "ar"}, {"progress", "ar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview);
    Json shown;
    auto out = Open(client, {.preview = c.preview, .lang = c.lang}, [&](WatchView& v) {
      ASSERT_TRUE(v.WaitFor([&] { return v.Called("roState"); }));
      shown = v.ProbeShown();
      ASSERT_FALSE(shown.is_null());
      v.Shot(std::string("preview-") + c.preview + "-" + c.lang);
      v.OnWindow([&v] { v.Terminate(); });
    });
    ASSERT_TRUE(out.status) << out.status.error().Message();
    EXPECT_FALSE(out.view->Called("roStart")) << "the preview never runs";
    EXPECT_EQ(shown["notes"], 12);
    EXPECT_EQ(shown["news"], 8);
  }
}

// A page the web view cannot load is tried again a few times, then the loop ends with the
// reason (the launcher then runs its console), instead of leaving an error page that nothing
// answers.
TEST_F(Window, APageThatNeverLoadsEndsTheLoop) {
  const WindowModule* m = *windowModule();
  ViewOptions vo;
  vo.title = "load failure";
  vo.userDataDir = tmp_ + "/profile";
  std::string why;
  std::shared_ptr<WebView> view(m->create(&vo, &why), [](WebView* v) {
    v->Destroy();
    delete v;
  });
  ASSERT_TRUE(view) << why;
  view->Navigate(fileURL(tmp_ + "/missing/index.html"));
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1800 && !ended; i++) std::this_thread::sleep_for(100ms);
    if (!ended) view->Dispatch([&] { view->Terminate(); });
  });
  RunEnd end = view->Run();
  ended = true;
  watchdog.join();
  EXPECT_EQ(end.kind, RunEnd::kNoStart) << "the loop ended by the watchdog: " << end.why;
  EXPECT_THAT(end.why, HasSubstr("page could not load"));
}

// Without a display the launcher runs its console with the same options. This one runs the
// built executable, so it needs no display of its own.
TEST(WindowFallback, NoDisplayRunsTheConsole) {
  testing::PatchSite site;
  testutil::TempDir tmp;
  std::string out = site.ClientDir() + "/console.txt";
  testutil::Program launcher{
      {ZORVA_LAUNCHER_PATH, "-dir", site.ClientDir(), "-server", site.ServerURL(), "-nolaunch"},
      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TMPDIR", tmp.path}},
      out,
      out};
  pid_t pid = testutil::StartProgram(launcher);
  ASSERT_GT(pid, 0);
  testutil::Exit ended = testutil::WaitProgram(pid);
  std::string printed = testing::ReadAll(out);
  EXPECT_EQ(ended.code, 0) << printed;
  EXPECT_THAT(printed, HasSubstr("launcher window unavailable"));
  auto state = Json::parse(testing::ReadAll(site.ClientDir() + "/ZorvaRO-Launcher.state.json"),
                           nullptr, false);
  EXPECT_EQ(state.value("applied", 0), 3) << printed;
  // The page was staged for the window that did not come, and removed again.
  std::vector<std::string> left;
  if (std::filesystem::exists(tmp.path + "/tolvanex-webview2")) {
    for (const auto& e : std::filesystem::directory_iterator(tmp.path + "/tolvanex-webview2"))
      left.push_back(e.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// Both window hosts keep the launcher page and nothing else: a dropped file or a followed link
// must not take its place, since the host functions stay bound on any page.
TEST(WindowFallback, OnlyTheLauncherPageIsShown) {
  const std::string page = "file:///tmp/tolvanex-webview2/ui-0123456789abcdef/index.html";
  struct Case {
    std::string uri;
    NavigationAction want;
  } cases[] = {
      {page, NavigationAction::kAllow},
      {page + "#signout", NavigationAction::kAllow},
      {page + ".txt", NavigationAction::kRefuse},
      {"file:///home/player/Desktop/dropped.png", NavigationAction::kRefuse},
      {"https://zorva.example/news/1", NavigationAction::kOpenInBrowser},
      {"http://zorva.example/", NavigationAction::kOpenInBrowser},
      {"javascript:alert(1)", NavigationAction::kRefuse},
      {"about:blank", NavigationAction::kRefuse},
      {"data:text/html,x", NavigationAction::kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideNavigation(page, c.uri), c.want) << c.uri;
  // Before the page is known nothing is, and a new window never is.
  EXPECT_EQ(DecideNavigation("", page), NavigationAction::kRefuse);
}

// Two launchers in two client folders each show their own theme: the second start must not
// rewrite the first window's files.
TEST(WindowFallback, OneStagingFolderPerClientFolder) {
  testutil::TempDir a, b;
  std::filesystem::create_directory(b.path + "/sub");
  const std::string sa = stagingDir(a.path);
  EXPECT_THAT(sa, ::testing::StartsWith(userDataDir() + "/ui-"));
  EXPECT_EQ(sa.size(), userDataDir().size() + 4 + 16);
  EXPECT_NE(sa, stagingDir(b.path));
  EXPECT_EQ(stagingDir(b.path + "/sub/.."), stagingDir(b.path));  // one folder, one staging
  EXPECT_EQ(sa, stagingDir(a.path));
}

TEST(WindowFallback, FileURLs) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"/tmp/tolvanex-webview2/ui/index.html", "file:///tmp/tolvanex-webview2/ui/index.html"},
      {"/tmp/a b/ü/#1?.html", "file:///tmp/a%20b/%C3%BC/%231%3F.html"},
      {"C:\\Users\\p\\Temp\\ui\\index.html", "file:///C:/Users/p/Temp/ui/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url);
}

}  // namespace
}  // namespace app
