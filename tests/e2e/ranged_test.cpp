// Whole-program tests of large files fetched in ranges over several connections and from every
// source at once, and of sources too slow to keep (see e2e_testutil.h). A manifest switches
// ranged downloads on with its "parallel" object; without it every file is one GET, and only a
// resume carries a Range.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "e2e_testutil.h"

namespace {

using namespace e2e;

// A full client large enough for several 1 MiB ranges (it packs to about 5.2 MiB).
constexpr size_t kBig = 6 << 20;

// One download request as the devserver logs it with -log-ranges.
struct Request {
  std::string target;
  int status = 0;
  int64_t size = 0;
  std::string range;  // the Range header; empty when there was none
};

std::vector<Request> Requests(const std::string& log, const std::string& file) {
  std::vector<Request> out;
  const std::string needle = " GET /patch/files/" + file + " ";
  for (const std::string& l : SplitLines(log)) {
    auto at = l.find(needle);
    if (at == std::string::npos) continue;
    Request r;
    r.target = "/patch/files/" + file;
    std::istringstream rest(l.substr(at + needle.size()));
    rest >> r.status >> r.size;
    std::string tail;
    std::getline(rest, tail);
    if (auto open = tail.find("[Range: "); open != std::string::npos) {
      r.range = tail.substr(open + 8, tail.find(']', open) - open - 8);
    } else if (tail.find("[no Range]") == std::string::npos) {
      ADD_FAILURE() << "a log line without its Range part (start the server with -log-ranges): "
                    << l;
    }
    out.push_back(r);
  }
  return out;
}

// Files a ranged download leaves while it is incomplete.
Lines rangedLeftovers(const fs::path& dir) {
  Lines found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".rpart") || n.ends_with(".rpart.ranges")) found.push_back(e.path().string());
  }
  return found;
}

class Ranged : public Launcher {
 protected:
  // The sample, with a full client of about 6 MiB: ranges to spread, while patches stay small.
  void publishLarge() {
    PublishSample(root_, src_, site_, [](const fs::path& game) {
      writeScript(game, "#!/bin/sh\nexit 0\n");
      WriteAll(game.parent_path() / "BGM" / "theme.mp3", GameData(kBig, 7));
    });
    zipSize_ = manifest()["base"]["size"].get<int64_t>();
    ASSERT_GT(zipSize_, int64_t{4} << 20) << "room for several 1 MiB ranges";
  }

  // Switches ranged downloads on: three connections, 1 MiB ranges for files of 1 MiB or more.
  void setParallel(int connections = 3) {
    nlohmann::json m = manifest();
    m["parallel"] = {{"connections", connections}, {"range_size", 1 << 20}, {"min_size", 1 << 20}};
    WriteAll(site_ / "manifest.json", m.dump());
  }

  void expectInstalled(const Exit& r) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(SplitLines(r.out).back(), "All 3 step(s) installed.") << r.out;
    EXPECT_EQ(ReadAll(client_ / "BGM" / "theme.mp3"), GameData(kBig, 7));
    EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
    EXPECT_EQ(state()["applied"], 3);
    EXPECT_THAT(leftovers(), IsEmpty());
    EXPECT_THAT(rangedLeftovers(client_), IsEmpty());
  }

  // The launcher in the background, as launch() runs it; its outputs go to name.out/.err.
  pid_t startLauncher(const std::string& name) {
    std::string path = (root_ / "bin").string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return testutil::StartProgram({{ZORVA_E2E_LAUNCHER, "-dir", client_.string(), "-server",
                                    patchURL(), "-console", "-nolaunch"},
                                   {{"HOME", home_.string()},
                                    {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                    {"PATH", path}},
                                   (root_ / (name + ".out")).string(),
                                   (root_ / (name + ".err")).string()});
  }

  // A devserver serving the sample's folder as a mirror (its base URL in *url), with switches.
  testing::AssertionResult serveMirror(DevServer& m, const std::string& name,
                                       std::vector<std::string> extra, std::string* url) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    extra.push_back("-log-ranges");
    auto ok = m.Start(dir, site_, extra);
    *url = m.URL() + "patch/";
    return ok;
  }

  void setMirrors(const std::vector<std::string>& urls) {
    nlohmann::json m = manifest();
    m["mirrors"] = urls;
    WriteAll(site_ / "manifest.json", m.dump());
  }

  // The console launcher with its start pinned to the manifest's first mirror, allowed to run
  // for limit.
  Exit launcherPinned(std::chrono::seconds limit = 90s) {
    std::string path = (root_ / "bin").string() + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return RunProgram({ZORVA_E2E_LAUNCHER, "-dir", client_.string(), "-server", patchURL(),
                       "-console", "-nolaunch"},
                      {{"HOME", home_.string()},
                       {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                       {"PATH", path},
                       {"ZORVA_MIRROR_SEED", "0"}},
                      root_, limit);
  }

  // A mirror that misbehaves as its switches say is the only one listed: the run finishes from
  // the patch server within bound, names the mirror, and the patch server's one request for the
  // full client resumes the .part at resumedFrom or later (0: from wherever it stood; with
  // fromHalf, at half the file or later).
  void expectLeftForTheNextSource(const std::vector<std::string>& mirror,
                                  std::chrono::seconds bound, int64_t resumedFrom,
                                  bool fromHalf = false) {
    ASSERT_NO_FATAL_FAILURE(publishLarge());
    if (fromHalf) resumedFrom = zipSize_ / 2;
    ASSERT_TRUE(serve({"-log-ranges"}));
    DevServer slow;
    std::string url;
    ASSERT_TRUE(serveMirror(slow, "mirror", mirror, &url));
    setMirrors({url});
    const auto start = Clock::now();
    Exit r = launcherPinned(bound + 30s);
    const auto took = Clock::now() - start;
    ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
    EXPECT_LT(took, bound) << "the run took "
                           << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                           << " s";
    EXPECT_THAT(r.out, HasSubstr("mirror " + url)) << r.out;
    auto zip = Requests(srv_.Log(), "client.zip");
    ASSERT_EQ(zip.size(), 1u) << srv_.Log();
    int64_t from = 0;
    if (!zip[0].range.empty()) from = std::atoll(zip[0].range.c_str() + 6);
    EXPECT_GE(from, resumedFrom) << zip[0].range;
    if (resumedFrom > 0) {
      EXPECT_EQ(zip[0].status, 206);
      EXPECT_EQ(zip[0].size, zipSize_ - from);
    }
  }

  int64_t zipSize_ = 0;
};

// The closed ranges of the answers, each checked against its length, sorted.
std::vector<std::pair<int64_t, int64_t>> spansOf(const std::vector<Request>& reqs) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const auto& r : reqs) {
    long long a = -1, b = -1;
    if (r.status != 206 || std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) {
      ADD_FAILURE() << "not a closed range answered 206: " << r.range << " " << r.status;
      continue;
    }
    EXPECT_EQ(r.size, b - a + 1) << r.range;
    spans.emplace_back(a, b);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

// Whether the spans cover [0, size) exactly once.
testing::AssertionResult coverOnce(const std::vector<std::pair<int64_t, int64_t>>& spans,
                                   int64_t size) {
  int64_t next = 0;
  for (const auto& [a, b] : spans) {
    if (a != next) return testing::AssertionFailure() << "gap or overlap at " << next << ": " << a;
    next = b + 1;
  }
  if (next != size) return testing::AssertionFailure() << "ends at " << next << " of " << size;
  return testing::AssertionSuccess();
}

// Without the key: one GET per file, and a Range only to resume what the last run cut.
TEST_F(Ranged, WithoutTheKeyEachFileIsOneRequestAndOnlyAResumeCarriesRange) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  ASSERT_TRUE(serve({"-log-ranges", "-cut", "2000000"}));

  Exit r = launcher({"-console", "-nolaunch"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  ASSERT_TRUE(fs::exists(client_ / "client.zip.part"));
  const auto kept = static_cast<int64_t>(fs::file_size(client_ / "client.zip.part"));
  EXPECT_GT(kept, 0);
  EXPECT_THAT(rangedLeftovers(client_), IsEmpty());

  r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  const std::string log = srv_.Log();
  auto zip = Requests(log, "client.zip");
  ASSERT_EQ(zip.size(), 2u) << log;
  EXPECT_EQ(zip[0].status, 200);
  EXPECT_EQ(zip[0].range, "");
  EXPECT_EQ(zip[1].status, 206);
  EXPECT_EQ(zip[1].range, fmt::format("bytes={}-", kept));
  EXPECT_EQ(zip[1].size, zipSize_ - kept);
  for (const char* patch : {"p0002.grf", "p0003.grf"}) {
    auto got = Requests(log, patch);
    ASSERT_EQ(got.size(), 1u) << patch << "\n" << log;
    EXPECT_EQ(got[0].status, 200) << patch;
    EXPECT_EQ(got[0].range, "") << patch;
  }
}

// With the key, the full client comes in 1 MiB ranges over three connections, each byte once,
// while the small patches keep the plain requests.
TEST_F(Ranged, FullClientInRangesOverThreeConnections) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  setParallel(3);
  ASSERT_TRUE(serve({"-log-ranges", "-log-connections"}));
  Exit r = launcherMeasured({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  const std::string log = srv_.Log();
  auto spans = spansOf(Requests(log, "client.zip"));
  EXPECT_TRUE(coverOnce(spans, zipSize_)) << log;
  EXPECT_GE(spans.size(), 5u) << log;
  EXPECT_GE(srv_.Connections(), 3u) << log;
  for (const char* patch : {"p0002.grf", "p0003.grf"}) {
    auto got = Requests(log, patch);
    ASSERT_EQ(got.size(), 1u) << patch << "\n" << log;
    EXPECT_EQ(got[0].range, "") << patch;
  }
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(r.peakKiB, 64 * 1024);
#endif
}

// Killed with ranges done: the next run fetches only what is missing, with the same bytes.
TEST_F(Ranged, KilledInTheMiddleThenResumed) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  setParallel(3);
  // Slow enough that the launcher is still at it when two ranges are in.
  ASSERT_TRUE(serve({"-log-ranges", "-rate", "512k"}));
  pid_t pid = startLauncher("first");
  ASSERT_GT(pid, 0);
  const fs::path record = client_ / "client.zip.rpart.ranges";
  bool midway = false;
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline && !midway;
       std::this_thread::sleep_for(20ms)) {
    midway = count(srv_.Log(), "GET /patch/files/client.zip 206 1048576 ") >= 2 &&
             fs::exists(record) && fs::file_size(record) > 0;
  }
  kill(pid, SIGKILL);
  testutil::WaitProgram(pid, 10s);
  ASSERT_TRUE(midway) << srv_.Log() << ReadAll(root_ / "first.out");
  ASSERT_TRUE(fs::exists(client_ / "client.zip.rpart"));
  EXPECT_FALSE(fs::exists(client_ / "client.zip.part")) << "no file with holes under .part";

  srv_.Stop();
  ASSERT_TRUE(serve({"-log-ranges"}));
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  int64_t again = 0;
  for (const auto& q : Requests(srv_.Log(), "client.zip")) again += q.size;
  EXPECT_GT(again, 0);
  EXPECT_LE(again, zipSize_ - (int64_t{2} << 20)) << "the two finished ranges were fetched again";
}

// One range comes with a byte flipped: the SHA-256 catches it and the bytes are fetched again.
TEST_F(Ranged, ACorruptedRangeIsCaughtAndFetchedAgain) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  setParallel(3);
  ASSERT_TRUE(serve({"-log-ranges", "-corrupt", "1500000"}));
  Exit r = launcher({"-console", "-nolaunch"});
  if (r.code != 0) {
    // The patch server's word is final: its bad file fails the run, and the next one fetches
    // it again.
    EXPECT_THAT(r.out, HasSubstr("client.zip is corrupt (checksum mismatch)")) << r.out;
    r = launcher({"-console", "-nolaunch"});
  }
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  EXPECT_THAT(srv_.Log(), HasSubstr("flipped byte 1500000 of files/client.zip"));
}

// A server that answers every Range with the whole file: one connection, the same bytes.
TEST_F(Ranged, AServerThatIgnoresRangeGetsOneConnection) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  setParallel(3);
  ASSERT_TRUE(serve({"-log-ranges", "-ignore-ranges"}));
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  const std::string log = srv_.Log();
  auto zip = Requests(log, "client.zip");
  ASSERT_FALSE(zip.empty());
  EXPECT_LE(zip.size(), 3u) << "no more ranges asked for once the server showed it ignores them\n"
                            << log;
  for (const auto& q : zip) EXPECT_EQ(q.status, 200) << log;
}

// Two mirrors and the patch server share the ranges; the first mirror dies after two of them
// and the others finish the file.
TEST_F(Ranged, AMirrorThatDiesIsFinishedFromTheOthers) {
  ASSERT_NO_FATAL_FAILURE(publishLarge());
  setParallel(3);
  DevServer dying, good;
  std::string dyingURL, goodURL;
  ASSERT_TRUE(serveMirror(dying, "mirror-dying", {"-die-after", "2"}, &dyingURL));
  ASSERT_TRUE(serveMirror(good, "mirror-good", {}, &goodURL));
  setMirrors({dyingURL, goodURL});
  ASSERT_TRUE(serve({"-log-ranges"}));
  Exit r = launcherPinned();
  ASSERT_NO_FATAL_FAILURE(expectInstalled(r));
  EXPECT_THAT(dying.Log(), HasSubstr("dies after 2 downloads"));
  EXPECT_THAT(r.out, HasSubstr("mirror " + dyingURL)) << r.out;
  // The dying mirror served at most its two whole ranges and the ones it cut; the good mirror
  // and the patch server carried the rest.
  int64_t others = 0;
  for (const std::string& log : {good.Log(), srv_.Log()}) {
    for (const auto& q : Requests(log, "client.zip")) {
      if (q.status == 206) others += q.size;
    }
  }
  EXPECT_GE(others, zipSize_ - (int64_t{2} << 20)) << good.Log() << srv_.Log();
}

// --- sources too slow to keep -------------------------------------------------------------
//
// A mirror that trickles, never answers, or slows to a crawl half way is left for the next
// source. The launcher holds a mirror to 4 KiB/s over each 30 s window and to 15 s for its
// answer's headers; each bound below is that rule's worst case with room for a loaded machine.
// No "parallel" key: the one-connection path.

TEST_F(Ranged, ATricklingMirrorIsLeftAndItsBytesKept) {
  // One byte a second: about 30 bytes in the .part when the window runs out.
  expectLeftForTheNextSource({"-trickle", "1000"}, 60s, 1);
}

TEST_F(Ranged, AMirrorThatNeverAnswersIsLeft) { expectLeftForTheNextSource({"-silent"}, 45s, 0); }

TEST_F(Ranged, AMirrorSlowingAfterHalfTheFileIsLeftAndTheHalfKept) {
  // The first window brings half the file; the next, at 1 KiB/s, falls short.
  expectLeftForTheNextSource({"-slow-half", "1k"}, 100s, 0, true);
}

}  // namespace
