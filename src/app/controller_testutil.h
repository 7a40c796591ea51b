// Test fixture for the controller and the window: a patch server and web site
// (src/devserver) on 127.0.0.1 publishing a small set of patches, a client folder with a
// stand-in game, and the engine handle pointed at them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/controller.h"
#include "app/webview_standin.h"
#include "devserver/server.h"
#include "patcher/account_testutil.h"
#include "patcher/patcher.h"
#include "patcher/run_testutil.h"
#include "patcher/tokens.h"
#include "platform/file.h"
#include "testutil/server_testutil.h"

namespace app::testing {

namespace fs = std::filesystem;
using patcher::testing::ReadAll;
using patcher::testing::Sha256Hex;
using patcher::testing::TempDir;
using patcher::testing::WriteAll;
using patcher::testing::WriteGRFBytes;

// A token store in memory, so no test touches the user's sealed token file.
using patcher::testing::MemoryTokens;

// The stand-in game: a script that notes its arguments beside itself and ends.
inline constexpr char kGameScript[] =
    "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/game-started.txt\"\n";

struct SiteOptions {
  int patches = 3;
  bool status = true;             // publish status.json
  bool news = true;               // publish news.json
  bool manifest = true;           // publish manifest.json
  std::string launcherVersion{};  // announce a launcher build whose file is missing
  int64_t rate = 0;               // bytes per second for downloads
  bool deny = false;
  bool blocked = false;
  std::string blockedError{};  // the site's words for that refusal; empty: none
  int patchBytes = 4096;
  bool base = false;  // publish a full client, files/full.zip, that covers patch 1
};

class PatchSite {
 public:
  explicit PatchSite(SiteOptions o = {}) : opts_(std::move(o)) {
    publish();
    devserver::Options so;
    so.root = root_.path;
    so.rate = opts_.rate;
    so.deny = opts_.deny;
    so.blocked = opts_.blocked;
    so.blockedError = opts_.blockedError;
    so.log = &log_;
    srv_ = std::make_unique<devserver::Server>(so);
    auto port = srv_->Bind("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().Message());
    port_ = *port;
    thread_ = std::thread([this] { srv_->Run(); });
    if (!testutil::WaitRunning([this] { return srv_->Running(); })) {
      srv_->Stop();
      thread_.join();
      throw std::runtime_error("the patch server on 127.0.0.1 did not start");
    }

    WriteAll(client_.path + "/ragnarok.exe", kGameScript);
    auto game = platform::Open(client_.path + "/ragnarok.exe", platform::Mode::kReadWrite);
    if (!game || !game->SetExecutable())
      throw std::runtime_error("cannot mark the game executable");
    WriteAll(client_.path + "/data.grf", WriteGRFBytes({{"data\\base.txt", "base"}}));
  }
  ~PatchSite() {
    srv_->Stop();
    thread_.join();
  }

  std::string ServerURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/patch/"; }
  const std::string& ClientDir() const { return client_.path; }
  const std::string& Root() const { return root_.path; }
  int Patches() const { return opts_.patches; }

  // A fresh engine handle on the client folder, with its tokens in memory.
  std::shared_ptr<patcher::Client> NewClient(
      std::shared_ptr<patcher::TokenStore> tokens = nullptr) {
    patcher::Config cfg = patcher::LoadConfig(client_.path, ServerURL(), "ragnarok.exe", "");
    auto c = patcher::Client::New(cfg);
    c->SetTokenStore(tokens ? tokens : std::make_shared<MemoryTokens>());
    return c;
  }

  void Remove(const std::string& rel) { fs::remove(fs::path(root_.path) / rel); }

 private:
  void publish() {
    nlohmann::json patches = nlohmann::json::array();
    for (int i = 1; i <= opts_.patches; i++) {
      std::string file = "p" + std::to_string(i) + ".grf";
      std::string body =
          WriteGRFBytes({{"data\\patch" + std::to_string(i) + ".txt", noise(opts_.patchBytes, i)}});
      WriteAll(root_.path + "/files/" + file, body);
      patches.push_back({{"id", i},
                         {"name", "Patch " + std::to_string(i)},
                         {"name_ar", "تحديث " + std::to_string(i)},
                         {"notes", "Notes of patch " + std::to_string(i)},
                         {"file", file},
                         {"sha256", Sha256Hex(body)},
                         {"size", body.size()},
                         {"files", 1},
                         {"created", "2024-05-0" + std::to_string(i % 9 + 1) + "T10:00:00Z"}});
    }
    nlohmann::json m = {{"version", 1},
                        {"game_exe", "ragnarok.exe"},
                        {"client_version", "2024-05"},
                        {"patches", patches}};
    if (opts_.base) {
      const std::string zip = root_.path + "/files/full.zip";
      patcher::testing::WriteZip(zip, {patcher::testing::ZFile("ragnarok.exe", kGameScript),
                                       patcher::testing::ZFile("readme.txt", "full client")});
      const std::string body = ReadAll(zip);
      m["base"] = {{"file", "full.zip"},  {"sha256", Sha256Hex(body)},
                   {"size", body.size()}, {"unpacked", 1024},
                   {"files", 2},          {"through", 1},
                   {"revision", 1},       {"created", "2024-05-01T09:00:00Z"}};
    }
    if (!opts_.launcherVersion.empty()) {
      m["launcher"] = {{"file", "ZorvaRO-Launcher-new"},
                       {"version", opts_.launcherVersion},
                       {"sha256", std::string(64, 'a')},
                       {"size", 1000}};
      // `launcher` is the Windows build; the Linux launcher reads only its own record.
      m["launchers"]["linux-x64"] = m["launcher"];
    }
    if (opts_.manifest) WriteAll(root_.path + "/manifest.json", m.dump());
    if (opts_.status) {
      WriteAll(root_.path + "/status.json",
               R"({"online": true, "players": 7, "name": "Test Realm"})");
    }
    if (opts_.news) {
      WriteAll(root_.path + "/news.json",
               R"([{"id": 2, "title": "Second", "body": "b2", "date": "2024-05-02T10:00:00Z"},
                     {"id": 1, "title": "First", "body": "b1", "title_ar": "الأول", "body_ar": "ب١", "date": "2024-05-01T10:00:00Z"}])");
    }
  }

  // Bytes that do not compress, so a patch's size on the wire is what the options say.
  static std::string noise(int n, int seed) {
    std::string out(static_cast<size_t>(n), '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }

  SiteOptions opts_;
  TempDir root_{"zorva-site"};
  TempDir client_{"zorva-client"};
  std::ostringstream log_;
  std::unique_ptr<devserver::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// What a browser does with the sign-in address: follow the web site's redirects back to the
// launcher's loopback listener. Runs on its own thread, as a browser would.
inline base::Status BrowseTo(const std::string& url) {
  std::thread([url] {
    auto schemeEnd = url.find("://");
    auto pathStart = url.find('/', schemeEnd + 3);
    httplib::Client cli(url.substr(0, pathStart));
    cli.set_follow_location(true);
    cli.set_connection_timeout(5);
    (void)cli.Get(url.substr(pathStart));
  }).detach();
  return {};
}

// A controller on a stand-in view, with its diagnostic lines collected.
struct Harness {
  std::shared_ptr<StandInView> view = std::make_shared<StandInView>();
  std::shared_ptr<Launcher> l;
  std::mutex mu;
  std::vector<std::string> logs;

  Harness(std::shared_ptr<patcher::Client> c, Launcher::Options o = {},
          std::function<void(Launcher::Hooks&)> adjust = {}) {
    Launcher::Hooks h;
    h.version = "1.0.0";
    h.themeView = [] { return nlohmann::json{{"name", "stand-in"}}; };
    h.openURL = [](const std::string&) { return base::Status{}; };  // a browser that never answers
    h.shellOpen = [](const std::string&) {};
    h.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    h.closeDelay = std::chrono::milliseconds(20);
    if (adjust) adjust(h);
    l = Launcher::New(std::move(c), view, std::move(o), std::move(h));
    l->bind();
  }
  nlohmann::json State() {
    auto r = view->Call("roState");
    EXPECT_TRUE(r.ok) << r.text;
    return nlohmann::json::parse(r.text);
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  // Runs roStart (or roRepair) and waits for its last event.
  std::vector<Event> RunToEnd(const std::string& fn = "roStart") {
    size_t from = view->Events().size();
    EXPECT_EQ(view->CallText(fn), "ok");
    EXPECT_GE(view->WaitAny({"ready", "error"}, from, std::chrono::seconds(60)), 0)
        << "no ready or error event";
    auto all = view->Events();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
};

}  // namespace app::testing
