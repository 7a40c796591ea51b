// What a player reads when the patch server or the web site misbehaves: one case for each
// trouble the development server can stage, each with the whole message as the front ends show
// it. These texts are what players paste into a support channel, so they are checked word for
// word.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"
#include "http/http.h"
#include "patcher/account_testutil.h"
#include "patcher/documents.h"
#include "patcher/download.h"
#include "patcher/patcher.h"
#include "patcher/signin.h"
#include "patcher/site.h"
#include "patcher/tokens.h"
#include "patcher/unzip.h"
#include "testutil/files_testutil.h"
#include "testutil/server_testutil.h"

namespace {

using namespace std::chrono_literals;

using patcher::testing::MemoryTokens;

// The development server on a folder of its own, with the misbehaviour a case asks for.
class Site {
 public:
  // root and log are set before tune runs, so a case can build on o.root, as the hold case does
  // for its release file. The constructor returns once the listener runs: Stop closes nothing
  // before that, and a destructor that came too early would then wait in join for a thread that
  // still serves.
  explicit Site(const std::function<void(devserver::Options&)>& tune) {
    testutil::WriteAll(root_.path + "/manifest.json", R"({"version":1,"patches":[]})");
    devserver::Options o;
    o.root = root_.path;
    o.log = &log_;
    tune(o);
    srv_ = std::make_unique<devserver::Server>(o);
    // Port 0 takes a free port, so parallel test runs do not fight over one; URL() reads the
    // number kept here.
    auto port = srv_->Bind("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().Message());
    port_ = *port;
    thread_ = std::thread([this] { srv_->Run(); });
    while (!srv_->Running()) std::this_thread::sleep_for(5ms);
  }
  // Stop comes before join, because Run returns once the listener is closed. A std::thread
  // destroyed while joinable ends the process, so the join cannot be left out.
  ~Site() {
    // A held answer is released first: the server's stop waits for its handlers.
    testutil::WriteAll(root_.path + "/release", "");
    srv_->Stop();
    thread_.join();
  }
  const std::string& Root() const { return root_.path; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/patch/"; }

  // An engine handle as the launcher builds it, with its tokens in memory.
  std::shared_ptr<patcher::Client> NewClient(std::chrono::milliseconds documentLimit = 0ms) {
    patcher::Config cfg = patcher::LoadConfig(client_.path, URL(), "ragnarok.exe", "");
    cfg.DocumentLimit = documentLimit;
    auto c = patcher::Client::New(cfg);
    c->SetTokenStore(std::make_shared<MemoryTokens>());
    return c;
  }
  const std::string& ClientDir() const { return client_.path; }

 private:
  testutil::TempDir root_, client_;
  // Declared before srv_, and so destroyed after it: the server writes to this stream through a
  // plain pointer.
  std::ostringstream log_;
  std::unique_ptr<devserver::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// Signs in through the development site's authorize page, which approves at once.
base::Status signIn(const patcher::Client& c) {
  patcher::SignInOptions o;
  o.Lang = "en";
  // Plays the browser. The authorize page answers with a redirect to the launcher's own address,
  // and following it is what delivers the code.
  o.Open = [](const std::string& url) -> base::Status {
    auto resp = TRY(http::Client(http::NewCurlTransport()).Get(base::Context(), url));
    TRY(resp->ReadAll());
    return {};
  };
  TRY(patcher::SignIn(c, base::Context(), o));
  return {};
}

// A certificate for 127.0.0.1 that signs itself, as an owner's test setup might serve.
void writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  // ASSERT macros return from the function they stand in, which is why this one returns void and
  // why its caller wraps it in ASSERT_NO_FATAL_FAILURE to stop as well.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 makes a version 3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, so the signer is the ground for refusal, not
  // the dates.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, signed with the certificate's own key, is what makes it self-signed.
  // The signature covers the fields set above, so X509_sign has to come last.
  X509_set_issuer_name(x, name);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = std::fopen(certPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // No cipher and no passphrase: the key is written unencrypted, so the TLS server can load it
  // unattended.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Gives a fetch that succeeds a text of its own, so a case that was meant to fail shows up as a
// plain mismatch of strings.
std::string manifestError(patcher::Client& c) {
  auto m = patcher::FetchManifest(c, base::Context());
  return m ? "no error" : m.error().Message();
}

// Each row starts a server of its own, since tune acts on the options before the server is built.
// o.busy makes servePatch answer with that status before it looks for the file, so the manifest on
// disk plays no part in those rows; the hold row gets no answer until the release file exists.
TEST(Messages, PatchServerTroubles) {
  struct Case {
    const char* name;
    std::function<void(devserver::Options&)> tune;
    // Handed to NewClient as DocumentLimit. The 2000ms of the first row is where its message gets
    // "2 s"; the other rows are answered at once and pass 0ms.
    std::chrono::milliseconds limit;
    const char* want;
  } cases[] = {
      {"no answer within the limit",
       [](devserver::Options& o) { o.hold["manifest.json"] = o.root + "/release"; }, 2000ms,
       "cannot reach the patch server: the patch server did not answer within 2 s"},
      {"429 with Retry-After in seconds",
       [](devserver::Options& o) {
         // The 120 seconds come out as "2 min" in the message, while the date of the next row is
         // repeated as it was sent.
         o.busy = 429;
         o.retryAfter = "120";
       },
       0ms,
       "cannot reach the patch server: the patch server is busy (HTTP 429 Too Many Requests); try "
       "again in 2 min"},
      {"429 with Retry-After as a date",
       [](devserver::Options& o) {
         o.busy = 429;
         o.retryAfter = "Fri, 18 Dec 2026 04:00:00 GMT";
       },
       0ms,
       "cannot reach the patch server: the patch server is busy (HTTP 429 Too Many Requests); try "
       "again after Fri, 18 Dec 2026 04:00:00 GMT"},
      {"503 without Retry-After", [](devserver::Options& o) { o.busy = 503; }, 0ms,
       "cannot reach the patch server: the patch server is busy (HTTP 503 Service Unavailable); "
       "try again later"},
      // Reached, and turned down or broken: the owner looks at keys and the server's log, not
      // at the network.
      {"401, a request signature the server does not accept",
       [](devserver::Options& o) { o.busy = 401; }, 0ms,
       "the patch server refused this launcher: manifest.json: HTTP 401 Unauthorized"},
      {"403", [](devserver::Options& o) { o.busy = 403; }, 0ms,
       "the patch server refused this launcher: manifest.json: HTTP 403 Forbidden"},
      {"500, such as an unreadable key file", [](devserver::Options& o) { o.busy = 500; }, 0ms,
       "the patch server failed: manifest.json: HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the hold row the handler is still waiting when the fetch gives up; the release file
    // written by the destructor lets it go.
    Site site(c.tune);
    auto client = site.NewClient(c.limit);
    auto m = patcher::FetchManifest(*client, base::Context());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

TEST(Messages, ConnectionClosedMidDownload) {
  // Cut twice: the second attempt resumes and is cut again, and each message counts the whole
  // file, not the part of it the one answer carried.
  Site site([](devserver::Options& o) {
    // 1 << 20 is 1,048,576 bytes, which the message prints as 1.0 MB. The server counts per
    // answer: the first carries the file up to 1 MiB, the second resumes there and is cut at 2
    // MiB.
    o.cutAfter = 1 << 20;
    // The loop uses up both cuts, so the third download runs to the end.
    o.cutTimes = 2;
  });
  const std::string body(3 << 20, 'z');
  // The cut acts on names under files/, so the body has to lie there.
  testutil::WriteAll(site.Root() + "/files/big.bin", body);
  auto client = site.NewClient();
  const std::string dest = site.ClientDir() + "/big.bin";
  for (const char* want :
       {"the connection was closed after 1.0 MB of 3.0 MB; start again to resume",
        "the connection was closed after 2.0 MB of 3.0 MB; start again to resume"}) {
    auto st = patcher::downloadFile(*client, base::Context(), "files/big.bin", dest,
                                    int64_t(body.size()), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want);
  }
  // The third call fetches the last MiB; comparing the whole file then shows that the three parts
  // were joined at the right offsets.
  ASSERT_TRUE(patcher::downloadFile(*client, base::Context(), "files/big.bin", dest,
                                    int64_t(body.size()), nullptr));
  EXPECT_EQ(testutil::ReadAll(dest), body);
}

TEST(Messages, AddressesAndCertificates) {
  testutil::TempDir dir;
  const std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  ASSERT_NO_FATAL_FAILURE(writeSelfSigned(cert, key));
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  // The content is of no account: the client gives up during the TLS handshake, before it sends a
  // request.
  tls.Get("/patch/manifest.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  // Bound before the thread starts, because the port goes into the table below.
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread th([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(1ms);

  // The rows fail at different stages: the certificate check, the address scheme, the connect. The
  // last one relies on nothing listening on port 1.
  struct Case {
    std::string server, want;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(port) + "/patch/",
       "cannot reach the patch server: the server's certificate is not trusted (self-signed)"},
      {"file:///srv/patch/",
       "cannot reach the patch server: \"file:///srv/patch/manifest.json\" is not an http:// or "
       "https:// address"},
      {"http://127.0.0.1:1/patch/",
       "cannot reach the patch server: the patch server refused the connection (127.0.0.1:1)"},
  };
  for (const auto& c : cases) {
    patcher::Config cfg = patcher::LoadConfig(dir.path, c.server, "ragnarok.exe", "");
    auto client = patcher::Client::New(cfg);
    // EXPECT, not ASSERT: leaving the test here would skip stop and join below, and destroying a
    // joinable thread ends the process.
    EXPECT_EQ(manifestError(*client), c.want) << c.server;
  }
  tls.stop();
  th.join();
}

TEST(Messages, WebSiteAndSignIn) {
  {
    // Blocking acts on the ticket route alone, so the sign-in still succeeds; the error text of
    // the 403 is what the message carries after its colon.
    Site site([](devserver::Options& o) {
      o.blocked = true;
      o.blockedError = "this account is suspended until 1 May";
    });
    auto client = site.NewClient();
    ASSERT_TRUE(signIn(*client));
    auto t = patcher::GameTicket(*client, base::Context());
    ASSERT_FALSE(t);
    // Is looks at the kind of the error, the next check at its words.
    EXPECT_TRUE(base::Is(t.error(), patcher::ErrBlocked));
    EXPECT_EQ(t.error().Message(),
              "this account may not play right now: this account is suspended until 1 May");
  }
  {
    // Without the site's words the refusal keeps its own.
    Site site([](devserver::Options& o) { o.blocked = true; });
    auto client = site.NewClient();
    ASSERT_TRUE(signIn(*client));
    auto t = patcher::GameTicket(*client, base::Context());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "this account may not play right now");
  }
  {
    Site site([](devserver::Options&) {});
    auto client = site.NewClient();
    // No Open is set, and nothing here visits the authorize page, so the wait runs out.
    patcher::SignInOptions o;
    o.Wait = 300ms;  // ten minutes for a player
    auto name = patcher::SignIn(*client, base::Context(), o);
    ASSERT_FALSE(name);
    EXPECT_TRUE(base::Is(name.error(), base::ErrDeadline));
    EXPECT_EQ(name.error().Message(),
              "sign-in timed out: the browser did not come back to the launcher");
  }
}

TEST(Messages, ArchiveErrorsAreWords) {
  testutil::TempDir dir;
  // 4096 times the letter x holds no zip signature, so the file is refused as an archive.
  testutil::WriteAll(dir.path + "/full.zip", std::string(4096, 'x'));
  auto st = patcher::extractZip(dir.path + "/full.zip", dir.path + "/out", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + dir.path + "/full.zip: not a zip archive");
}

// Owners see in their logs which launcher builds their players run.
TEST(Messages, RequestsNameTheLauncher) {
  testutil::TestServer s;
  std::mutex mu;
  std::vector<std::string> agents;
  // Runs on the server's threads, hence the lock around agents. The 404 makes both calls below
  // fail, which does not matter: the header has been noted by then.
  auto note = [&](const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu);
    agents.push_back(q.get_header_value("User-Agent"));
    r.status = 404;
  };
  s.srv.Get(R"(/.*)", note);
  s.srv.Post(R"(/.*)", note);
  s.Start();
  testutil::TempDir dir;
  patcher::Config cfg = patcher::LoadConfig(dir.path, s.URL("/patch/"), "ragnarok.exe", "");
  cfg.UserAgent = "ZorvaRO-Launcher/1.2.3 (linux-x64)";
  auto client = patcher::Client::New(cfg);
  auto tokens = std::make_shared<MemoryTokens>();
  // GameTicket needs a saved token to get as far as sending its request.
  ASSERT_TRUE(tokens->Save("token"));
  client->SetTokenStore(tokens);
  (void)patcher::FetchManifest(*client, base::Context());
  (void)patcher::GameTicket(*client, base::Context());
  std::lock_guard lk(mu);
  // Exactly two entries: one GET for the manifest and one POST for the ticket. A repeated request,
  // or one without the configured agent, fails the test.
  EXPECT_EQ(agents, (std::vector<std::string>{cfg.UserAgent, cfg.UserAgent}));
}

}  // namespace
