// Whole-program tests of what a player does: install, update, resume, sign in and play, each
// against tools/devserver as separate processes (see e2e_testutil.h).
#include "e2e_testutil.h"

namespace {

using namespace e2e;

TEST_F(Launcher, FreshInstallThenIncrementalUpdate) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const std::string fullClient = patcher::HumanBytes(manifest()["base"]["size"].get<int64_t>());

  // A fresh folder gets the full client, then only the patches above its "through".
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Lines out = SplitLines(r.out);
  Lines want = header();
  want.push_back("game version: e2e sample");
  want.push_back(fmt::format(
      "no game here: the full client ({}) will be downloaded, then 2 patch(es).", fullClient));
  ASSERT_GT(out.size(), want.size()) << r.out;
  EXPECT_EQ(Lines(out.begin(), out.begin() + static_cast<long>(want.size())), want) << r.out;
  EXPECT_EQ(out.back(), "All 3 step(s) installed.") << r.out;

  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(ReadAll(client_ / "data.grf"), ReadAll(src_ / "client" / "data.grf"));
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "new setting\n");
  EXPECT_EQ(ReadAll(client_ / "notes3.txt"), "notes of patch 3\n");
  EXPECT_FALSE(fs::exists(client_ / "System" / "old.lua")) << "deleted by patch 2";
  EXPECT_FALSE(fs::exists(client_ / "readme.txt")) << "deleted by patch 3";
  // data/ files land in the launcher's own archive, which the client reads before its own.
  EXPECT_EQ(archive("local.grf"),
            (std::map<std::string, std::string>{{"data\\event.txt", "event table v3\n"},
                                                {"data\\sprite\\zorva.spr", "new sprite\n"}}));
  Lines ini = SplitLines(ReadAll(client_ / "DATA.INI"));
  for (auto& l : ini) std::erase(l, '\r');
  EXPECT_THAT(ini, ElementsAre("[Data]", "1=local.grf", "2=data.grf"));
  EXPECT_EQ(state()["applied"], 3);
  EXPECT_EQ(state()["base"], "client.zip");
  EXPECT_THAT(leftovers(), IsEmpty());

  std::string log = srv_.Log();
  EXPECT_THAT(log, Not(HasSubstr("p0001.grf"))) << "patch 1 is inside the full client";
  EXPECT_EQ(count(log, "GET /patch/files/client.zip 200 "), 1u) << log;
  // -nolaunch: no ticket, no sign-in, no browser, no game, although all of them are at hand.
  EXPECT_THAT(log, Not(HasSubstr("/launcher/"))) << log;
  EXPECT_FALSE(fs::exists(browserLog_));
  EXPECT_FALSE(fs::exists(game_));

  // Up to date: -check reports that and nothing else, and fetches no file.
  size_t logBefore = log.size();
  r = launcher({"-check"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  want = header();
  want.push_back("game version: e2e sample");
  want.push_back("client is up to date.");
  EXPECT_EQ(SplitLines(r.out), want);
  EXPECT_THAT(srv_.Log().substr(logBefore), Not(HasSubstr("/files/")));

  // The server owner publishes patch 4; the next run installs only that patch.
  ASSERT_NO_FATAL_FAILURE(PublishPatch4(root_, src_, site_));
  logBefore = srv_.Log().size();
  r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  out = SplitLines(r.out);
  ASSERT_GT(out.size(), 4u) << r.out;
  EXPECT_EQ(out[2], "game version: e2e sample");
  EXPECT_EQ(out[3], "1 patch(es) to install.");
  EXPECT_EQ(out.back(), "All 1 step(s) installed.") << r.out;
  std::string fetched = srv_.Log().substr(logBefore);
  EXPECT_EQ(count(fetched, "/patch/files/"), 1u) << fetched;
  EXPECT_THAT(fetched, HasSubstr("GET /patch/files/p0004.grf 200 "));
  EXPECT_EQ(archive("local.grf"),
            (std::map<std::string, std::string>{{"data\\event.txt", "event table v4\n"}}));
  EXPECT_EQ(ReadAll(client_ / "System" / "new.lua"), "newer setting\n");
  EXPECT_FALSE(fs::exists(client_ / "notes3.txt"));
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(state()["applied"], 4);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(Launcher, CheckOfAnEmptyFolderListsThePlanAndInstallsNothing) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const std::string fullClient = patcher::HumanBytes(manifest()["base"]["size"].get<int64_t>());

  Exit r = launcher({"-check"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  Lines want = header();
  want.insert(
      want.end(),
      {"game version: e2e sample",
       fmt::format("no game here: the full client ({}) will be downloaded, then 2 patch(es).",
                   fullClient),
       fmt::format("  full client client.zip ({})", fullClient), "  #2 New sprite",
       "  #3 Winter event"});
  EXPECT_EQ(SplitLines(r.out), want);
  if (fs::exists(client_)) {
    EXPECT_TRUE(fs::is_empty(client_)) << "-check must not write into the client folder";
  }
  EXPECT_THAT(srv_.Log(), Not(HasSubstr("/files/")));
}

TEST_F(Launcher, CutDownloadFailsThenTheNextRunResumesIt) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  // The first download of every file ends after 100,000 bytes; only the full client is larger.
  ASSERT_TRUE(serve({"-cut", "100000", "-log-connections"}));
  const int64_t zipSize = manifest()["base"]["size"].get<int64_t>();
  ASSERT_GT(zipSize, 100000);

  Exit r = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("\nERROR: download client.zip: the connection was closed after 98 KB "
                        "of "))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("; start again to resume\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nPress Enter to close.")) << r.out;
  fs::path part = client_ / "client.zip.part";
  ASSERT_TRUE(fs::exists(part)) << "what arrived is kept for the next run";
  const auto kept = static_cast<int64_t>(fs::file_size(part));
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 100000);
  EXPECT_FALSE(fs::exists(client_ / "ZorvaRO-Launcher.state.json"));
  EXPECT_EQ(srv_.Connections(), 1u) << "the manifest and the download shared one connection";

  r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
  EXPECT_EQ(srv_.Connections(), 2u) << "the second run's requests all went on one connection";
  // Only the missing rest was fetched.
  EXPECT_THAT(srv_.Log(),
              HasSubstr(fmt::format("GET /patch/files/client.zip 206 {}\n", zipSize - kept)));
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
  EXPECT_EQ(ReadAll(client_ / "ragnarok.exe"), ReadAll(src_ / "client" / "ragnarok.exe"));
  EXPECT_EQ(state()["applied"], 3);
  EXPECT_THAT(leftovers(), IsEmpty());
}

// A run's requests follow each other on one connection; a connection the server closes while
// it sits idle is replaced without the run noticing.
TEST_F(Launcher, ARunKeepsItsConnection) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  struct Case {
    const char* name;
    std::vector<std::string> server;
    bool oneConnection;
  } cases[] = {
      {"a server that keeps connections", {"-log-connections"}, true},
      {"a server that closes them as soon as they are idle",
       {"-log-connections", "-idle-close"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client_);
    srv_.Stop();
    ASSERT_TRUE(serve(c.server));
    Exit r = launcher({"-console", "-nolaunch"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
    EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
    EXPECT_EQ(state()["applied"], 3);
    // The manifest, the full client and patches 2 and 3.
    std::string log = srv_.Log();
    EXPECT_EQ(count(log, " GET /patch/"), 4u) << log;
    if (c.oneConnection) {
      EXPECT_EQ(srv_.Connections(), 1u) << log;
    } else {
      // Closed whenever no request was already waiting on it: nearly every time.
      EXPECT_GE(srv_.Connections(), 2u) << log;
    }
  }
}

TEST_F(Launcher, SignsInThroughTheBrowserAndStartsTheGame) {
  if (std::string(ZORVA_E2E_CURL).empty()) GTEST_SKIP() << "the stand-in browser needs curl";
  ASSERT_NO_FATAL_FAILURE(publishSample());
  // A user name with a space: the game must get it as one argument.
  ASSERT_TRUE(serve({"-user", "Red Knight"}));

  Exit r = launcher({"-console"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_NO_FATAL_FAILURE(ExpectBrowserSignIn(r.out, srv_.URL(), browserLog_, true));

  // The game starts in the client folder.
  Lines game = gameRecord();
  ASSERT_NO_FATAL_FAILURE(ExpectGameArguments(game));
  EXPECT_EQ(game[0], client_.string());

  // The token is kept: the next start asks for a new ticket without the browser.
  fs::remove(game_);
  r = launcher({"-console"});
  ASSERT_NO_FATAL_FAILURE(ExpectStartWithoutSignIn(r, browserLog_));
  Lines again = gameRecord();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_NE(again[1], game[1]) << "a ticket is used once";
  std::string log = srv_.Log();
  EXPECT_EQ(count(log, "GET /launcher/authorize?"), 1u) << log;
  EXPECT_EQ(count(log, "POST /launcher/api/ticket 200 "), 2u) << log;
}

}  // namespace
