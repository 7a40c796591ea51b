// The controller against the development patch server and web site, through a stand-in web
// view: what the page is told (answers and events) and what ends up in the client folder.
#include "app/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/controller_testutil.h"
#include "app/preview.h"
#include "app/selfupdate.h"
#include "app/webview_standin.h"
#include "platform/file.h"
#include "patcher/documents.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Event;
using testing::Harness;
using ::testing::HasSubstr;
using testing::PatchSite;
using testing::SiteOptions;
using testing::StandInView;
using ::testing::StartsWith;
using Json = nlohmann::json;

TEST(Controller, BindsTheThirteenHostFunctionsInOrderAndRejectsArgumentsThatDoNotFit) {
  PatchSite site;
  // The Harness constructor binds the host functions itself, so the list is complete before the
  // first call.
  Harness h(site.NewClient());
  EXPECT_THAT(h.view->Bound(), ElementsAre("roTheme", "roState", "roStart", "roPlay", "roRepair",
                                           "roOpenFolder", "roDrag", "roMinimize", "roClose",
                                           "roSetLang", "roSignIn", "roCancelSignIn", "roSignOut"));
  // The argument list is checked in steps: it has to be a list, then have the right length, then
  // hold the right types. Two texts for roSetLang therefore fail on the count, while [1] passes
  // the count and fails on the type.
  struct Case {
    const char* fn;
    const char* args;
    const char* error;  // empty: accepted
  } cases[] = {
      {"roSetLang", "[]", "roSetLang: takes 1 argument, got 0"},
      {"roSetLang", "[1]", "roSetLang: the language is not a text"},
      {"roSetLang", R"(["en","ar"])", "roSetLang: takes 1 argument, got 2"},
      {"roStart", R"(["x"])", "roStart: takes 0 arguments, got 1"},
      {"roTheme", "{}", "roTheme: arguments are not a list"},
      {"roTheme", "[]", ""},
  };
  for (const auto& c : cases) {
    auto r = h.view->Call(c.fn, c.args);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok) << c.fn << " " << c.args << ": " << r.text;
    } else {
      EXPECT_FALSE(r.ok) << c.fn << " " << c.args;
      EXPECT_EQ(r.text, c.error);
    }
  }
  // This object comes from the themeView hook that Harness installs, which shows that roTheme
  // passes the hook's answer through to the page.
  EXPECT_EQ(Json::parse(h.view->Call("roTheme").text), (Json{{"name", "stand-in"}}));
  // A rejected roStart started nothing.
  EXPECT_TRUE(h.view->Events().empty());
}

// Checks roState field by field on a folder where nothing has been installed. The expected numbers
// follow from the SiteOptions defaults and the JSON that PatchSite publishes, so a change there
// has to be matched here.
TEST(Controller, StateOfAFreshClientFolder) {
  PatchSite site;
  Harness h(site.NewClient(), {.autoPlay = true, .lang = "ar"});
  auto r = h.view->Call("roState");
  ASSERT_TRUE(r.ok);
  Json s = Json::parse(r.text);

  // Keys in the documented order; "error", "preview", "update" are left out when empty.
  std::vector<std::string> keys;
  // Plain nlohmann::json sorts its keys by name, so the order of the answer can only be seen by
  // parsing the text again as ordered_json.
  auto ordered = nlohmann::ordered_json::parse(r.text);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("server", "dir", "version", "name", "status", "news", "patches",
                                "pending", "applied", "autoPlay", "lang", "needBase", "download",
                                "client", "account"));

  EXPECT_EQ(s["server"], site.ServerURL());
  EXPECT_EQ(s["dir"], site.ClientDir());
  // Harness sets this version in its hooks; it is the launcher's own and does not come from the
  // manifest.
  EXPECT_EQ(s["version"], "1.0.0");
  // The published status.json carries the name "Test Realm", so this name is not taken from there.
  EXPECT_EQ(s["name"], "[DEV] Zorva RO");  // the patch server is on this machine
  EXPECT_EQ(s["status"]["players"], 7);
  EXPECT_EQ(s["news"].size(), 2u);
  EXPECT_EQ(s["patches"].size(), 3u);
  EXPECT_EQ(s["patches"][0]["name_ar"], "تحديث 1");
  EXPECT_EQ(s["pending"], 3);
  EXPECT_EQ(s["applied"], 0);
  EXPECT_EQ(s["autoPlay"], true);
  EXPECT_EQ(s["lang"], "ar");
  EXPECT_EQ(s["needBase"], false);
  // With no base client needed and nothing applied, the download is the plain sum of the sizes of
  // the three pending patches.
  int64_t sizes = 0;
  for (const auto& p : s["patches"]) sizes += p["size"].get<int64_t>();
  EXPECT_EQ(s["download"].get<int64_t>(), sizes);
  EXPECT_GT(sizes, 0);
  EXPECT_EQ(s["client"], "2024-05");
  // NewClient was given no token store, so it made an empty one in memory and nobody is signed in.
  EXPECT_TRUE(s["account"].is_null());
  EXPECT_TRUE(h.Logs().empty()) << "not being signed in is not worth a log line";
}

// Without the manifest the whole server part of the state is null, even though status.json and
// news.json are still published. A missing status or news file costs only its own field and sets
// no "error".
TEST(Controller, StateWhenPartsOfTheServerFail) {
  struct Case {
    const char* name;
    SiteOptions site;
    bool statusNull, newsNull, patchesNull;
    const char* errorPart;  // part of "error", empty: none
  } cases[] = {
      {"manifest missing", {.manifest = false}, true, true, true, "manifest"},
      {"status missing", {.status = false}, true, false, false, ""},
      {"news missing", {.news = false}, false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchSite site(c.site);
    Harness h(site.NewClient());
    Json s = h.State();
    EXPECT_EQ(s["status"].is_null(), c.statusNull);
    EXPECT_EQ(s["news"].is_null(), c.newsNull);
    EXPECT_EQ(s["patches"].is_null(), c.patchesNull);
    if (*c.errorPart) {
      // Reading with a default turns a missing "error" key into a failed match on an empty text
      // instead of a JSON exception.
      EXPECT_THAT(s.value("error", ""), HasSubstr(c.errorPart));
      EXPECT_TRUE(s["account"].is_null());
    } else {
      EXPECT_FALSE(s.contains("error"));
    }
  }
}

// "update" is filled only when the announced version differs from a real version of our own. With
// 2.0.0 announced, 1.0.0 shows it, 2.0.0 is already current, and 0.0.0 counts as a build without a
// version.
TEST(Controller, AnnouncedLauncherShowsOnlyForAVersionedBuild) {
  PatchSite site({.launcherVersion = "2.0.0"});
  for (auto [own, want] : {std::pair{"1.0.0", "2.0.0"}, {"0.0.0", ""}, {"2.0.0", ""}}) {
    // The adjusting function runs after Harness has set its default hooks, so this version
    // replaces the default "1.0.0".
    Harness h(site.NewClient(), {}, [own](Launcher::Hooks& hk) { hk.version = own; });
    EXPECT_EQ(h.State().value("update", ""), want) << own;
  }
}

// Signed in, but the web site cannot be reached: a failure other than "not signed in".
TEST(Controller, AccountFailuresOtherThanNotSignedInAreLogged) {
  PatchSite site;
  // NewClient loads the configuration from the client folder, so the ini file has to be written
  // before the client is made.
  testing::WriteAll(site.ClientDir() + "/ZorvaRO-Launcher.ini", "site=http://127.0.0.1:9/\n");
  auto tokens = std::make_shared<testing::MemoryTokens>();
  // Without a stored token the account lookup would end as "not signed in", which writes no log
  // line, and the test would miss the failure it is after.
  ASSERT_TRUE(tokens->Save("a-token"));
  Harness h(site.NewClient(tokens));
  Json s = h.State();
  EXPECT_TRUE(s["account"].is_null());
  EXPECT_EQ(s["patches"].size(), 3u) << "the patch server is still asked";
  auto logs = h.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], StartsWith("account: "));
}

TEST(Controller, RunReportsProgressThenReadyAndGuardsAgainstASecondTask) {
  // Three patches of at least 4096 incompressible bytes make 12288 bytes or more, which at 65536
  // bytes per second is about 0.19 seconds of download.
  PatchSite site({.rate = 64 * 1024});  // slow enough to ask twice while it runs
  Harness h(site.NewClient(), {.autoPlay = true});
  h.State();
  EXPECT_EQ(h.view->CallText("roStart"), "ok");
  // roStart and roRepair share one guard, so either of them is turned away while a run is going
  // on.
  EXPECT_EQ(h.view->CallText("roStart"), "already running");
  EXPECT_EQ(h.view->CallText("roRepair"), "already running");
  // WaitEvent gives the index of the event, and a negative number when it did not come in time.
  ASSERT_GE(h.view->WaitEvent("ready"), 0);

  auto events = h.view->Events();
  ASSERT_GE(events.size(), 2u);
  double last = 0;
  // The loop leaves out the last event, which is "ready"; everything before it has to be progress.
  for (size_t i = 0; i + 1 < events.size(); i++) {
    ASSERT_EQ(events[i].kind, "progress") << events[i].payload;
    for (const char* key : {"kind", "patch", "name", "index", "total", "phase", "done", "bytes",
                            "fraction", "rate", "message"}) {
      EXPECT_TRUE(events[i].payload.contains(key)) << key;
    }
    double f = events[i].payload["fraction"];
    // The fraction covers the whole run, so it must not fall back when the next patch or phase
    // begins. The small tolerance absorbs floating-point rounding.
    EXPECT_GE(f, last - 1e-9);
    last = f;
  }
  EXPECT_EQ(events.back().kind, "ready");
  // The whole object is compared, so an extra key, such as the "repaired" that a repair adds,
  // would fail here.
  EXPECT_EQ(events.back().payload, (Json{{"installed", 3}, {"base", false}, {"autoPlay", true}}));

  // The guard is already down when "ready" arrives; a second run finds nothing to do.
  auto again = h.RunToEnd();
  ASSERT_FALSE(again.empty());
  // RunToEnd returns only the events sent since its own call, so this "ready" belongs to the
  // second run and not to the first.
  EXPECT_EQ(again.back().payload["installed"], 0);
  EXPECT_EQ(h.State()["pending"], 0);
  EXPECT_EQ(h.State()["applied"], 3);
}

// Both options are set on purpose: noLaunch has to win in the state and also in the payload of
// "ready".
TEST(Controller, NoLaunchSwitchesAutomaticPlayOff) {
  PatchSite site;
  Harness h(site.NewClient(), {.noLaunch = true, .autoPlay = true});
  EXPECT_EQ(h.State()["autoPlay"], false);
  auto events = h.RunToEnd();
  EXPECT_EQ(events.back().payload["autoPlay"], false);
}

TEST(Controller, ResetPlansEverythingUntilTheFirstSuccessfulRun) {
  PatchSite site;
  {
    // This launcher lives only for the block. The client folder belongs to the site, so the three
    // installed patches are still on record for the next launcher.
    Harness first(site.NewClient());
    first.State();
    first.RunToEnd();
  }
  Harness h(site.NewClient(), {.reset = true});
  // Reset changes the plan and not the record: all three patches are pending again while the same
  // three still count as applied.
  EXPECT_EQ(h.State()["pending"], 3);
  EXPECT_EQ(h.State()["applied"], 3);
  auto events = h.RunToEnd();
  EXPECT_EQ(events.back().kind, "ready");
  EXPECT_EQ(events.back().payload["installed"], 3);
  // The successful run has cleared the flag. If it stayed set, the state below would go on
  // reporting three pending patches.
  EXPECT_FALSE(h.l->reset());
  EXPECT_EQ(h.State()["pending"], 0);
}

// Retry after a failed roState: the run fetches the manifest itself.
TEST(Controller, RetryAfterAFailedStateFetchesTheManifest) {
  PatchSite site({.manifest = false});
  Harness h(site.NewClient());
  EXPECT_TRUE(h.State().contains("error"));

  // The payload of an "error" event is a plain text, while that of "ready" is an object, hence the
  // different ways of reading them.
  auto failed = h.RunToEnd();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().kind, "error");
  EXPECT_THAT(failed.back().payload.get<std::string>(), HasSubstr("manifest"));

  PatchSite good;  // a server that answers, at a different address: same client folder layout
  Harness h2(good.NewClient());
  // No roState at all: the run still finds the three patches.
  auto events = h2.RunToEnd();
  EXPECT_EQ(events.back().kind, "ready");
  EXPECT_EQ(events.back().payload["installed"], 3);
}

// The announced launcher file is not on the site, so the download has to fail. A launcher that
// cannot update itself must not keep the player from getting the patches.
TEST(Controller, FailedLauncherUpdateIsLoggedAndTheRunStillEndsReady) {
  PatchSite site({.launcherVersion = "2.0.0"});
  testing::TempDir exeDir("zorva-exe");
  // The update is aimed at a file in a temporary folder, so the running test program is never the
  // one to be replaced.
  std::string exe = exeDir.path + "/ZorvaRO-Launcher";
  testing::WriteAll(exe, "old build");
  Harness h(site.NewClient(), {}, [exe](Launcher::Hooks& hk) {
    hk.selfUpdate = [exe](const base::Context& ctx, const patcher::Client& c,
                          const patcher::ByteProgress& p, const patcher::Manifest& m,
                          patcher::Sources* sources, const MirrorNote& note) {
      // The hook passes on what the controller gave it and adds only the version and the path.
      // With 1.0.0 here and 2.0.0 announced, an update is attempted.
      return selfUpdateAt(ctx, c, p, m, "1.0.0", exe, {}, sources, note);
    };
  });
  h.State();
  auto events = h.RunToEnd();
  EXPECT_EQ(events.back().kind, "ready");
  EXPECT_EQ(events.back().payload["installed"], 3);
  auto logs = h.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], StartsWith("launcher update failed, carrying on: "));
  // The failed download must leave the old program in place, and the window stays open because
  // there is nothing new to restart into.
  EXPECT_EQ(testing::ReadAll(exe), "old build");
  EXPECT_EQ(h.view->Terminated(), 0);
}

TEST(Controller, LauncherThatReplacedItselfRestartsTheWindow) {
  PatchSite site;
  Harness h(site.NewClient(), {}, [](Launcher::Hooks& hk) {
    // Returning true tells the controller that the program was replaced. The two progress calls
    // before it become the first two events checked below.
    hk.selfUpdate = [](const base::Context&, const patcher::Client&, const patcher::ByteProgress& p,
                       const patcher::Manifest&, patcher::Sources*,
                       const MirrorNote&) -> base::Result<bool> {
      p(0, 0);
      p(500, 1000);
      return true;
    };
  });
  h.State();
  // RunToEnd does not fit here: it waits up to 60 seconds for "ready" or "error", and a restart
  // sends neither.
  EXPECT_EQ(h.view->CallText("roStart"), "ok");
  // The events are read only once the window has been closed, by which time "restart" has to have
  // been sent.
  ASSERT_TRUE(h.view->WaitTerminated(10s));
  auto events = h.view->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["kind"], "launcher");
  EXPECT_EQ(events[0].payload["fraction"], 0.0);  // a total below 1 counts as 1
  EXPECT_EQ(events[1].payload["phase"], "download");
  EXPECT_EQ(events[1].payload["fraction"], 0.5);
  EXPECT_EQ(events[1].payload["bytes"], 1000);
  EXPECT_EQ(events[2].kind, "restart");
  EXPECT_TRUE(events[2].payload.is_null());
  EXPECT_FALSE(platform::Exists(site.ClientDir() + "/ZorvaRO-Launcher.state.json"))
      << "no patch run after a restart";
}

TEST(Controller, RepairChecksTheArchiveThenReinstallsEveryPatch) {
  PatchSite site;
  Harness h(site.NewClient());
  // The patches are installed first, so that the repair has a good archive to check.
  h.State();
  h.RunToEnd();

  auto events = h.RunToEnd("roRepair");
  ASSERT_GE(events.size(), 2u);
  std::vector<std::string> verifyMessages;
  for (const auto& e : events) {
    // Only verify events with an empty kind are collected, as these carry the messages about the
    // archive check. Verify events of another kind are passed over.
    if (e.kind == "progress" && e.payload["phase"] == "verify" && e.payload["kind"] == "") {
      verifyMessages.push_back(e.payload["message"]);
    }
  }
  ASSERT_GE(verifyMessages.size(), 2u);
  EXPECT_THAT(verifyMessages.front(), StartsWith("Checking the patch archive ("));
  // The three files are the one file that each of the three published patches packs.
  EXPECT_THAT(verifyMessages.back(),
              HasSubstr(" is fine (3 files); reinstalling every patch to be sure"));
  // The patches count as installed again although the archive was fine, and "repaired" tells the
  // page which sort of run has ended.
  EXPECT_EQ(events.back().payload,
            (Json{{"installed", 3}, {"base", false}, {"repaired", true}, {"autoPlay", false}}));

  // Without the game's base archive the check says a reinstall will not help, and goes on.
  std::filesystem::remove(site.ClientDir() + "/data.grf");
  // The missing archive is reported as progress and not as an error, so the run has to reach
  // "ready" all the same.
  events = h.RunToEnd("roRepair");
  bool told = false;
  for (const auto& e : events) {
    if (e.kind == "progress" &&
        e.payload["message"] ==
            "data.grf is missing from the client folder — reinstalling the patches will "
            "not restore it; the client needs downloading again") {
      told = true;
    }
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(events.back().kind, "ready");
}

TEST(Controller, RunFailureReachesThePageAsAnErrorEvent) {
  PatchSite site;
  Harness h(site.NewClient());
  h.State();
  // The file goes away only after the state was read, so the manifest still lists patch 2 and its
  // download is what fails.
  site.Remove("files/p2.grf");
  auto events = h.RunToEnd();
  EXPECT_EQ(events.back().kind, "error");
  EXPECT_THAT(events.back().payload.get<std::string>(), HasSubstr("p2.grf"));
  EXPECT_EQ(h.view->CallText("roStart"), "ok") << "the guard is down after a failure too";
}

TEST(Controller, SignInGuardCancelAndOutcomes) {
  PatchSite site;
  Harness h(site.NewClient());
  // The default openURL of Harness does nothing, so this sign-in stays open and the second request
  // finds it still waiting.
  EXPECT_EQ(h.view->CallText("roSignIn"), "ok");
  EXPECT_EQ(h.view->CallText("roSignIn"), "already");
  EXPECT_EQ(h.view->CallText("roCancelSignIn"), "ok");
  int i = h.view->WaitEvent("signin_error", 0, 10s);
  ASSERT_GE(i, 0);
  EXPECT_EQ(h.view->Events()[static_cast<size_t>(i)].payload, "cancelled");
  EXPECT_EQ(h.view->CallText("roCancelSignIn"), "ok") << "nothing to cancel is fine";

  PatchSite denying({.deny = true});
  // BrowseTo plays the browser: it follows the redirects back to the launcher, so here the refusal
  // comes from the web site and not from a cancel.
  Harness d(denying.NewClient(), {}, [](Launcher::Hooks& hk) { hk.openURL = testing::BrowseTo; });
  EXPECT_EQ(d.view->CallText("roSignIn"), "ok");
  i = d.view->WaitEvent("signin_error", 0, 20s);
  ASSERT_GE(i, 0);
  EXPECT_EQ(d.view->Events()[static_cast<size_t>(i)].payload, "denied");
}

// Follows one player through the whole path: asked to sign in, signed in, game started, window
// closed, signed out.
TEST(Controller, PlaySignsInStartsTheGameAndClosesTheWindow) {
  PatchSite site;
  Harness h(site.NewClient(), {}, [](Launcher::Hooks& hk) { hk.openURL = testing::BrowseTo; });
  h.State();
  // roPlay does not open the sign-in by itself; it answers "signin" and leaves the next step to
  // the page.
  EXPECT_EQ(h.view->CallText("roPlay"), "signin");

  EXPECT_EQ(h.view->CallText("roSignIn"), "ok");
  int i = h.view->WaitEvent("account", 0, 20s);
  ASSERT_GE(i, 0);
  EXPECT_EQ(h.view->Events()[static_cast<size_t>(i)].payload, (Json{{"name", "Test Player"}}));
  EXPECT_EQ(h.State()["account"], (Json{{"name", "Test Player"}}));
  EXPECT_EQ(h.view->CallText("roSignIn"), "ok") << "the guard is down once the sign-in ended";
  h.view->CallText("roCancelSignIn");

  EXPECT_EQ(h.view->CallText("roPlay"), "ok");
  ASSERT_TRUE(h.view->WaitTerminated(10s));
  std::string started;
  // The game is a separate process and writes its file at some point after roPlay has answered. An
  // empty read means not yet, and 200 tries of 10 ms give it about two seconds.
  for (int tries = 0; tries < 200 && started.empty(); tries++) {
    std::this_thread::sleep_for(10ms);
    started = testing::ReadAll(site.ClientDir() + "/game-started.txt");
  }
  EXPECT_THAT(started, HasSubstr("player"));

  EXPECT_EQ(h.view->CallText("roSignOut"), "ok");
  // Signing out has to drop the stored token; otherwise roPlay would start the game once more.
  EXPECT_EQ(h.view->CallText("roPlay"), "signin");
  EXPECT_TRUE(h.Logs().empty());
}

// A bare refusal is the page's own notice ("blocked"); the site's reason reaches the player in
// its own words.
TEST(Controller, PlayForABlockedAccount) {
  struct Case {
    std::string siteWords;
    std::string answer;
  } cases[] = {
      {"", "blocked"},
      {"suspended until 1 May", "this account may not play right now: suspended until 1 May"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.siteWords);
    PatchSite site({.blocked = true, .blockedError = c.siteWords});
    auto tokens = std::make_shared<testing::MemoryTokens>();
    Harness h(site.NewClient(tokens), {},
              [](Launcher::Hooks& hk) { hk.openURL = testing::BrowseTo; });
    EXPECT_EQ(h.view->CallText("roSignIn"), "ok");
    // A blocked account can still sign in. The refusal comes only when roPlay asks to start the
    // game, and the window then stays open.
    ASSERT_GE(h.view->WaitEvent("account", 0, 20s), 0);
    EXPECT_EQ(h.view->CallText("roPlay"), c.answer);
    EXPECT_EQ(h.view->Terminated(), 0);
  }
}

TEST(Controller, SetLangAcceptsOnlyArAndEnAndStoresIt) {
  PatchSite site;
  Harness h(site.NewClient());
  std::string ini = site.ClientDir() + "/ZorvaRO-Launcher.ini";
  struct Case {
    const char* code;
    const char* answer;
    const char* lang;  // in effect afterwards
  } cases[] = {{"fr", "unknown language", "en"},
               {"AR", "unknown language", "en"},
               {"ar", "ok", "ar"},
               {"", "unknown language", "ar"},
               {"en", "ok", "en"}};
  // The cases share one launcher, so their order matters: a refused code leaves the language of
  // the case before it. The empty code, for example, comes after "ar" and must leave "ar" in
  // effect.
  for (const auto& c : cases) {
    // Building the argument list with Json keeps it valid whatever the code holds; "ar" becomes
    // ["ar"].
    EXPECT_EQ(h.view->CallText("roSetLang", Json::array({c.code}).dump()), c.answer) << c.code;
    EXPECT_EQ(h.l->lang(), c.lang) << c.code;
    if (std::string(c.answer) == "ok") {
      EXPECT_THAT(testing::ReadAll(ini), HasSubstr(std::string("lang=") + c.code));
      // Loading the configuration afresh shows that the stored choice would also reach the next
      // launcher started on this folder.
      EXPECT_EQ(patcher::LoadConfig(site.ClientDir(), site.ServerURL(), "ragnarok.exe", "").Lang,
                c.code);
    }
  }
  EXPECT_EQ(h.State()["lang"], "en");
}

TEST(Controller, WindowActionsGoThroughDispatch) {
  PatchSite site;
  // The hook keeps a reference to this text, so it is declared before the Harness and outlives it.
  std::string opened;
  Harness h(site.NewClient(), {},
            [&](Launcher::Hooks& hk) { hk.shellOpen = [&](const std::string& p) { opened = p; }; });
  EXPECT_EQ(h.view->CallText("roDrag"), "ok");
  EXPECT_EQ(h.view->CallText("roMinimize"), "ok");
  EXPECT_EQ(h.view->CallText("roOpenFolder"), "ok");
  EXPECT_EQ(h.view->drags(), 1);
  EXPECT_EQ(h.view->minimizes(), 1);
  EXPECT_EQ(opened, site.ClientDir());
  // The first three actions must leave the window open; the count goes up only with roClose.
  EXPECT_EQ(h.view->Terminated(), 0);
  EXPECT_EQ(h.view->CallText("roClose"), "ok");
  EXPECT_EQ(h.view->Terminated(), 1);
}

TEST(Controller, EventScripts) {
  // The script tests window.roEvent before calling it, so an event sent before the page has
  // defined its handler does nothing instead of raising an error.
  EXPECT_EQ(eventScript("restart", nullptr), "window.roEvent && window.roEvent(\"restart\",null);");
  // Quotes, backslashes and line breaks are escaped, while the closing script tag passes through
  // unchanged.
  EXPECT_EQ(jsString("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\n</script>\"");
  // A message with bytes that are not UTF-8 still reaches the page, with U+FFFD in their place.
  auto e = StandInView::parse(eventScript("error", Json("bad \xff name")));
  EXPECT_EQ(e.kind, "error");
  // The one bad byte FF turns into the three bytes EF BF BD, and the text on both sides of it is
  // kept.
  EXPECT_EQ(e.payload, "bad \xEF\xBF\xBD name");
}

// Preview mode answers from sample data and asks no server: this client points at a closed
// port.
TEST(Controller, PreviewStateIsSampleData) {
  patcher::Config cfg =
      patcher::LoadConfig("/nonexistent", "http://127.0.0.1:9/patch/", "ragnarok.exe", "");
  auto client = patcher::Client::New(cfg);
  struct Case {
    const char* preview;
    bool online;
  } cases[] = {
      {"ready", true}, {"offline", false}, {"warn", false}, {"progress", true}, {"anything", true}};
  // "anything" stands for a name with no special case: it gives the online state, and the name is
  // echoed back as it came.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview);
    Harness h(client, {.preview = c.preview, .lang = "ar"});
    auto t0 = std::chrono::steady_clock::now();
    Json s = h.State();
    // The limit is there to catch an attempt to reach the network, which could hang until it timed
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(s["server"], "preview (no server)");
    EXPECT_EQ(s["preview"], c.preview);
    EXPECT_EQ(s["lang"], "ar");
    EXPECT_EQ(s["status"]["online"], c.online);
    EXPECT_EQ(s["status"]["players"], 42);
    EXPECT_EQ(s["applied"], 12);
    EXPECT_EQ(s["pending"], 0);
    EXPECT_EQ(s["account"], (Json{{"name", "Sand Walker"}}));
    EXPECT_FALSE(s.contains("error"));
    // The sizes are asserted because the fixed positions below would otherwise reach past the end
    // of a shorter list.
    ASSERT_EQ(s["news"].size(), 8u);
    ASSERT_EQ(s["patches"].size(), 12u);
    // The news runs from the newest entry to the oldest, so the first of the eight has id 8 and
    // the welcome message comes last.
    EXPECT_EQ(s["news"][0]["id"], 8);
    EXPECT_EQ(s["news"][7]["title"], "Welcome to Zorva RO");
    EXPECT_TRUE(s["news"][3].contains("title_ar"));
    EXPECT_FALSE(s["news"][4].contains("title_ar"));
    EXPECT_EQ(s["patches"][11]["name"], "Event maps");
    EXPECT_EQ(s["patches"][11]["name_ar"], "خرائط الفعاليات");
    EXPECT_EQ(s["patches"][4]["files"], 35);
    EXPECT_EQ(s["patches"][0]["notes"],
              "Patch notes for release 1. Files under data are packed into the patch archive.");
  }
  // The temporary Harness lives until the end of this statement. Making and binding a launcher in
  // preview mode must send no events by itself.
  EXPECT_TRUE(Harness(client, {.preview = "ready"}).view->Events().empty());
}

// Sample dates fall on whole calendar days before today, in local time.
TEST(Controller, PreviewDatesAreWholeDaysBack) {
  auto view = sampleState({});
  // Gives a number to the local calendar day, so that two times can be compared by day whatever
  // their hour. In UTC, 23:30 on 2 May 2024 is moved to noon, 1714651200, and divided by 86400
  // gives 19845; any other hour of that day gives the same.
  auto localDay = [](int64_t sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Noon lies well away from midnight, so a clock change of an hour does not move the time to
    // another date.
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    // A negative value lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) / 86400;
  };
  int64_t today = localDay(std::time(nullptr));
  std::vector<int64_t> newsBack;
  for (const auto& n : *view.News) newsBack.push_back(today - localDay(n.Date.sec));
  EXPECT_THAT(newsBack, ElementsAre(0, 1, 3, 5, 8, 12, 15, 20));
  // The patches run the other way from the news: the first is the oldest, 37 days back, and the
  // last is 4 days back.
  EXPECT_EQ(today - localDay((*view.Patches)[0].Created.sec), 37);
  EXPECT_EQ(today - localDay((*view.Patches)[11].Created.sec), 4);
  // The newest entry carries the current time itself and not just today's date; five seconds allow
  // for the time between making the sample and this check.
  EXPECT_LE(std::abs((*view.News)[0].Date.sec - static_cast<int64_t>(std::time(nullptr))), 5);
}

}  // namespace
}  // namespace app
