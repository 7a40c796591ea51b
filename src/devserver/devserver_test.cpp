/*
 * Drives the development patch server with real HTTP requests over loopback, and checks its
 * answers, its log and its command-line parser. The fixture lays out a temporary folder; its tests
 * fill in Options and call start, which binds a port, runs the server on a thread and creates a
 * client. The server must be stopped before that thread is joined, and tests that run several
 * servers in turn do both between rounds. The parser test at the end needs no running server.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "http/http.h"
#include "patchauth/patchauth.h"
#include "devserver/server.h"
#include "testutil/files_testutil.h"
#include "testutil/server_testutil.h"

namespace {

namespace fs = std::filesystem;

// Sixty-four hexadecimal digits, a form the parser accepts; the last test shows "abc" and
// sixty-four times 'G' being refused.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// RFC 7636 appendix B.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 challenge that belongs to kVerifier: the SHA-256 digest of its text in unpadded
// base64url. The two must change together.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// A fixed server time, so that the edges of the signature window can be tested to the second.
constexpr int64_t kClock = 1700000000;

// Each byte follows from its index, so a body taken from a wrong offset compares unequal, unless
// the offset is wrong by a multiple of 26.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
  return s;
}

// The server's log, written on its threads and read by the test: every access holds one lock,
// and a line may be written just after the client has its answer, so a check waits for it.
class SharedLog : public std::ostream {
 public:
  // The base class is built before buf_, so it starts without a buffer and gets this one once the
  // member exists. Setting it also clears the error state that a null buffer leaves on the stream.
  SharedLog() : std::ostream(nullptr) { rdbuf(&buf_); }
  std::string str() {
    std::lock_guard lk(buf_.mu);
    return buf_.text;
  }
  void clear() {
    std::lock_guard lk(buf_.mu);
    buf_.text.clear();
  }
  // Whether text shows up in the log within a few seconds.
  bool Shows(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // str() copies the text under the lock and lets go of it, so the server's threads can keep
    // writing while this loop searches and sleeps.
    while (str().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    // The buffer has no put area, so single characters arrive here one by one. The return value
    // must differ from eof, which would mark the stream as failed.
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lk(mu);
        text.push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }
    // Takes a whole chunk under one lock, so another thread cannot write into the middle of it.
    // The lock covers a chunk, not a line made of several chunks.
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      std::lock_guard lk(mu);
      text.append(p, static_cast<size_t>(n));
      return n;
    }
  } buf_;
};

// A served folder with one 5000-byte file, a symbolic link leading out of it, and a secret
// file beside it.
class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates root as well as files. The secret goes one level above root, where a "../" that got
    // through would find it.
    fs::create_directories(dir / "root/files");
    ASSERT_TRUE(platform::WriteFile((dir / "root/manifest.json").string(), R"({"version":1})"));
    ASSERT_TRUE(platform::WriteFile((dir / "root/files/a.bin").string(), pattern(5000)));
    // The space in the name makes requests for this file depend on percent-escapes.
    ASSERT_TRUE(platform::WriteFile((dir / "root/files/a b.bin").string(), "spaced"));
    ASSERT_TRUE(platform::WriteFile((dir / "secret.txt").string(), "SECRET"));
    fs::create_symlink(dir / "secret.txt", dir / "root/files/escape");
  }
  // Stop comes before join, because the thread is inside Run until the server ends. Some tests
  // also call this by hand between rounds, and the framework then calls it once more: srv is still
  // set, so Stop has to bear a repeated call, while joinable() skips a thread already joined.
  void TearDown() override {
    if (srv) srv->Stop();
    if (th.joinable()) th.join();
  }
  // Fills in the folder and the log, then starts the server in a fixed order: Bind first, so that
  // the port is known, then the thread, then a wait until it runs, and the client last. An earlier
  // server's thread must be joined before the next call, since assigning to a joinable std::thread
  // ends the process.
  void start(devserver::Options o) {
    o.root = (dir / "root").string();
    o.log = &log;
    srv = std::make_unique<devserver::Server>(o);
    // Port 0 lets the system choose a free one, and the result holds the port it chose.
    auto p = srv->Bind("127.0.0.1", 0);
    ASSERT_TRUE(p) << p.error().Message();
    port = *p;
    th = std::thread([this] { srv->Run(); });
    ASSERT_TRUE(testutil::WaitRunning([this] { return srv->Running(); }));
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Declaration order matters: dir is initialised from tmp_, and log comes before srv, so the
  // server, which was given a pointer to log, is destroyed before it.
  testutil::TempDir tmp_{"devserver"};
  fs::path dir = tmp_.path;
  SharedLog log;
  std::unique_ptr<devserver::Server> srv;
  std::thread th;
  int port = 0;
  std::unique_ptr<httplib::Client> cli;
};

TEST_F(DevServer, RangeAnswers) {
  start({});
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  std::string all = pattern(5000);
  // Both ends of a range are inclusive. A suffix counts from the end, so -100 starts at 5000 - 100
  // = 4900, and one longer than the file gives all of it, still as 206. An end past the file is
  // clipped to 4999. A list of ranges is answered with the whole file and 200, and a start at or
  // past 5000 gets 416 with only the size.
  const Case cases[] = {
      {"", 200, "", all},
      {"bytes=1000-", 206, "bytes 1000-4999/5000", all.substr(1000)},
      {"bytes=4999-", 206, "bytes 4999-4999/5000", all.substr(4999)},
      {"bytes=0-99", 206, "bytes 0-99/5000", all.substr(0, 100)},
      {"bytes=4000-99999", 206, "bytes 4000-4999/5000", all.substr(4000)},
      {"bytes=-100", 206, "bytes 4900-4999/5000", all.substr(4900)},
      {"bytes=-9000", 206, "bytes 0-4999/5000", all},
      {"bytes=0-0,10-20", 200, "", all},
      {"bytes=5000-", 416, "bytes */5000", ""},
      {"bytes=9000-", 416, "bytes */5000", ""},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.range.empty()) h.emplace("Range", c.range);
    auto r = cli->Get("/patch/files/a.bin", h);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
  }
  // The last number is the count of body bytes: the range from 1000 sends 5000 - 1000 = 4000.
  EXPECT_TRUE(log.Shows("GET /patch/files/a.bin 206 4000")) << log.str();
}

TEST_F(DevServer, NeverServesOutsideTheFolder) {
  // This link leads to the parent of root, so "up/secret.txt" has no dots in it and only following
  // the link shows that it leaves the folder.
  fs::create_symlink(dir, dir / "root/up");
  start({});
  // Covers plain and escaped dots and slashes, links to a file and to a folder, and absolute paths
  // after the prefix. The last two name folders, which must not be answered with a listing.
  for (std::string path :
       {"/patch/../secret.txt", "/patch/%2e%2e/secret.txt", "/patch/files/..%2f..%2fsecret.txt",
        "/patch/files/escape", "/patch/up/secret.txt", "/patch//etc/passwd",
        "/patch/%2Fetc%2Fpasswd", "/patch/files", "/patch/"}) {
    auto r = cli->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_GE(r->status, 400) << path;
    // The status alone would not catch an error page that carried the file's text.
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << path;
  }
}

TEST_F(DevServer, KeyFileInsideTheFolderIsNotServed) {
  ASSERT_TRUE(platform::WriteFile((dir / "root/key.txt").string(), kKey));
  devserver::Options o;
  // Only keyFile is set, not key, so this unsigned request is not stopped by the signature check
  // and the 404 concerns the file itself.
  o.keyFile = (dir / "root/key.txt").string();
  start(o);
  auto r = cli->Get("/patch/key.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(DevServer, SignatureCheck) {
  devserver::Options o;
  o.key = kKey;
  // With the clock frozen the window is exact: a time 30 seconds behind passes, and 31 seconds off
  // in either direction gives 401.
  o.clock = [] { return kClock; };
  start(o);
  struct Case {
    std::string name, key, path;
    int64_t at;
    int status;
  };
  // The escaped case signs "%20" and "%41" as written, so it passes only when the server checks
  // the same form of the URL that Sign used.
  const Case cases[] = {
      {"good", kKey, "/patch/manifest.json", kClock, 200},
      {"escaped path and raw query", kKey, "/patch/files/a%20b.bin?v=2&x=%41", kClock, 200},
      {"clock just within", kKey, "/patch/manifest.json", kClock - 30, 200},
      {"clock too far ahead", kKey, "/patch/manifest.json", kClock + 31, 401},
      {"clock too far behind", kKey, "/patch/manifest.json", kClock - 31, 401},
      {"other key", std::string(64, 'f'), "/patch/manifest.json", kClock, 401},
      {"unsigned", "", "/patch/manifest.json", kClock, 401},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url = url(c.path);
    // Sign leaves its result in the request's headers, which are copied below to the client that
    // really sends it. An empty key stands for a request without a signature.
    if (!c.key.empty()) patchauth::Sign(req, c.key, c.at);
    httplib::Headers h;
    for (const auto& [k, v] : req.headers.items) h.emplace(k, v);
    auto r = cli->Get(c.path, h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 401) {
      // A refusal carries the server's own time, from which a client can work out how far its
      // clock is off.
      EXPECT_EQ(r->get_header_value("X-Zorva-Time"), std::to_string(kClock)) << c.name;
    }
  }
  // A signature for one path does not open another.
  http::Request req;
  req.url = url("/patch/manifest.json");
  patchauth::Sign(req, kKey, kClock);
  httplib::Headers h;
  for (const auto& [k, v] : req.headers.items) h.emplace(k, v);
  auto r = cli->Get("/patch/files/a.bin", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // The web site is not signed.
  r = cli->Get("/launcher/api/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // This 401 is about the missing sign-in token; the absent time header tells it apart from a
  // signature refusal.
  EXPECT_FALSE(r->has_header("X-Zorva-Time"));
}

// The launcher's own signing transport learns this server's skewed clock from the 401 and
// gets through on its second attempt.
TEST_F(DevServer, LauncherTransportCorrectsItsClock) {
  devserver::Options o;
  o.key = kKey;
  // An hour is far outside the 30 seconds that SignatureCheck allows, so the first signature
  // cannot pass.
  o.skew = 3600;
  start(o);
  auto t = std::make_shared<patchauth::Transport>(http::NewCurlTransport(), kKey);
  http::Client c(t);
  auto r = c.Get(base::Context::Background(), url("/patch/files/a%20b.bin"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->ReadAll().value_or(""), "spaced");
  // The two clocks are read at different moments, so the measured offset gets 2 seconds of play.
  EXPECT_NEAR(double(t->offset()), 3600.0, 2.0);
}

TEST_F(DevServer, CutsTheFirstDownloadOfEachFile) {
  devserver::Options o;
  o.cutAfter = 1000;
  // A rate is set too, so that the cut and the resumed download are checked together with it.
  o.rate = 64 * 1024;
  start(o);
  auto first = cli->Get("/patch/files/a.bin");
  if (first) {  // cpp-httplib usually reports the short body as an error instead
    EXPECT_LT(first->body.size(), 5000u);
  }
  // The second request for the same file is not cut, so the range brings the remaining 4000 bytes.
  auto resumed = cli->Get("/patch/files/a.bin", {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 206);
  EXPECT_EQ(resumed->body, pattern(5000).substr(1000));
  // Documents are never cut.
  auto doc = cli->Get("/patch/manifest.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
}

TEST_F(DevServer, CutDownloadKeepsTheBytesSent) {
  devserver::Options o;
  o.cutAfter = 1000;
  start(o);
  std::string got;
  // The receiver keeps what arrived before the break; a failed Get without one hands back no body.
  auto r = cli->Get("/patch/files/a.bin", [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(got, pattern(1000));
  EXPECT_TRUE(log.Shows("cut files/a.bin after 1000 bytes")) << log.str();
}

TEST_F(DevServer, MisbehavesOnRequest) {
  devserver::Options o;
  o.endless = {"manifest.json"};
  // The key is the decoded path below the served folder, though the request further down asks for
  // "a%20b.bin". Redirects are keyed by the full request path instead.
  o.oversize = {{"files/a b.bin", 10240}};
  o.redirect = {{"/launcher/api/ticket", "http://localhost:1/elsewhere"}};
  o.refuseRanges = true;
  o.logCredentials = true;
  // Released before it is asked for: answered at once, and the log says it was held.
  o.hold = {{"files/a.bin", (dir / "secret.txt").string()}};
  start(o);

  // An endless document: more than any cap, and no announced length.
  size_t got = 0;
  // Returning false once 4 MiB have arrived is what ends this transfer, and the client then
  // reports it as failed.
  auto endless = cli->Get("/patch/manifest.json", [&](const char*, size_t n) {
    got += n;
    return got < (4u << 20);
  });
  EXPECT_GE(got, 4u << 20);
  EXPECT_FALSE(endless) << "the client stopped it";

  auto over = cli->Get("/patch/files/a%20b.bin");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->get_header_value("Content-Length"), "10240");
  // The file's 6 bytes come first, and 10234 spaces fill the body up to the announced length.
  EXPECT_EQ(over->body, "spaced" + std::string(10240 - 6, ' '));

  auto refused = cli->Get("/patch/files/a.bin", {{"Range", "bytes=100-"}});
  ASSERT_TRUE(refused);
  // Byte 100 lies inside the file, so this 416 comes from the option and not from the range. The
  // request after it, without a Range, still gets everything.
  EXPECT_EQ(refused->status, 416);
  auto whole = cli->Get("/patch/files/a.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, pattern(5000));

  // The client does not follow redirects unless told to, so nothing has to listen at the target. A
  // 307 keeps the method, so a client that did follow would repeat the POST.
  auto moved = cli->Post("/launcher/api/ticket", {{"Authorization", "Bearer t"}}, "", "");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->get_header_value("Location"), "http://localhost:1/elsewhere");
  // The expected line has the header's name but not its value.
  EXPECT_TRUE(log.Shows("POST /launcher/api/ticket 307 0 [Authorization]")) << log.str();
  EXPECT_TRUE(log.Shows("GET /patch/files/a.bin 200 5000 [no credentials]")) << log.str();
  EXPECT_TRUE(log.Shows(" hold files/a.bin until " + (dir / "secret.txt").string() + " exists"))
      << log.str();
}

TEST_F(DevServer, CountsConnectionsAndClosesIdleOnes) {
  for (bool idleClose : {false, true}) {
    SCOPED_TRACE(idleClose ? "closing idle connections" : "keeping connections");
    devserver::Options o;
    o.logConnections = true;
    o.idleClose = idleClose;
    start(o);
    cli->set_keep_alive(true);
    for (int i = 0; i < 8; i++) {
      auto r = cli->Get("/patch/files/a.bin");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, pattern(5000));
      // The pause gives the server time to close the idle connection before the next request, and
      // in the other round shows that a short rest does not end a kept one.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string text = log.str();
    size_t conns = 0;
    for (size_t at = text.find(" connection from 127.0.0.1:"); at != std::string::npos;
         at = text.find(" connection from 127.0.0.1:", at + 1)) {
      conns++;
    }
    // Eight requests on one kept connection, or each on a new one once the last was closed.
    EXPECT_EQ(conns, idleClose ? 8u : 1u) << text;
    cli.reset();  // closes the kept connection, so the server need not wait it out
    srv->Stop();
    th.join();
    // Without this the second round would count the first round's connection too and find 9
    // instead of 8.
    log.clear();
  }
}

// The ways a mirror goes wrong, each checked by what a client sees and what the log says.
TEST_F(DevServer, MisbehavesAsABrokenMirror) {
  const std::string all = pattern(5000);
  {
    SCOPED_TRACE("trickle");
    devserver::Options o;
    o.trickleMs = 1;
    start(o);
    std::vector<size_t> pieces;
    auto r = cli->Get("/patch/files/a.bin", [&](const char*, size_t n) {
      pieces.push_back(n);
      // Gives up at the twentieth piece, since the whole file would take 5000 pauses.
      return pieces.size() < 20;
    });
    EXPECT_FALSE(r) << "the client gave up";
    EXPECT_EQ(pieces, std::vector<size_t>(20, 1)) << "one byte at a time";
    // Documents come at once.
    auto doc = cli->Get("/patch/manifest.json");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    TearDown();
  }
  {
    SCOPED_TRACE("silent");
    devserver::Options o;
    o.silent = true;
    start(o);
    // Zero seconds and 300000 microseconds: the client's own limit has to end the wait, because
    // the server sends nothing.
    cli->set_read_timeout(0, 300000);
    EXPECT_FALSE(cli->Get("/patch/manifest.json")) << "no answer";
    EXPECT_TRUE(log.Shows("silent: GET /patch/manifest.json is never answered")) << log.str();
    TearDown();  // and Stop ends the waiting handler
  }
  {
    SCOPED_TRACE("ignored ranges, a slow second half, one changed byte, Range in the log");
    devserver::Options o;
    o.ignoreRanges = true;
    // The slow part starts at 5000 / 2 = 2500, the byte named in the log line below.
    o.slowHalf = 200 * 1024;
    o.corruptAt = 3000;
    o.logRanges = true;
    start(o);
    auto r = cli->Get("/patch/files/a.bin", {{"Range", "bytes=1000-"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string changed = all;
    // Flipping all eight bits is certain to change the byte: 'k' (0x6B) at index 3000 becomes
    // 0x94.
    changed[3000] ^= '\xff';
    EXPECT_EQ(r->body, changed);
    EXPECT_TRUE(log.Shows("slow files/a.bin from byte 2500")) << log.str();
    EXPECT_TRUE(log.Shows("flipped byte 3000 of files/a.bin")) << log.str();
    EXPECT_TRUE(log.Shows("GET /patch/files/a.bin 200 5000 [Range: bytes=1000-]")) << log.str();
    r = cli->Get("/patch/files/a.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, all) << "only the first answer is changed";
    EXPECT_TRUE(log.Shows("GET /patch/files/a.bin 200 5000 [no Range]")) << log.str();
    TearDown();
  }
  {
    SCOPED_TRACE("a changed byte counts only the answers that hold it");
    devserver::Options o;
    o.corruptAt = 1234;
    o.corruptTimes = 2;
    start(o);
    struct Get {
      std::string range;
      bool changed;
    };
    // Byte 1234 is not in the first range, so that answer uses up nothing. The next two hold it
    // and use up both changes, and the last comes back intact although its range was changed
    // before.
    for (const Get& g : {Get{"bytes=0-999", false}, Get{"bytes=1000-1999", true},
                         Get{"bytes=1234-1234", true}, Get{"bytes=1000-1999", false}}) {
      auto r = cli->Get("/patch/files/a.bin", {{"Range", g.range}});
      ASSERT_TRUE(r) << g.range;
      // substr(6) skips "bytes=" and stoul stops at the dash, so "bytes=1000-1999" gives 1000 and
      // the changed byte sits at 1234 - 1000 = 234 in the body.
      std::string want = all.substr(std::stoul(g.range.substr(6)), r->body.size());
      if (g.changed) want[1234 - std::stoul(g.range.substr(6))] ^= '\xff';
      EXPECT_EQ(r->body, want) << g.range;
    }
    TearDown();
  }
}

// A mirror that dies stops listening: what it cut is short, and nothing answers after.
TEST_F(DevServer, DiesAfterDownloadsOrBytes) {
  // A limit of 0 is off, so each case tests one limit. With 7000 bytes allowed, the first download
  // takes 5000 and the second gets the 2000 left before the server dies.
  struct Case {
    const char* name;
    int64_t requests, bytes;
    std::vector<size_t> bodies;  // what each GET of the whole file returns until refused
    const char* logged;
  } cases[] = {
      {"after two downloads", 2, 0, {5000, 5000}, "dies after 2 downloads"},
      {"after 7000 bytes", 0, 7000, {5000, 2000}, "dies after 7000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Options o;
    // The limit of two is lower than the three manifest requests made first, so counting documents
    // would end the server before the first download.
    o.dieAfterRequests = c.requests;
    o.dieAfterBytes = c.bytes;
    start(o);
    // Documents do not count.
    for (int i = 0; i < 3; i++) ASSERT_TRUE(cli->Get("/patch/manifest.json"));
    std::vector<size_t> got;
    for (int i = 0; i < 4; i++) {
      std::string body;
      httplib::Client fresh("127.0.0.1", port);  // a kept connection would hide the refusal
      auto r = fresh.Get("/patch/files/a.bin", [&](const char* d, size_t n) {
        body.append(d, n);
        return true;
      });
      // A failure without any bytes means that nobody answered. A failure after some bytes is a
      // download cut by the server's death, and its length still belongs in the list.
      if (!r && body.empty()) break;
      got.push_back(body.size());
      EXPECT_EQ(body, pattern(5000).substr(0, body.size()));
    }
    EXPECT_EQ(got, c.bodies);
    EXPECT_TRUE(log.Shows(c.logged)) << log.str();
    // Asserted before the join, which would wait without end on a server that was still running.
    ASSERT_TRUE(srv->Dead());
    th.join();  // it ended by itself
    TearDown();
  }
}

struct Redirect {
  std::string code, state, error;
};

// Checks where a redirect leads and decodes its query, so values compare in plain form, such as
// "st/ate". A parameter that is absent reads as an empty string.
Redirect parseRedirect(const std::string& location, const std::string& prefix) {
  Redirect out;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
  httplib::Params params;
  httplib::detail::parse_query_text(location.substr(location.find('?') + 1), params);
  auto get = [&](const char* k) {
    return params.count(k) ? params.find(k)->second : std::string();
  };
  out.code = get("code");
  out.state = get("state");
  out.error = get("error");
  return out;
}

TEST_F(DevServer, SignInWithPKCE) {
  start({});
  const std::string redirect = "http://127.0.0.1:5555/callback";
  auto authorize = [&](const std::string& path, const std::string& challenge,
                       const std::string& method) {
    httplib::Params q{{"code_challenge", challenge},
                      {"code_challenge_method", method},
                      {"device", "My PC"},
                      {"redirect_uri", redirect},
                      {"state", "st/ate"}};
    // The redirect is read and not followed, so nothing needs to listen on port 5555.
    auto r = cli->Get(path, q, httplib::Headers{});
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    return parseRedirect(r->get_header_value("Location"), redirect + "?");
  };
  auto exchange = [&](const std::string& code, const std::string& verifier) {
    httplib::Params f{{"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect}};
    auto r = cli->Post("/launcher/api/token", f);
    EXPECT_TRUE(r);
    return r ? *r : httplib::Response{};
  };

  // A wrong verifier fails and uses the code up, so the right one cannot follow it.
  auto a = authorize("/launcher/authorize", kChallenge, "S256");
  EXPECT_EQ(a.state, "st/ate");
  ASSERT_FALSE(a.code.empty());
  // Forty-three characters is the shortest verifier that RFC 7636 allows, so this one is well
  // formed and fails only because it does not match the challenge.
  auto bad = exchange(a.code, std::string(43, 'A'));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad.body)["error"], "invalid_grant");
  EXPECT_EQ(exchange(a.code, kVerifier).status, 400);

  // The sign-in page also answers under a language prefix, and its code is exchanged at the same
  // address.
  auto b = authorize("/en/launcher/authorize", kChallenge, "S256");
  auto ok = exchange(b.code, kVerifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer = nlohmann::json::parse(ok.body);
  std::string tok = answer["token"];
  EXPECT_EQ(answer["name"], "Test Player");
  EXPECT_EQ(exchange(b.code, kVerifier).status, 400) << "a code is good for one exchange";

  httplib::Headers auth{{"Authorization", "Bearer " + tok}};
  auto me = cli->Get("/launcher/api/me", auth);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(nlohmann::json::parse(me->body)["name"], "Test Player");
  auto ticket = cli->Post("/launcher/api/ticket", auth, "", "");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->status, 200);
  auto t = nlohmann::json::parse(ticket->body);
  EXPECT_EQ(t["user"], "player");
  EXPECT_FALSE(t["ticket"].get<std::string>().empty());
  // Signing out ends the token itself: the two calls that accepted it above must both refuse it
  // afterwards.
  auto out = cli->Post("/launcher/api/signout", auth, "", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  auto after = cli->Get("/launcher/api/me", auth);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  after = cli->Post("/launcher/api/ticket", auth, "", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  // A header with the scheme but an empty token is refused like one with a token that has ended.
  after = cli->Get("/launcher/api/me", httplib::Headers{{"Authorization", "Bearer "}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);

  // A plain challenge is not accepted: PKCE here is S256 only.
  EXPECT_EQ(authorize("/launcher/authorize", kVerifier, "plain").error, "invalid_request");
}

TEST_F(DevServer, AuthorizeRefusals) {
  devserver::Options o;
  o.deny = true;
  start(o);
  auto go = [&](const std::string& redirect) {
    httplib::Params q{{"code_challenge", kChallenge},
                      {"code_challenge_method", "S256"},
                      {"redirect_uri", redirect},
                      {"state", "s"}};
    return cli->Get("/launcher/authorize", q, httplib::Headers{});
  };
  auto denied = go("http://127.0.0.1:5555/callback");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 302);
  auto d = parseRedirect(denied->get_header_value("Location"), "http://127.0.0.1:5555/callback?");
  EXPECT_EQ(d.error, "access_denied");
  // The state comes back with a refusal too, so the caller can match the answer to its request.
  EXPECT_EQ(d.state, "s");
  // The code must not leave this machine, whatever the authorize request asks.
  for (std::string r : {"http://evil.example/callback", "https://127.0.0.1:5555/callback", "",
                        "http://127.0.0.1.evil.example/cb", "javascript:alert(1)"}) {
    auto res = go(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << r;
    EXPECT_FALSE(res->has_header("Location")) << r;
  }
}

TEST(DevServerArgs, KeySourcesAndErrors) {
  // Takes args by value because argv needs writable pointers into strings that live through the
  // call. The program name goes in before the pointers are taken, since inserting can move the
  // strings. The lookup returns env whatever name it is asked for.
  auto parse = [](std::vector<std::string> args, const char* env = nullptr) {
    args.insert(args.begin(), "devserver");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return devserver::ParseArgs(int(argv.size()), argv.data(), [env](const char*) { return env; });
  };
  auto c = parse({"-root",
                  "x",
                  "-addr",
                  "127.0.0.1:0",
                  "-rate",
                  "100k",
                  "-cut=4096",
                  "-endless",
                  "news.json",
                  "-oversize",
                  "files/p.grf=200m",
                  "-redirect",
                  "/launcher/api/ticket=http://127.0.0.1:9/t?a=b",
                  "-refuse-ranges",
                  "-idle-close",
                  "-log-connections",
                  "-log-credentials",
                  "-hold",
                  "files/p.grf=/tmp/go=1",
                  "-trickle",
                  "5000",
                  "-silent",
                  "-slow-half",
                  "2k",
                  "-ignore-ranges",
                  "-corrupt",
                  "1m",
                  "-corrupt-times",
                  "0",
                  "-die-after",
                  "3",
                  "-die-after-bytes",
                  "4m",
                  "-log-ranges"},
                 kKey.c_str());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->opts.endless, std::set<std::string>{"news.json"});
  // The suffixes are binary: 200m is 200 << 20 = 209715200 bytes, and 100k below is 102400.
  EXPECT_EQ(c->opts.oversize, (std::map<std::string, int64_t>{{"files/p.grf", 200 << 20}}));
  EXPECT_EQ(
      c->opts.redirect,
      (std::map<std::string, std::string>{{"/launcher/api/ticket", "http://127.0.0.1:9/t?a=b"}}));
  // A pair is split at its first '=', so the value keeps any later one, as in "/tmp/go=1" here and
  // "?a=b" in the redirect above.
  EXPECT_EQ(c->opts.hold, (std::map<std::string, std::string>{{"files/p.grf", "/tmp/go=1"}}));
  EXPECT_TRUE(c->opts.refuseRanges && c->opts.idleClose && c->opts.logConnections &&
              c->opts.logCredentials);
  // No -key was given, so the key comes from the environment lookup.
  EXPECT_EQ(c->opts.key, kKey);
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->opts.rate, 100 * 1024);
  EXPECT_EQ(c->opts.cutAfter, 4096);
  EXPECT_TRUE(c->opts.silent && c->opts.ignoreRanges && c->opts.logRanges);
  EXPECT_EQ(c->opts.trickleMs, 5000);
  EXPECT_EQ(c->opts.slowHalf, 2048);
  EXPECT_EQ(c->opts.corruptAt, 1 << 20);
  EXPECT_EQ(c->opts.corruptTimes, 0);
  EXPECT_EQ(c->opts.dieAfterRequests, 3);
  EXPECT_EQ(c->opts.dieAfterBytes, 4 << 20);
  EXPECT_EQ(parse({"-root", "x", "-key", ""}, kKey.c_str())->opts.key, "")
      << "an explicit empty -key wins";
  // From the third list on, -root is valid, so the refusal is due to what follows it. No
  // environment value is passed either, so a bad -key cannot be covered by a good one from there.
  for (auto bad :
       std::vector<std::vector<std::string>>{{},
                                             {"-root"},
                                             {"-root", "x", "-key", "abc"},
                                             {"-root", "x", "-key", std::string(64, 'G')},
                                             {"-root", "x", "-addr", "8080"},
                                             {"-root", "x", "-bogus"},
                                             {"-root", "x", "-cut", "-1"},
                                             {"-root", "x", "-oversize", "files/p.grf"},
                                             {"-root", "x", "-oversize", "p=-5"},
                                             {"-root", "x", "-redirect", "=http://x/"},
                                             {"-root", "x", "-trickle", "-5"},
                                             {"-root", "x", "-corrupt", "-2"},
                                             {"-root", "x", "-die-after", "-1"}}) {
    EXPECT_FALSE(parse(bad)) << testing::PrintToString(bad);
  }
  devserver::Options o;
  o.root = ".";
  devserver::Server s(o);
  // Port 0 leaves the choice of port to the system, so a port already in use cannot be the reason
  // for the failure.
  EXPECT_FALSE(s.Bind("0.0.0.0", 0)) << "only loopback addresses";
}

}  // namespace
