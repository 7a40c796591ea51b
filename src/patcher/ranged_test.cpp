#include "patcher/ranged.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "patchauth/patchauth.h"
#include "patcher/internal.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "testutil/files_testutil.h"
#include "testutil/server_testutil.h"

namespace patcher {
namespace {

using namespace std::chrono_literals;
using detail::kRangedSuffix;
using detail::kRangesSuffix;
using testutil::TempDir;

constexpr int64_t kRange = 64 << 10;
// Ten ranges and a short last one.
constexpr size_t kSize = 10 * kRange + 1234;

std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

std::string sha256(const std::string& data) { return base::Hex(platform::Sha256Sum(data)); }

// A source for the one file "files/big.bin" whose behaviour the test switches.
struct Source {
  enum Mode {
    kRanges,      // 206 with the asked range
    kIgnore,      // 200 with the whole file, whatever was asked
    kWrongStart,  // 206 whose Content-Range starts one byte after the asked start
    kDies,        // serves `budget` ranges, then drops every connection after a few bytes
    kCorrupt,     // one byte of the range holding kCorruptAt is changed, the first time only
    kTrickle,     // headers, then one byte every 20 ms
    kSilent,      // never answers
  };
  static constexpr int64_t kCorruptAt = 5 * kRange + 77;

  explicit Source(Mode m = kRanges) : mode(m) {
    s.srv.Get("/files/big.bin",
              [this](const httplib::Request& req, httplib::Response& r) { serve(req, r); });
    s.Start();
  }
  ~Source() {
    quit = true;
    cv.notify_all();
  }
  std::string URL() const { return s.URL("/"); }
  std::vector<std::string> Ranges() {
    std::lock_guard lk(mu);
    return ranges;
  }

  void serve(const httplib::Request& req, httplib::Response& r) {
    std::string range = req.get_header_value("Range");
    // Every answer here decides for itself whether to honour Range.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::unique_lock lk(mu);
    ranges.push_back(range);
    const int served = ++requests;
    inFlight++;
    most = std::max(most, inFlight);
    cv.notify_all();
    // The first `gather` requests wait for each other, so that the connections are counted
    // however late their threads start.
    if (served <= gather) {
      cv.wait_for(lk, 5s, [&] { return quit || gathered || inFlight >= gather; });
      gathered = true;
      cv.notify_all();
    }
    if (pause.count() > 0) cv.wait_for(lk, pause, [&] { return quit.load(); });
    inFlight--;
    lk.unlock();

    int64_t from = 0, to = static_cast<int64_t>(content.size()) - 1;
    if (base::HasPrefix(range, "bytes=")) {
      auto dash = range.find('-');
      long long a = 0, b = 0;
      base::ParseInt64(range.substr(6, dash - 6), a);
      from = a;
      if (dash + 1 < range.size() && base::ParseInt64(range.substr(dash + 1), b)) to = b;
    }
    const size_t len = static_cast<size_t>(to - from + 1);
    const std::string total = std::to_string(content.size());
    switch (mode) {
      case kIgnore:
        r.set_content(content, "application/octet-stream");
        return;
      case kWrongStart:
        r.status = 206;
        r.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from + 1, to, total));
        r.set_content(content.substr(static_cast<size_t>(from) + 1, len - 1),
                      "application/octet-stream");
        return;
      case kSilent:
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !quit && std::chrono::steady_clock::now() < end;)
          std::this_thread::sleep_for(5ms);
        return;
      default:
        break;
    }
    std::string body = content.substr(static_cast<size_t>(from), len);
    if (mode == kCorrupt && from <= kCorruptAt && kCorruptAt <= to && !corrupted.exchange(true))
      body[static_cast<size_t>(kCorruptAt - from)] ^= 0x20;
    r.status = range.empty() ? 200 : 206;
    if (!range.empty())
      r.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, to, total));
    const bool dies = mode == kDies && served > budget;
    const bool trickles = mode == kTrickle;
    r.set_content_provider(len, "application/octet-stream",
                           [this, body = std::move(body), dies, trickles](size_t off, size_t,
                                                                          httplib::DataSink& sink) {
                             if (dies) {
                               sink.write(body.data(), std::min<size_t>(100, body.size()));
                               return false;
                             }
                             if (trickles) {
                               std::this_thread::sleep_for(20ms);
                               return !quit && sink.write(body.data() + off, 1);
                             }
                             return sink.write(body.data() + off, body.size() - off);
                           });
  }

  std::string content = pattern(kSize);
  Mode mode;
  int budget = 1000;
  int gather = 1;
  bool gathered = false;
  std::chrono::milliseconds pause{0};
  std::atomic<bool> quit{false};
  std::atomic<bool> corrupted{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ranges;
  int requests = 0, inFlight = 0, most = 0;
  testutil::TestServer s;  // last: stops before what its handler reads goes away
};

// A run's client: the patch server signs, as the launcher's does; short bounds for the tests.
struct Rig {
  explicit Rig(const std::string& server) {
    Config cfg;
    cfg.Server = server;
    cfg.Stall = 2s;
    cfg.MirrorWindow = 400ms;
    cfg.MirrorFloor = 64 << 10;
    cfg.MirrorAnswer = 400ms;
    client = std::make_unique<Client>(
        cfg, std::make_shared<patchauth::Transport>(http::NewCurlTransport(), std::string(64, 'k')),
        nullptr);
  }

  base::Status fetch(Sources& src, const std::string& dest, const std::string& want,
                     const base::Context& ctx = base::Context()) {
    FileFetch f{.rel = "files/big.bin",
                .file = "big.bin",
                .dest = dest,
                .size = static_cast<int64_t>(want.size()),
                .sha256 = sha256(want)};
    f.note = [this](const std::string& text) { notes.push_back(text); };
    f.progress = [this](int64_t done, int64_t total) {
      EXPECT_EQ(total, static_cast<int64_t>(kSize));
      EXPECT_LE(done, total);
      progress.push_back(done);
    };
    return fetchFile(*client, ctx, src, f);
  }

  std::unique_ptr<Client> client;
  std::vector<std::string> notes;
  std::vector<int64_t> progress;
};

Parallel parallel(int connections) { return Parallel{connections, kRange, kRange}; }

std::string rangeOf(int64_t i) {
  const int64_t last = std::min<int64_t>((i + 1) * kRange, kSize) - 1;
  return fmt::format("bytes={}-{}", i * kRange, last);
}

void expectFinished(const std::string& dest, const std::string& want) {
  EXPECT_EQ(platform::ReadFile(dest).value_or(""), want);
  EXPECT_FALSE(platform::Exists(dest + kRangedSuffix));
  EXPECT_FALSE(platform::Exists(dest + kRangesSuffix));
  EXPECT_FALSE(platform::Exists(dest + ".part"));
}

TEST(Spans, MergeAndMissing) {
  detail::Spans s;
  s.Add(10, 20);
  s.Add(30, 40);
  s.Add(20, 25);  // touches the first
  s.Add(5, 5);    // empty
  s.Add(35, 50);  // overlaps the second
  EXPECT_EQ(s.List(), (std::vector<std::pair<int64_t, int64_t>>{{10, 25}, {30, 50}}));
  EXPECT_EQ(s.Bytes(), 35);
  EXPECT_EQ(s.BytesFrom(22), 23);
  EXPECT_EQ(
      s.Missing(64, 4),
      (std::vector<std::pair<int64_t, int64_t>>{
          {0, 4}, {4, 8}, {8, 10}, {25, 28}, {28, 30}, {50, 52}, {52, 56}, {56, 60}, {60, 64}}));
  s.Add(0, 100);
  EXPECT_TRUE(s.Missing(64, 4).empty());
}

TEST(Ranged, ThreeConnectionsFetchEveryRangeOnce) {
  Source server;
  server.gather = 3;
  Rig run(server.URL());
  Sources src(server.URL(), {}, parallel(3));
  TempDir dir;
  const std::string dest = dir.path + "/big.bin";
  auto st = run.fetch(src, dest, server.content);
  ASSERT_TRUE(st) << st.error().Message();
  expectFinished(dest, server.content);

  auto ranges = server.Ranges();
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::string> want;
  for (int64_t i = 0; i < 11; i++) want.push_back(rangeOf(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ranges, want);
  EXPECT_EQ(server.most, 3);
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), static_cast<int64_t>(kSize));
  EXPECT_TRUE(run.notes.empty());
}

// A server that does not do ranges serves the file whole over one connection.
TEST(Ranged, AServerIgnoringRangeServesTheWholeFileOverOneConnection) {
  Source server(Source::kIgnore);
  Rig run(server.URL());
  Sources src(server.URL(), {}, parallel(3));
  TempDir dir;
  auto st = run.fetch(src, dir.path + "/big.bin", server.content);
  ASSERT_TRUE(st) << st.error().Message();
  expectFinished(dir.path + "/big.bin", server.content);
  // The first requests of the connections, and nothing after: the whole file came in one.
  EXPECT_LE(server.Ranges().size(), 3u);
}

// Sources that answer a range wrongly, die half way or send a bad range lose their share to
// the others, and the file comes out whole.
TEST(Ranged, AFailingMirrorLosesItsRangesToTheOthers) {
  struct Case {
    const char* name;
    Source::Mode mode;
    int budget;
    int connections;
    const char* cause;  // the note's cause
  } cases[] = {
      {"Content-Range starts elsewhere", Source::kWrongStart, 1000, 2, "answered bytes "},
      {"dies after half its ranges", Source::kDies, 2, 2, "the connection was closed after"},
      // One connection, so that the mirror sends every range and alone is to blame.
      {"one range corrupted", Source::kCorrupt, 1000, 1, "the file does not match its checksum"},
      {"trickles", Source::kTrickle, 1000, 2, "slower than 32 KB/s for 0.4 s"},
      {"never answers", Source::kSilent, 1000, 2, "the mirror did not answer within 0.4 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source server, mirror(c.mode), good;
    mirror.budget = c.budget;
    Rig run(server.URL());
    Sources src(server.URL(), {mirror.URL(), good.URL()}, parallel(c.connections), 0);
    TempDir dir;
    auto st = run.fetch(src, dir.path + "/big.bin", server.content);
    ASSERT_TRUE(st) << st.error().Message();
    expectFinished(dir.path + "/big.bin", server.content);
    const std::string head = "download big.bin: mirror " + mirror.URL() + " failed (";
    bool named = false;
    for (const auto& n : run.notes) named = named || (n.starts_with(head + c.cause));
    EXPECT_TRUE(named) << ::testing::PrintToString(run.notes);
    EXPECT_EQ(src.Order(), (std::vector<std::string>{good.URL(), server.URL()}));
  }
}

// A record with holes: only the holes are asked for, by the same plan or by one connection
// when the manifest no longer asks for ranges.
TEST(Ranged, ResumeFetchesOnlyWhatTheRecordLacks) {
  for (bool ranged : {true, false}) {
    SCOPED_TRACE(ranged ? "same plan" : "one connection");
    Source server;
    server.gather = ranged ? 3 : 1;
    Rig run(server.URL());
    std::optional<Parallel> p;
    if (ranged) p = parallel(3);
    Sources src(server.URL(), {}, p);
    TempDir dir;
    const std::string dest = dir.path + "/big.bin";
    // Ranges 0-2 and 6 are finished; the rest of the file is junk that must be overwritten.
    std::string have = pattern(kSize, 5);
    for (int64_t i : {0, 1, 2, 6})
      have.replace(i * kRange, kRange, server.content.substr(i * kRange, kRange));
    ASSERT_TRUE(platform::WriteFile(dest + kRangedSuffix, have));
    ASSERT_TRUE(platform::WriteFile(
        dest + kRangesSuffix,
        fmt::format(R"({{"size":{},"sha256":"{}","done":[[0,{}],[{},{}]]}})", kSize,
                    sha256(server.content), 3 * kRange, 6 * kRange, 7 * kRange)));
    auto st = run.fetch(src, dest, server.content);
    ASSERT_TRUE(st) << st.error().Message();
    expectFinished(dest, server.content);
    auto ranges = server.Ranges();
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::string> want;
    if (ranged) {
      for (int64_t i : {3, 4, 5, 7, 8, 9, 10}) want.push_back(rangeOf(i));
    } else {
      // One connection asks for each hole whole.
      want = {fmt::format("bytes={}-{}", 3 * kRange, 6 * kRange - 1),
              fmt::format("bytes={}-{}", 7 * kRange, kSize - 1)};
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ranges, want);
    EXPECT_EQ(server.most, ranged ? 3 : 1);
  }
}

// A record that is not this file's (another checksum), or that claims more than the file
// holds, is not trusted: everything is fetched again.
TEST(Ranged, ARecordForAnotherFileIsDropped) {
  for (const char* record : {R"({"size":%d,"sha256":"00","done":[[0,65536]]})",
                             R"({"size":%d,"sha256":"%s","done":[[0,999999999]]})", "not json"}) {
    SCOPED_TRACE(record);
    Source server;
    Rig run(server.URL());
    Sources src(server.URL(), {}, parallel(2));
    TempDir dir;
    const std::string dest = dir.path + "/big.bin";
    ASSERT_TRUE(platform::WriteFile(dest + kRangedSuffix, pattern(kSize, 3)));
    std::string text = record;
    if (auto at = text.find("%d"); at != std::string::npos)
      text.replace(at, 2, std::to_string(kSize));
    if (auto at = text.find("%s"); at != std::string::npos)
      text.replace(at, 2, sha256(server.content));
    ASSERT_TRUE(platform::WriteFile(dest + kRangesSuffix, text));
    auto st = run.fetch(src, dest, server.content);
    ASSERT_TRUE(st) << st.error().Message();
    expectFinished(dest, server.content);
    EXPECT_EQ(server.Ranges().size(), 11u);
  }
}

// Stopped at any moment, a download goes on from its record and ends with the same bytes,
// and no finished range is asked for twice.
TEST(Ranged, ACancelledDownloadResumesWithTheSameBytes) {
  Source server;
  server.pause = 100ms;
  Rig run(server.URL());
  Sources src(server.URL(), {}, parallel(3));
  TempDir dir;
  const std::string dest = dir.path + "/big.bin";
  auto [ctx, cancel] = base::WithCancel(base::Context());
  FileFetch f{.rel = "files/big.bin",
              .file = "big.bin",
              .dest = dest,
              .size = static_cast<int64_t>(kSize),
              .sha256 = sha256(server.content)};
  f.progress = [&, cancel = cancel](int64_t done, int64_t) {
    if (done >= static_cast<int64_t>(kSize) / 2) cancel();
  };
  auto st = fetchFile(*run.client, ctx, src, f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().Message();
  EXPECT_FALSE(platform::Exists(dest));
  ASSERT_TRUE(platform::Exists(dest + kRangesSuffix));
  const size_t before = server.Ranges().size();
  auto record = base::ParseJSON(platform::ReadFile(dest + kRangesSuffix).value_or(""));
  ASSERT_TRUE(record && record->contains("done"));
  std::vector<std::pair<int64_t, int64_t>> finished;
  for (const auto& span : (*record)["done"])
    finished.emplace_back(span[0].get<int64_t>(), span[1].get<int64_t>());
  ASSERT_FALSE(finished.empty());

  st = run.fetch(src, dest, server.content);
  ASSERT_TRUE(st) << st.error().Message();
  expectFinished(dest, server.content);
  auto ranges = server.Ranges();
  ASSERT_GT(ranges.size(), before);
  // Nothing the record names as finished is asked for again.
  for (size_t i = before; i < ranges.size(); i++) {
    long long a = 0, b = 0;
    const auto dash = ranges[i].find('-');
    ASSERT_TRUE(base::ParseInt64(ranges[i].substr(6, dash - 6), a) &&
                base::ParseInt64(ranges[i].substr(dash + 1), b))
        << ranges[i];
    for (const auto& [from, to] : finished) {
      EXPECT_TRUE(b < from || a >= to) << ranges[i] << " was finished before";
    }
  }
}

// Without the manifest's key a large file goes exactly as before: one request, no Range.
TEST(Ranged, WithoutTheKeyOneRequestPerFile) {
  Source server;
  Rig run(server.URL());
  Sources src(server.URL(), {});
  TempDir dir;
  auto st = run.fetch(src, dir.path + "/big.bin", server.content);
  ASSERT_TRUE(st) << st.error().Message();
  expectFinished(dir.path + "/big.bin", server.content);
  EXPECT_EQ(server.Ranges(), std::vector<std::string>{""});

  // A ".part" left by one connection resumes from its end; with the key, it becomes the first
  // range of a ranged download.
  for (bool key : {false, true}) {
    Source again;
    Sources s2(again.URL(), {},
               key ? std::optional<Parallel>(parallel(2)) : std::optional<Parallel>());
    Rig r2(again.URL());
    ASSERT_TRUE(platform::WriteFile(dir.path + "/b.bin.part", again.content.substr(0, 100000)));
    ASSERT_TRUE(r2.fetch(s2, dir.path + "/b.bin", again.content));
    expectFinished(dir.path + "/b.bin", again.content);
    auto ranges = again.Ranges();
    if (!key) {
      EXPECT_EQ(ranges, std::vector<std::string>{"bytes=100000-"});
    } else {
      EXPECT_EQ(std::count(ranges.begin(), ranges.end(), rangeOf(0)), 0);
      EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=100000-131071"), 1);
    }
  }
}

// With the patch server alone, its bad file fails the download as over one connection; the
// next attempt fetches it whole.
TEST(Ranged, ThePatchServersBadFileIsFinal) {
  Source server(Source::kCorrupt);
  Rig run(server.URL());
  Sources src(server.URL(), {}, parallel(3));
  TempDir dir;
  const std::string dest = dir.path + "/big.bin";
  auto st = run.fetch(src, dest, server.content);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "big.bin is corrupt (checksum mismatch); try again");
  EXPECT_FALSE(platform::Exists(dest));
  EXPECT_FALSE(platform::Exists(dest + kRangesSuffix));
  st = run.fetch(src, dest, server.content);
  ASSERT_TRUE(st) << st.error().Message();
  expectFinished(dest, server.content);
}

}  // namespace
}  // namespace patcher
