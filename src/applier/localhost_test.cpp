/*
 * Exercises the local-server rewriting at three depths: the host test on plain strings, the
 * per-path rewrite on text in memory, and the whole run on archives in a temporary folder. The
 * first two are tables whose rows pair an input with its exact answer. The archive test runs twice
 * on the same folder, because the second run depends on what the first one wrote. Failures are
 * checked by the error that comes back from opening the archive.
 */
#include "applier/localhost.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "grf/grf_testutil.h"
#include "testutil/files_testutil.h"

namespace applier {
namespace {

using namespace grf::testing;
using namespace testutil;
using Archive = std::map<std::string, std::string>;

TEST(IsLocal, Table) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.5.6.7", true},
      {"0.0.0.0:80", true},
      {"LOCALHOST", true},
      {"localhost:8080", true},
      {"", true},
      {"  127.0.0.1  ", true},
      {"[::1]:8080", true},
      {"::1", true},
      {"[::1]", true},
      {"::", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"::ffff:0.0.0.0", true},
      {"192.168.1.10", false},
      {"192.168.1.10:8080", false},
      {"devbox", false},
      {"devbox:8080", false},
      {"localhost.example", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"[fe80::1]:80", false},
      {"127.0.0.01", false},
      {"::127.0.0.1", false},
      {"127.1", false},
  };
  // The host is printed because one line checks all rows.
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.host), c.local) << c.host;
}

TEST(Localizer, WhichEntriesAndHow) {
  // Two addresses, so a rewrite that stops at the first one fails. The second has tags in
  // differing case and a value over several lines, which the pattern's [^<]* crosses. The port
  // must stay.
  const std::string xml =
      "<clientinfo>\n<connection>\n<Address>203.0.113.7</Address>\n"
      "<port>6900</port></connection>\n<connection><address>\nold\nhost\n</ADDRESS>"
      "</connection></clientinfo>";
  const std::string lub =
      "local t = {\n  WebHost = \"www.example.com\",\n\twebhost = \"keep.me\"\n"
      "WebHost=\"\"\nurl = \"https://\"..host, ok = \"https://x\" }";
  struct Case {
    const char* path;
    // The last row's host holds \1, which RE2 would replace with the opening tag if its backslash
    // were not doubled first.
    std::string host;
    std::string in;
    const char* out;  // nullptr: no rewrite for this path
  } cases[] = {
      {"data/clientinfo.xml", "127.0.0.1", xml,
       "<clientinfo>\n<connection>\n<Address>127.0.0.1</Address>\n<port>6900</port></connection>\n"
       "<connection><address>127.0.0.1</ADDRESS></connection></clientinfo>"},
      {"Data/ClientInfo.XML", "::1", "<address>x</address>", "<address>::1</address>"},
      {"data/sclientinfo.xml", "0.0.0.0", "<address>x</address>", "<address>0.0.0.0</address>"},
      {"data/sub/clientinfo.xml", "127.0.0.1", xml, nullptr},
      {"System/clientinfo.xml", "127.0.0.1", xml, nullptr},
      {"clientinfo.xml", "127.0.0.1", xml, nullptr},
      {"System/ExternalSettings_kr.lub", "127.0.0.1", lub,
       "local t = {\n  WebHost = \"127.0.0.1:8888\",\n\twebhost = "
       "\"keep.me\"\nWebHost=\"127.0.0.1:8888\"\n"
       "url = \"http://\"..host, ok = \"https://x\" }"},
      {"externalsettings_.lub", "::1", "WebHost = \"a\"", "WebHost = \"[::1]:8888\""},
      {"System/externalsettings_kr.lua", "127.0.0.1", lub, nullptr},
      {"System/myexternalsettings_kr.lub", "127.0.0.1", lub, nullptr},
      // Bytes that are not UTF-8 (CP949 text) do not stop a match; the host goes in literally.
      {"data/clientinfo.xml", "a\\1b$1", "<address>\xc7\xd1\xb1\xb9</address>\xff",
       "<address>a\\1b$1</address>\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Rewrite r = localizer(c.path, c.host);
    if (c.out == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    // Calling an empty std::function throws, so a missing rewrite ends the test here.
    ASSERT_TRUE(r);
    std::string once = r(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(r(once), once);  // a second run changes nothing
  }
}

TEST(Localize, RewritesThePatchArchiveOnce) {
  struct Case {
    const char* host;
    const char* address;
    const char* webHost;
  } cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1:8888"}, {"::1", "::1", "[::1]:8888"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    // The text odata.grf in the executable is what makes ArchiveName pick odata.grf; without it
    // Localize would look for local.grf.
    WriteAll(dir / "ragnarok.exe", "MZ reads odata.grf");
    WriteGRF(dir / "odata.grf",
             {{"data\\clientinfo.xml", "<address>play.example.com</address>"},
              {"System\\externalsettings_kr.lub", "WebHost = \"www.example.com\"\n\"https://\""},
              {"data\\other.txt", "<address>untouched</address>"}});
    // The client's own archives are never read or changed.
    WriteGRF(dir / "data.grf", {{"data\\clientinfo.xml", "<address>play.example.com</address>"}});
    auto n = Localize(dir.path, "ragnarok.exe", c.host);
    ASSERT_TRUE(n) << n.error().Message();
    // Counts changed entries, not replacements: other.txt holds an address tag too, but its path
    // gets no rewrite.
    EXPECT_EQ(*n, 2);
    // The names keep their backslashes although Localize merges under "/" paths, so the merge must
    // replace these entries and not add others beside them.
    EXPECT_EQ(
        ReadGRF(dir / "odata.grf"),
        (Archive{{"data\\clientinfo.xml", std::string("<address>") + c.address + "</address>"},
                 {"System\\externalsettings_kr.lub",
                  std::string("WebHost = \"") + c.webHost + "\"\n\"http://\""},
                 {"data\\other.txt", "<address>untouched</address>"}}));
    EXPECT_EQ(ReadGRF(dir / "data.grf"),
              (Archive{{"data\\clientinfo.xml", "<address>play.example.com</address>"}}));

    // The second run finds nothing to change and leaves the file alone.
    // A second name for the archive tells afterwards whether the name still holds the same file.
    ASSERT_TRUE(platform::Link(dir / "odata.grf", dir / "odata.before"));
    // Covers what the same-file check cannot see: a rewrite in place keeps the file but moves its
    // time.
    const auto written = std::filesystem::last_write_time(dir / "odata.grf");
    n = Localize(dir.path, "ragnarok.exe", c.host);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 0);
    EXPECT_TRUE(std::filesystem::equivalent(dir / "odata.grf", dir / "odata.before"));
    EXPECT_EQ(std::filesystem::last_write_time(dir / "odata.grf"), written);
  }
}

TEST(Localize, Failures) {
  TempDir dir;
  // With no executable name the archive is local.grf, which does not exist yet, so opening it
  // fails.
  auto n = Localize(dir.path, "", "127.0.0.1");
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), platform::ErrNotExist));
  WriteAll(dir / "local.grf", std::string(64, 'x'));
  n = Localize(dir.path, "", "127.0.0.1");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "not a GRF file");
}

}  // namespace
}  // namespace applier
