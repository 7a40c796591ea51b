#include "patcher/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/file.h"
#include "base/strings.h"
#include "testutil/server_testutil.h"
#include "patcher/patcher.h"
#include "platform/crypto.h"
#include "patcher/internal.h"
#include "patchauth/patchauth.h"
#include "testutil/files_testutil.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::TempDir;

std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

int64_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// A patch server for one file, "files/f.bin" of 5,000 bytes, whose behaviour the test switches.
struct FileServer {
  enum Mode {
    kRange,    // honours Range with 206
    kFull,     // ignores Range: always 200 with the whole file
    k206,      // 206 with the whole file, asked or not
    kShort,    // a complete 200 answer of only 4,000 bytes
    kLong,     // a complete 200 answer of 6,000 bytes
    kCut,      // announces the rest, drops the connection after 4,000 bytes of the file
    kStall,    // announces the rest, sends up to byte 1,000 of the file, then goes silent
    kChunked,  // 200 with the whole file and no announced length
    k404,
    k416,
    kNewFile,      // the file was replaced by a shorter one: 416 to any Range, else the file
    kLongChunked,  // 200 with 6,000 bytes and no announced length
    kLongResume,   // honours Range, with 1,000 bytes too many after the file
    kEndless,      // 200 with no announced length and no end
    kTrickle,      // the whole file announced; 1,000 bytes, then one byte every 20 ms
    kSilent,       // never answers
    kWrongStart,   // honours Range, but the answer starts one byte later than asked
  };

  testutil::TestServer s;
  std::atomic<bool> quit{false};
  std::mutex mu;
  Mode mode = kRange;
  std::vector<std::string> ranges;  // the Range header of every request ("" when absent)
  std::vector<std::string> credentials;  // signature, Authorization and Cookie headers seen
  std::atomic<int64_t> endlessSent{0};
  std::string content = pattern(5000);  // changed only before the first request
  Client client;

  static Config config(const std::string& url, std::chrono::milliseconds stall) {
    Config c;
    c.Server = url;
    c.Stall = stall;
    return c;
  }

  explicit FileServer(std::chrono::milliseconds stall = Config{}.Stall)
      : client(config(s.URL("/"), stall), http::NewCurlTransport(), nullptr) {
    s.srv.Get("/files/f.bin",
              [this](const httplib::Request& req, httplib::Response& r) { serve(req, r); });
    s.Start();
  }
  ~FileServer() { quit = true; }

  void set(Mode m) {
    std::lock_guard lk(mu);
    mode = m;
  }
  std::vector<std::string> takeRanges() {
    std::lock_guard lk(mu);
    return std::exchange(ranges, {});
  }

  void serve(const httplib::Request& req, httplib::Response& r) {
    Mode m;
    std::string range = req.get_header_value("Range");
    {
      std::lock_guard lk(mu);
      m = mode;
      ranges.push_back(range);
      for (const char* h : {"X-Zorva-Sig", "X-Zorva-Time", "Authorization", "Cookie"}) {
        if (req.has_header(h)) credentials.push_back(h);
      }
    }
    // cpp-httplib would otherwise cut every body to the asked range itself, whatever the status;
    // these answers decide on their own whether to honour it.
    const_cast<httplib::Request&>(req).ranges.clear();
    size_t from = 0;
    if (base::HasPrefix(range, "bytes=")) {
      long long v = 0;
      if (base::ParseInt64(range.substr(6, range.size() - 7), v)) from = static_cast<size_t>(v);
    }
    if (m == kNewFile && !range.empty()) m = k416;
    if (m == kNewFile) m = kFull;
    if (m != kRange && m != k206 && m != kLongResume && m != kWrongStart) from = 0;
    switch (m) {
      case kRange:
      case k206:
        if (from > 0 || m == k206) {
          r.status = 206;
          r.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
        }
        r.set_content(content.substr(from), "application/octet-stream");
        return;
      case kFull:
        r.set_content(content, "application/octet-stream");
        return;
      case kShort:
        r.set_content(content.substr(0, 4000), "application/octet-stream");
        return;
      case kLong:
        r.set_content(content + pattern(1000, 9), "application/octet-stream");
        return;
      case kCut:
      case kStall:
        r.set_content_provider(
            content.size(), "application/octet-stream",
            [this, m](size_t off, size_t, httplib::DataSink& sink) {
              size_t upto = m == kCut ? 4000 : 1000;
              if (off < upto) return sink.write(content.data() + off, upto - off);
              for (auto end = std::chrono::steady_clock::now() + 10s;
                   m == kStall && !quit && std::chrono::steady_clock::now() < end;) {
                std::this_thread::sleep_for(5ms);
              }
              return false;
            });
        return;
      case kChunked:
        r.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         sink.write(content.data(), content.size());
                                         sink.done();
                                         return true;
                                       });
        return;
      case k404:
        r.status = 404;
        return;
      case k416:
        r.status = 416;
        return;
      case kNewFile:
        return;  // turned into k416 or kFull above
      case kLongChunked:
        r.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         std::string body = content + pattern(1000, 9);
                                         sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
        return;
      case kLongResume:
        r.status = 206;
        r.set_content(content.substr(from) + pattern(1000, 9), "application/octet-stream");
        return;
      case kTrickle:
        r.set_content_provider(content.size(), "application/octet-stream",
                               [this](size_t off, size_t, httplib::DataSink& sink) {
                                 if (off < 1000) return sink.write(content.data(), 1000);
                                 std::this_thread::sleep_for(20ms);
                                 return !quit && sink.write(content.data() + off, 1);
                               });
        return;
      case kSilent:
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !quit && std::chrono::steady_clock::now() < end;)
          std::this_thread::sleep_for(5ms);
        return;
      case kWrongStart:
        r.status = 206;
        r.set_header("Content-Range",
                     fmt::format("bytes {}-{}/{}", from + 1, content.size() - 1, content.size()));
        r.set_content(content.substr(from + 1), "application/octet-stream");
        return;
      case kEndless:
        r.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         std::string piece(4096, 'x');
                                         while (!quit && endlessSent < (int64_t{1} << 30) &&
                                                sink.write(piece.data(), piece.size())) {
                                           endlessSent += static_cast<int64_t>(piece.size());
                                         }
                                         return false;
                                       });
        return;
    }
  }
};

TEST(Download, Cases) {
  FileServer srv(300ms);
  using M = FileServer::Mode;
  constexpr int kNone = -1;
  constexpr const char* kAnyError = "*";
  struct Case {
    const char* name;
    int partial;   // bytes of the file already in the partial file; above 5,000 adds junk
    int64_t size;  // expected size
    M mode;
    const char* wantErr;  // exact message, "*" for any (transport) error, "" for success
    const char* wantRange;
    int wantPart;       // length of the partial file afterwards
    int64_t wantTotal;  // progress total
    int64_t wantFirst;  // lower bound of the first progress count (exclusive)
    // A second attempt against an honest server, when the first one failed.
    const char* thenRange = nullptr;
    // The Range of a second request within the attempt, when there is one.
    const char* retryRange = nullptr;
  } cases[] = {
      {"fresh download", kNone, 5000, M::kRange, "", "", kNone, 5000, 0},
      {"resume with 206 appends", 1000, 5000, M::kRange, "", "bytes=1000-", kNone, 5000, 1000},
      {"resume answered by 200 starts over", 1000, 5000, M::kFull, "", "bytes=1000-", kNone, 5000,
       0},
      {"partial file too long is dropped", 6000, 5000, M::kRange, "", "", kNone, 5000, 0},
      {"unknown size drops any partial file", 1000, 0, M::kRange, "", "", kNone, 5000, 0},
      {"unknown size and no announced length", kNone, 0, M::kChunked, "", "", kNone, 0, 0},
      {"no announced length: the expected size is the total", kNone, 5000, M::kChunked, "", "",
       kNone, 5000, 0},
      {"body short of the expected size", kNone, 5000, M::kShort,
       "files/f.bin: got 4000 of 5000 bytes; try again", "", 4000, 4000, 0, "bytes=4000-"},
      // A body longer than the file is refused as soon as that is known, and nothing is kept.
      {"body beyond the expected size", kNone, 5000, M::kLong,
       "files/f.bin: got more than 5000 bytes; try again", "", kNone, 0, 0, ""},
      {"resume whose rest is too long", 1000, 5000, M::kLongResume,
       "files/f.bin: got more than 5000 bytes; try again", "bytes=1000-", kNone, 0, 0, ""},
      {"connection dropped at 4,000 of 5,000", kNone, 5000, M::kCut, kAnyError, "", 4000, 5000, 0,
       "bytes=4000-"},
      {"connection dropped during a resume", 1000, 5000, M::kCut, kAnyError, "bytes=1000-", 4000,
       5000, 0, "bytes=4000-"},
      {"stall after 1,000 bytes", kNone, 5000, M::kStall, kStallMessage, "", 1000, 5000, 0,
       "bytes=1000-"},
      {"206 to a request without Range", kNone, 5000, M::k206,
       "files/f.bin: HTTP 206 Partial Content", "", kNone, 0, 0},
      // A resume the server cannot serve drops the partial file and fetches the whole file.
      {"416 to a resume starts over", 1000, 5000, M::kNewFile, "", "bytes=1000-", kNone, 5000, 0,
       nullptr, ""},
      // The reason phrase is passed on as this server words it.
      {"416 to the whole file too", 1000, 5000, M::k416,
       "files/f.bin: HTTP 416 Range Not Satisfiable", "bytes=1000-", kNone, 0, 0, "", ""},
      {"404", kNone, 5000, M::k404, "files/f.bin: HTTP 404 Not Found", "", kNone, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string dest = dir.path + "/f.bin", part = dest + ".part";
    if (c.partial != kNone) {
      std::string pre = c.partial <= 5000 ? srv.content.substr(0, c.partial)
                                          : srv.content + pattern(c.partial - 5000, 3);
      ASSERT_TRUE(platform::WriteFile(part, pre));
    }
    srv.set(c.mode);
    srv.takeRanges();
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto st = downloadFile(srv.client, 
        base::Context(), "files/f.bin", dest, c.size,
        [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    const bool wantOK = std::string(c.wantErr).empty();
    if (wantOK) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      if (std::string(c.wantErr) == kAnyError) {
        EXPECT_NE(st.error().Message(), kStallMessage);
      } else {
        EXPECT_EQ(st.error().Message(), c.wantErr);
      }
    }
    std::vector<std::string> wantRanges{c.wantRange};
    if (c.retryRange != nullptr) wantRanges.push_back(c.retryRange);
    EXPECT_EQ(srv.takeRanges(), wantRanges);
    if (wantOK) {
      EXPECT_EQ(platform::ReadFile(dest).value_or(""), srv.content);
      EXPECT_EQ(fileSize(part), -1);
    } else {
      EXPECT_EQ(fileSize(dest), -1);
      EXPECT_EQ(fileSize(part), c.wantPart);
      if (c.wantPart > 0 && c.wantPart <= 5000) {
        EXPECT_EQ(platform::ReadFile(part).value_or(""), srv.content.substr(0, c.wantPart));
      }
    }
    if (c.wantTotal > 0 || wantOK) {
      ASSERT_FALSE(progress.empty());
      EXPECT_GT(progress.front().first, c.wantFirst);
      for (const auto& [done, total] : progress) EXPECT_EQ(total, c.wantTotal);
      if (!wantOK && c.wantPart > 0) {
        EXPECT_EQ(progress.back().first, c.wantPart);
      }
    } else {
      EXPECT_TRUE(progress.empty());
    }

    if (c.thenRange != nullptr) {
      srv.set(M::kRange);
      auto again = downloadFile(srv.client, base::Context(), "files/f.bin", dest, c.size, nullptr);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(srv.takeRanges(), std::vector<std::string>{c.thenRange});
      EXPECT_EQ(platform::ReadFile(dest).value_or(""), srv.content);
      EXPECT_EQ(fileSize(part), -1);
    }
  }
}

// Bodies that run past the expected size however they come: nothing past it is written, the
// reading stops there, and the partial file is gone.
TEST(Download, ABodyPastTheExpectedSizeStopsThereAndLeavesNothing) {
  FileServer srv;
  using M = FileServer::Mode;
  for (M mode : {M::kLong, M::kLongChunked, M::kEndless}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    const std::string dest = dir.path + "/f.bin";
    srv.set(mode);
    int64_t most = 0;
    auto st = downloadFile(srv.client, base::Context(), "files/f.bin", dest, 5000,
                                      [&](int64_t done, int64_t) { most = std::max(most, done); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "files/f.bin: got more than 5000 bytes; try again");
    EXPECT_LE(most, 5000);
    EXPECT_EQ(fileSize(dest + ".part"), -1);
    EXPECT_EQ(fileSize(dest), -1);
  }
  EXPECT_LT(srv.endlessSent.load(), int64_t{64} << 20) << "the launcher stopped reading";
}

TEST(Download, CompletePartialFileNeedsNoRequest) {
  FileServer srv;
  TempDir dir;
  const std::string dest = dir.path + "/f.bin";
  ASSERT_TRUE(platform::WriteFile(dest, "an older file"));
  ASSERT_TRUE(platform::WriteFile(dest + ".part", srv.content));
  int calls = 0;
  auto st = downloadFile(srv.client, base::Context(), "files/f.bin", dest, 5000,
                                    [&](int64_t, int64_t) { calls++; });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(srv.takeRanges().empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(platform::ReadFile(dest).value_or(""), srv.content);
  EXPECT_FALSE(platform::Exists(dest + ".part"));
}

// A link planted under the partial file's name is never written through: it goes, and the
// download starts afresh.
TEST(Download, APlantedPartLinkIsReplacedNotFollowed) {
  FileServer srv;
  TempDir dir;
  const std::string dest = dir.path + "/f.bin";
  const std::string victim = dir.path + "/elsewhere.txt";
  ASSERT_TRUE(platform::WriteFile(victim, "keep me"));
  std::filesystem::create_symlink(victim, dest + ".part");
  auto st = downloadFile(srv.client, base::Context(), "files/f.bin", dest, 5000, nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(platform::ReadFile(dest).value_or(""), srv.content);
  EXPECT_EQ(platform::ReadFile(victim).value_or(""), "keep me");
}

// A body that trickles in slower than the whole stall period, but never pauses that long, must
// not be cut off: the timer restarts on every piece.
TEST(Download, StallTimerRestartsOnEveryPiece) {
  FileServer srv(250ms);
  srv.s.srv.Get("/files/slow.bin", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(20 * 100, "application/octet-stream",
                           [&](size_t off, size_t, httplib::DataSink& sink) {
                             std::this_thread::sleep_for(60ms);
                             return sink.write(srv.content.data() + off, 100);
                           });
  });
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto st = downloadFile(srv.client, base::Context(), "files/slow.bin", dir.path + "/slow.bin", 2000,
                                    nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1000ms);  // far longer than one stall period
  EXPECT_EQ(platform::ReadFile(dir.path + "/slow.bin").value_or(""), srv.content.substr(0, 2000));
}

TEST(Download, CallerCancelKeepsTheBytesAndItsIdentity) {
  FileServer srv(10s);
  srv.set(FileServer::kStall);
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto st = downloadFile(srv.client, ctx, "files/f.bin", dir.path + "/f.bin", 5000,
                                    [&](int64_t done, int64_t) {
                                      if (done == 1000) cancel();
                                    });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kStallMessage);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(fileSize(dir.path + "/f.bin.part"), 1000);
}

TEST(Download, LocalFailures) {
  FileServer srv;
  TempDir dir;
  // The destination's folder is missing: the open error comes back unchanged, nothing is left.
  auto st = downloadFile(srv.client, base::Context(), "files/f.bin", dir.path + "/no/f.bin", 5000,
                                    nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + dir.path + "/no/f.bin.part: no such file or directory");

  // Nobody listens: the transport's error, and no partial file appears.
  Config cfg;
  cfg.Server = "http://127.0.0.1:1/";
  Client nowhere(cfg, http::NewCurlTransport(), nullptr);
  st = downloadFile(nowhere, base::Context(), "files/f.bin", dir.path + "/f.bin", 5000, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message(), kStallMessage);
  EXPECT_FALSE(platform::Exists(dir.path + "/f.bin.part"));
}

// Names from the manifest are sent percent-encoded where they hold a space or bytes beyond ASCII,
// and arrive at the server as written.
TEST(Download, NamesWithSpacesAndBeyondASCII) {
  FileServer srv;
  std::mutex mu;
  std::vector<std::string> paths;
  srv.s.srv.Get("/named/(.+)", [&](const httplib::Request& req, httplib::Response& r) {
    std::lock_guard lk(mu);
    paths.push_back(req.matches[1]);
    r.set_content("ok", "application/octet-stream");
  });
  TempDir dir;
  for (std::string name : {"a b.grf", "\xed\x8c\xa8\xec\xb9\x98.grf", "x%41.grf"}) {
    auto st =
        downloadFile(srv.client, base::Context(), "named/" + name, dir.path + "/out", 2, nullptr);
    ASSERT_TRUE(st) << name << ": " << st.error().Message();
  }
  // An escape already in the name is left for the server to decode.
  EXPECT_EQ(paths, (std::vector<std::string>{"a b.grf", "\xed\x8c\xa8\xec\xb9\x98.grf", "xA.grf"}));
  EXPECT_EQ(detail::requestURL("http://h/p/", "files/a b\x01.grf"),
            "http://h/p/files/a%20b\x01.grf");
}

// ---- Mirrors: one file from a run's sources

// A URL on 127.0.0.1 where nothing listens any more, so connections to it are refused: the port
// of a test server that has stopped. (One that is bound and never accepts would rather hang.)
std::string refusingURL() {
  testutil::TestServer s;
  s.Start();
  return s.URL("/");
}

// The patch server (signing every request, as the launcher's does) and the run's mirrors for
// the one file f.bin.
struct Mirrored {
  explicit Mirrored(int mirrorCount) {
    for (int i = 0; i < mirrorCount; i++) mirrors.push_back(std::make_unique<FileServer>(300ms));
    Config cfg = FileServer::config(server.s.URL("/"), 300ms);
    cfg.MirrorWindow = 400ms;
    cfg.MirrorFloor = 64 << 10;
    cfg.MirrorAnswer = 400ms;
    client = std::make_unique<Client>(
        cfg, std::make_shared<patchauth::Transport>(http::NewCurlTransport(), std::string(64, 'k')),
        nullptr);
  }
  std::string mirrorURL(int i) const { return mirrors[i]->s.URL("/"); }

  // fetchFile of f.bin into dest, the notes collected.
  base::Status fetch(Sources& src, const std::string& dest, std::vector<std::string>* notes) {
    FileFetch f{.rel = "files/f.bin",
                .file = "f.bin",
                .dest = dest,
                .size = 5000,
                .sha256 = base::Hex(platform::Sha256Sum(server.content))};
    f.note = [notes](const std::string& text) { notes->push_back(text); };
    return fetchFile(*client, base::Context(), src, f);
  }

  FileServer server{300ms};
  std::vector<std::unique_ptr<FileServer>> mirrors;
  std::unique_ptr<Client> client;
};

TEST(Mirrors, AFailingMirrorHandsTheFileToTheNextSource) {
  using M = FileServer::Mode;
  const std::string next = "; trying the next source";
  struct Case {
    const char* name;
    M mode;
    bool refuse = false;           // the mirror refuses connections
    bool corrupt = false;          // the mirror's copy has one byte changed
    const char* cause = "";        // the note's cause; "" for any (the transport's words)
    const char* serverRange = "";  // where the patch server takes over
  } cases[] = {
      {"refuses connections", M::kRange, true},
      {"HTTP error", M::k404, false, false, "HTTP 404 Not Found"},
      {"stalls after 1,000 bytes", M::kStall, false, false, "the connection stalled",
       "bytes=1000-"},
      {"drops the connection at 4,000 bytes", M::kCut, false, false, "", "bytes=4000-"},
      {"sends 4,000 of 5,000 bytes", M::kShort, false, false, "got 4000 of 5000 bytes",
       "bytes=4000-"},
      {"sends more than the file", M::kLong, false, false, "more than 5000 bytes"},
      {"one byte changed", M::kRange, false, true, "the file does not match its checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mirrored w(1);
    w.mirrors[0]->set(c.mode);
    if (c.corrupt) w.mirrors[0]->content[2345] ^= 0x20;
    const std::string mirror = c.refuse ? refusingURL() : w.mirrorURL(0);
    Sources src(w.server.s.URL("/"), {mirror});
    TempDir dir;
    std::vector<std::string> notes;
    auto st = w.fetch(src, dir.path + "/f.bin", &notes);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(platform::ReadFile(dir.path + "/f.bin").value_or(""), w.server.content);
    ASSERT_EQ(notes.size(), 1u);
    const std::string head = "download f.bin: mirror " + mirror + " failed (";
    EXPECT_TRUE(notes[0].starts_with(head) && notes[0].ends_with(")" + next)) << notes[0];
    if (*c.cause != '\0') {
      EXPECT_EQ(notes[0], head + c.cause + ")" + next);
    }
    // The patch server resumed where the mirror stopped, or fetched the file whole.
    EXPECT_EQ(w.server.takeRanges(), std::vector<std::string>{c.serverRange});
    EXPECT_EQ(src.Order(), std::vector<std::string>{w.server.s.URL("/")});
    // Signed requests went to the patch server only.
    EXPECT_EQ(w.server.credentials, (std::vector<std::string>{"X-Zorva-Sig", "X-Zorva-Time"}));
    EXPECT_TRUE(w.mirrors[0]->credentials.empty());
  }
}

TEST(Mirrors, AMirrorThatFailedIsNotAskedAgainInTheRun) {
  Mirrored w(2);
  w.mirrors[0]->set(FileServer::k404);
  // Seed 0 starts at the first mirror: the broken one, then the good one, then the server.
  Sources src(w.server.s.URL("/"), {w.mirrorURL(0), w.mirrorURL(1)}, 0);
  TempDir dir;
  std::vector<std::string> notes;
  for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) {
    auto st = w.fetch(src, dir.path + name, &notes);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(platform::ReadFile(dir.path + name).value_or(""), w.server.content);
  }
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(w.mirrors[0]->takeRanges().size(), 1u);
  EXPECT_EQ(w.mirrors[1]->takeRanges().size(), 3u);
  EXPECT_TRUE(w.server.takeRanges().empty()) << "the patch server serves no file";
}

TEST(Mirrors, APartialFileResumesFromTheNextMirror) {
  Mirrored w(2);
  w.mirrors[0]->set(FileServer::kStall);
  Sources src(w.server.s.URL("/"), {w.mirrorURL(0), w.mirrorURL(1)}, 0);
  TempDir dir;
  std::vector<std::string> notes;
  ASSERT_TRUE(w.fetch(src, dir.path + "/f.bin", &notes));
  EXPECT_EQ(platform::ReadFile(dir.path + "/f.bin").value_or(""), w.server.content);
  EXPECT_EQ(w.mirrors[1]->takeRanges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_TRUE(w.server.takeRanges().empty());
}

// A mirror that sent a bad beginning and then dropped the connection: the source that finishes
// the file cannot be blamed for bytes it did not send, so it sends the whole file once more.
TEST(Mirrors, ABadBeginningFromAnotherSourceCostsOneFreshDownload) {
  Mirrored w(1);
  w.mirrors[0]->content[10] ^= 1;
  w.mirrors[0]->set(FileServer::kCut);
  Sources src(w.server.s.URL("/"), {w.mirrorURL(0)});
  TempDir dir;
  std::vector<std::string> notes;
  auto st = w.fetch(src, dir.path + "/f.bin", &notes);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(platform::ReadFile(dir.path + "/f.bin").value_or(""), w.server.content);
  EXPECT_EQ(w.server.takeRanges(), (std::vector<std::string>{"bytes=4000-", ""}));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1],
            "download f.bin: the resumed download does not match its checksum; downloading it "
            "again");
}

// What the patch server says stays final, as without mirrors; and a failure of this machine is
// not the mirror's.
TEST(Mirrors, ThePatchServerAndThisMachineHaveTheLastWord) {
  {
    Mirrored w(0);
    Sources src(w.server.s.URL("/"), {});
    TempDir dir;
    // A partial file whose beginning is not the server's: without mirrors the player retries.
    ASSERT_TRUE(platform::WriteFile(dir.path + "/f.bin.part", std::string(1000, 'x')));
    std::vector<std::string> notes;
    auto st = w.fetch(src, dir.path + "/f.bin", &notes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "f.bin is corrupt (checksum mismatch); try again");
    EXPECT_EQ(w.server.takeRanges(), std::vector<std::string>{"bytes=1000-"});
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(fileSize(dir.path + "/f.bin"), -1);

    w.server.set(FileServer::k404);
    st = w.fetch(src, dir.path + "/f.bin", &notes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "download f.bin: files/f.bin: HTTP 404 Not Found");
  }
  {
    Mirrored w(1);
    Sources src(w.server.s.URL("/"), {w.mirrorURL(0)});
    TempDir dir;
    std::vector<std::string> notes;
    auto st = w.fetch(src, dir.path + "/no/such/folder/f.bin", &notes);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("download f.bin: ")) << st.error().Message();
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(src.Order().size(), 2u) << "the mirror is not to blame";
    EXPECT_TRUE(w.server.takeRanges().empty());
  }
}

// A mirror that keeps a transfer crawling, or never answers, is left for the next source within
// its window, and the bytes it sent are kept.
TEST(Mirrors, ASlowOrSilentMirrorIsLeftAndItsBytesKept) {
  struct Case {
    const char* name;
    FileServer::Mode mode;
    const char* cause;
    int64_t least;  // the least byte the patch server resumes from
  } cases[] = {
      {"trickles a byte every 20 ms", FileServer::kTrickle, "slower than 64 KB/s for 0.4 s", 1000},
      {"never answers", FileServer::kSilent, "the mirror did not answer within 0.4 s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mirrored w(1);
    w.mirrors[0]->set(c.mode);
    Sources src(w.server.s.URL("/"), {w.mirrorURL(0)});
    TempDir dir;
    std::vector<std::string> notes;
    auto st = w.fetch(src, dir.path + "/f.bin", &notes);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(platform::ReadFile(dir.path + "/f.bin").value_or(""), w.server.content);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "download f.bin: mirror " + w.mirrorURL(0) + " failed (" + c.cause +
                            "); trying the next source");
    auto ranges = w.server.takeRanges();
    ASSERT_EQ(ranges.size(), 1u);
    long long resumed = 0;
    if (!ranges[0].empty()) {
      ASSERT_TRUE(base::ParseInt64(ranges[0].substr(6, ranges[0].size() - 7), resumed));
    }
    EXPECT_GE(resumed, c.least);
    EXPECT_EQ(src.Order(), std::vector<std::string>{w.server.s.URL("/")});
  }
}

// A resume answered from the wrong place, or by a mirror with the whole file, costs the source
// and never the saved part; the patch server's word stays final.
TEST(Mirrors, AResumeAnsweredWronglyKeepsThePart) {
  using M = FileServer::Mode;
  struct Case {
    const char* name;
    M mode;
    const char* cause;
  } cases[] = {
      {"206 from the wrong byte", M::kWrongStart,
       R"(answered a resume at byte 1000 with "bytes 1001-4999/5000")"},
      {"the whole file", M::kFull, "answered a resume at byte 1000 with the whole file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mirrored w(1);
    w.mirrors[0]->set(c.mode);
    Sources src(w.server.s.URL("/"), {w.mirrorURL(0)});
    TempDir dir;
    ASSERT_TRUE(platform::WriteFile(dir.path + "/f.bin.part", w.server.content.substr(0, 1000)));
    std::vector<std::string> notes;
    auto st = w.fetch(src, dir.path + "/f.bin", &notes);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(platform::ReadFile(dir.path + "/f.bin").value_or(""), w.server.content);
    EXPECT_EQ(notes, std::vector<std::string>{"download f.bin: mirror " + w.mirrorURL(0) +
                                              " failed (" + c.cause + "); trying the next source"});
    EXPECT_EQ(w.server.takeRanges(), std::vector<std::string>{"bytes=1000-"});
  }
  // The patch server answering from the wrong byte fails the download; the part stays.
  Mirrored w(0);
  w.server.set(M::kWrongStart);
  Sources src(w.server.s.URL("/"), {});
  TempDir dir;
  ASSERT_TRUE(platform::WriteFile(dir.path + "/f.bin.part", w.server.content.substr(0, 1000)));
  std::vector<std::string> notes;
  auto st = w.fetch(src, dir.path + "/f.bin", &notes);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      R"(download f.bin: files/f.bin: asked for the rest from byte 1000, got "bytes 1001-4999/5000")");
  EXPECT_EQ(fileSize(dir.path + "/f.bin.part"), 1000);
}

TEST(Mirrors, URLsShownWithoutCredentialsAndShortened) {
  const std::string longPath(300, 'a');
  struct {
    std::string url, want;
  } cases[] = {
      {"https://m.example/z/", "https://m.example/z/"},
      {"http://u:p@m.example:8080/z/", "http://m.example:8080/z/"},
      {"https://user@m.example/a@b/", "https://m.example/a@b/"},
      {"https://m.example/" + longPath + "/end/",
       "https://m.example/" + std::string(32, 'a') + "..." + std::string(22, 'a') + "/end/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::shownURL(c.url), c.want) << c.url;
    EXPECT_LE(detail::shownURL(c.url).size(), 80u);
  }
}

std::string sha256(const std::string& data) { return base::Hex(platform::Sha256Sum(data)); }

TEST(HashFile, DigestAndProgressRhythm) {
  constexpr int64_t MiB = 1 << 20;
  struct {
    int64_t size;
    std::vector<int64_t> wantProgress;
  } cases[] = {
      {0, {}},
      {3, {3}},
      {MiB - 1, {MiB - 1}},
      {MiB, {}},
      {16 * MiB + 100, {16 * MiB, 16 * MiB + 100}},
      {40 * MiB, {16 * MiB, 32 * MiB}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(static_cast<size_t>(c.size), '\0');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    std::string path = dir.path + "/h.bin";
    ASSERT_TRUE(platform::WriteFile(path, data));
    std::vector<int64_t> progress;
    auto got = hashFile(path, [&](int64_t n) { progress.push_back(n); });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, sha256(data));
    EXPECT_EQ(progress, c.wantProgress);
    EXPECT_EQ(hashFile(path, nullptr).value_or(""), *got);
  }
  ASSERT_TRUE(platform::WriteFile(dir.path + "/abc", "abc"));
  EXPECT_EQ(hashFile(dir.path + "/abc", nullptr).value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto missing = hashFile(dir.path + "/missing", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), platform::ErrNotExist));
}

}  // namespace
}  // namespace patcher
