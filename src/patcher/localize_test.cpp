/*
 * Checks which server URLs count as this machine and what localize then does to a client folder.
 * The folder test builds a fresh directory for each case with two executables and at most one GRF
 * archive, runs localize, then reads the archive back and counts the files. The last test gives
 * localize a broken archive to pin the wording of the error.
 */
#include <gtest/gtest.h>

#include "grf/grf_testutil.h"
#include "patcher/documents.h"
#include "patcher/internal.h"
#include "patcher/patcher.h"
#include "testutil/files_testutil.h"

namespace patcher {
namespace {

using namespace grf::testing;
using namespace testutil;
using Archive = std::map<std::string, std::string>;

std::shared_ptr<Client> clientFor(const std::string& dir, const std::string& server,
                                  const std::string& exe) {
  Config cfg;
  cfg.Dir = dir;
  cfg.Server = server;
  cfg.Exe = exe;
  return Client::New(cfg);
}

TEST(ClientLocal, ServerURLs) {
  struct Case {
    const char* server;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080/patch/", true}, {"http://[::1]:8080/patch/", true},
      {"http://LOCALHOST/patch/", true},      {"https://0.0.0.0/", true},
      {"http://127.5.6.7:80/", true},         {"http://192.168.1.10:8080/patch/", false},
      {"http://devbox:8080/patch/", false},   {"not a url/", false},
  };
  // The folder need not exist, as the answer depends on the server URL alone.
  for (const auto& c : cases)
    EXPECT_EQ(ServerIsLocal(*clientFor("/nonexistent", c.server, "")), c.local) << c.server;
}

TEST(ClientLocalize, EndOfRunStep) {
  const Archive original = {{"data\\clientinfo.xml", "<address>play.example.com</address>"}};
  struct Case {
    const char* server;
    const char* exe;      // configured; empty: the manifest's game_exe
    const char* archive;  // the patch archive the client has, "" for none
    Archive after;        // of that archive
  } cases[] = {
      {"http://127.0.0.1:8080/patch/",
       "ragnarok.exe",
       "local.grf",
       {{"data\\clientinfo.xml", "<address>127.0.0.1</address>"}}},
      {"http://[::1]:8080/patch/",
       "",
       "odata.grf",
       {{"data\\clientinfo.xml", "<address>::1</address>"}}},
      {"http://192.168.1.10:8080/patch/", "ragnarok.exe", "local.grf", original},
      {"http://127.0.0.1:8080/patch/", "ragnarok.exe", "", {}},
  };
  Manifest m;
  m.GameExe = base::RelPath::Parse("embedded.exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.archive);
    TempDir dir;
    WriteAll(dir / "ragnarok.exe", "MZ plain");
    // The executables lead to different archives. The second case configures no name, so
    // embedded.exe from the manifest is used, and the address must change in odata.grf, the name
    // found in its bytes, not in local.grf.
    WriteAll(dir / "embedded.exe", "MZ odata.grf");
    if (*c.archive) WriteGRF(dir / c.archive, {original.begin(), original.end()});
    auto st = detail::localize(*clientFor(dir.path, c.server, c.exe), m);
    // A remote server and a missing archive must report success too, not an error.
    ASSERT_TRUE(st) << st.error().Message();
    if (*c.archive) {
      EXPECT_EQ(ReadGRF(dir / c.archive), c.after);
    }
    EXPECT_EQ(Tree(dir.path).size(), *c.archive ? 3u : 2u);  // nothing created
  }
}

TEST(ClientLocalize, FailureSaysWhatItWasDoing) {
  TempDir dir;
  // The file exists under the expected archive name, so localize gets past its existence check and
  // the failure comes from applier::Localize.
  WriteAll(dir / "local.grf", std::string(64, 'x'));
  auto st =
      detail::localize(*clientFor(dir.path, "http://127.0.0.1:8080/patch/", "ragnarok.exe"), Manifest{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "pointing the client at this machine: not a GRF file");
}

}  // namespace
}  // namespace patcher
