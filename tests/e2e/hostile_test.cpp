// Whole-program tests of the launcher against careless or hostile servers (see e2e_testutil.h).
//
// Each table row is one run of the console launcher against a devserver that misbehaves on
// purpose (its switches do the misbehaving), or against files a hostile server publishes. The
// launcher's peak memory is measured from outside on every run and must stay under 64 MiB,
// whatever the server sends. New kinds of hostility join as rows of these tables, or as a new
// table with the same shape.
#include <functional>
#include <iostream>

#include <zlib.h>

#include "e2e_testutil.h"
#include "grf/grf_testutil.h"
#include "platform/crypto.h"

namespace {

using namespace e2e;

// The memory a run may take, whatever the server sends. Under AddressSanitizer the launcher's
// resident set is mostly the sanitizer's own shadow and quarantine, so the figure says nothing
// about the launcher there and is not held to the ceiling.
constexpr long kCeilingKiB = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

void expectWithinCeiling(const Exit& r) {
  if (kMeasured) {
    EXPECT_LT(r.peakKiB, kCeilingKiB);
  }
}

class Hostile : public Launcher {
 protected:
  // Another server on another port: another origin as far as credentials go. It holds no
  // signing key, as a stranger would not, and logs what credentials reach it.
  testing::AssertionResult serveOther(DevServer& other, const std::string& name) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    return other.Start(dir, site_, {"-log-credentials"});
  }

  // Writes a document of the sample's site, replacing what mkpatch published.
  void publishDocument(const std::string& name, const std::string& text) {
    WriteAll(site_ / name, text);
  }

  // The size of a published patch, as the manifest gives it.
  int64_t patchSize(int id) const {
    const nlohmann::json m = manifest();
    for (const auto& p : m["patches"]) {
      if (p["id"] == id) return p["size"].get<int64_t>();
    }
    return -1;
  }
};

// A text of n copies of unit between head and tail, separated by commas.
std::string repeated(const std::string& head, const std::string& unit, size_t n,
                     const std::string& tail) {
  std::string s;
  s.reserve(head.size() + n * (unit.size() + 1) + tail.size());
  s += head;
  for (size_t i = 0; i < n; i++) {
    if (i > 0) s += ',';
    s += unit;
  }
  return s + tail;
}

// Documents that would take unbounded memory: the run fails with a clear message, within the
// ceiling, before it changes anything.
TEST_F(Hostile, DocumentsAreHeldToTheirCaps) {
  struct Case {
    const char* name;
    std::vector<std::string> server;  // devserver switches
    std::function<void()> publish;    // documents the server publishes instead
    const char* wantError;            // the console's last line after "ERROR: "
  } cases[] = {
      {"a manifest that never ends",
       {"-endless", "manifest.json"},
       nullptr,
       "bad manifest: manifest.json is larger than 16.0 MB, more than the launcher reads"},
      {"a manifest that announces 100 GiB",
       {"-oversize", "manifest.json=102400m"},
       nullptr,
       "bad manifest: manifest.json is larger than 16.0 MB, more than the launcher reads"},
      {"25 MB of five million null patches",
       {},
       [this] {
         publishDocument("manifest.json", repeated(R"({"patches":[)", "null", 5000000, "]}"));
       },
       "bad manifest: manifest.json is larger than 16.0 MB, more than the launcher reads"},
      {"15 MB of three million null patches",
       {},
       [this] {
         publishDocument("manifest.json", repeated(R"({"patches":[)", "null", 3000000, "]}"));
       },
       "bad manifest: more than 12.0 MB to decode; the launcher reads no larger document"},
      {"15 MB of patches without fields",
       {},
       [this] {
         publishDocument("manifest.json", repeated(R"({"patches":[)", "{}", 5000000, "]}"));
       },
       "bad manifest: more than 12.0 MB to decode; the launcher reads no larger document"},
      {"a 15 MB note in one patch",
       {},
       [this] {
         publishDocument("manifest.json", R"({"patches":[{"id":1,"notes":")" +
                                              std::string(15 << 20, 'n') + R"("}]})");
       },
       "bad manifest: a text of more than 1.0 MB; the launcher reads no longer one"},
      {"a 15 MB game name",
       {},
       [this] {
         publishDocument("manifest.json",
                         R"({"game_exe":")" + std::string(15 << 20, 'g') + R"("})");
       },
       "bad manifest: a text of more than 1.0 MB; the launcher reads no longer one"},
      // Within the caps: a manifest as large as any server could mean, read and used.
      {"10 patches with 1 MB of notes each",
       {},
       [this] {
         std::string text = R"({"patches":[)";
         for (int id = 10; id < 20; id++) {
           text += fmt::format(R"({}{{"id":{},"file":"n{}.grf","size":10,"notes":"{}"}})",
                               id > 10 ? "," : "", id, id, std::string((1 << 20) - 100, 'n'));
         }
         publishDocument("manifest.json", text + "]}");
       },
       "download n10.grf: files/n10.grf: HTTP 404 Not Found"},
      {"15 patches with 1 MB of notes each",
       {},
       [this] {
         std::string text = R"({"patches":[)";
         for (int id = 10; id < 25; id++) {
           text += fmt::format(R"({}{{"id":{},"file":"n{}.grf","size":10,"notes":"{}"}})",
                               id > 10 ? "," : "", id, id, std::string((1 << 20) - 100, 'n'));
         }
         publishDocument("manifest.json", text + "]}");
       },
       "bad manifest: more than 12.0 MB to decode; the launcher reads no larger document"},
      {"15 MB of nesting in the full client's record",
       {},
       [this] {
         publishDocument("manifest.json", R"({"base":)" + std::string(7500000, '[') +
                                              std::string(7500000, ']') + "}");
       },
       "bad manifest: more than 12.0 MB to decode; the launcher reads no larger document"},
  };
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const std::string original = ReadAll(site_ / "manifest.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publishDocument("manifest.json", original);
    if (c.publish) c.publish();
    srv_.Stop();
    ASSERT_TRUE(serve(c.server));

    Exit r = launcherMeasured({"-console", "-nolaunch"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("\nERROR: ") + c.wantError + "\n")) << r.out;
    expectWithinCeiling(r);
    EXPECT_FALSE(fs::exists(client_ / "ZorvaRO-Launcher.state.json"));
    std::cerr << "e2e: " << c.name << ": peak " << r.peakKiB << " KiB\n";
  }
}

// Download bodies that run past the manifest's size, and a resume the server refuses.
TEST_F(Hostile, DownloadsStopAtTheirSize) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  const int64_t p2 = patchSize(2);
  const int64_t zip = manifest()["base"]["size"].get<int64_t>();
  ASSERT_GT(p2, 0);
  const std::string tooLong = fmt::format(
      "\nERROR: download p0002.grf: files/p0002.grf: got more than {} bytes; try again\n", p2);
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::function<void()> plant;  // files left in the client folder before the run
    int wantCode;
    std::string wantOut;  // a part of the output
  } cases[] = {
      {"a patch whose body never ends", {"-endless", "files/p0002.grf"}, nullptr, 1, tooLong},
      {"200 MB for a small patch", {"-oversize", "files/p0002.grf=200m"}, nullptr, 1, tooLong},
      // The server's full client is no longer the one the partial file began: the .part goes
      // and the whole file comes again.
      {"a resume refused with 416",
       {"-refuse-ranges"},
       [&] {
         WriteAll(client_ / "client.zip.part",
                  ReadAll(site_ / "files" / "client.zip").substr(0, zip / 2));
       },
       0,
       "\nAll 3 step(s) installed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client_);
    fs::create_directories(client_);
    if (c.plant) c.plant();
    srv_.Stop();
    ASSERT_TRUE(serve(c.server));

    Exit r = launcherMeasured({"-console", "-nolaunch"});
    EXPECT_EQ(r.code, c.wantCode) << r.out << r.err;
    EXPECT_THAT(r.out + "\n", HasSubstr(c.wantOut));
    expectWithinCeiling(r);
    EXPECT_THAT(leftovers(), IsEmpty()) << "no partial file stays behind";
    EXPECT_FALSE(fs::exists(client_ / "p0002.grf"));
    std::cerr << "e2e: " << c.name << ": peak " << r.peakKiB << " KiB\n";
  }
  EXPECT_THAT(srv_.Log(), HasSubstr("GET /patch/files/client.zip 416 "));
  EXPECT_EQ(ReadAll(client_ / "data" / "texture" / "loading.bmp"), GameData(300000, 1));
}

// The lowercase hex SHA-256 of data, as a manifest gives it.
std::string sha256Hex(const std::string& data) {
  std::string out;
  for (unsigned char b : platform::Sha256Sum(data)) out += fmt::format("{:02x}", b);
  return out;
}

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(i < 8 ? v >> (8 * i) : 0);  // n may pass 8
  return s;
}

// A version 0x200 patch of n records whose table deflates to almost nothing: about 160 KB for
// the 64 MiB table of 3.7 million records, which a reader that trusts the header holds whole,
// and a vector entry for each record beside it.
std::string tableBomb(uint32_t n) {
  const std::string record = std::string(1, '\0') + le(0, 12) + std::string(1, '\1') + le(0, 4);
  std::string table;
  table.reserve(record.size() * n);
  for (uint32_t i = 0; i < n; i++) table += record;
  uLongf packedLen = compressBound(table.size());
  std::string packed(packedLen, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLen,
            reinterpret_cast<const Bytef*>(table.data()), table.size(), Z_BEST_COMPRESSION);
  packed.resize(packedLen);
  std::string grf("Master of Magic\0", 16);
  grf += std::string(14, '\0') + le(0, 4) + le(0, 4) + le(n + 7, 4) + le(0x200, 4);
  return grf + le(packed.size(), 4) + le(table.size(), 4) + packed;
}

// A ZIP of n empty files whose central records all lead to one local header: about 53 bytes
// of central directory a file, which libzip holds with several hundred bytes of its own for
// each. 64-bit end records, since n may pass what the 16-bit counts hold.
std::string manyEntries(uint32_t n) {
  const std::string local = "PK\3\4" + le(20, 2) + le(0, 8) + le(0, 12) + le(1, 2) + le(0, 2) + "x";
  std::string dir;
  dir.reserve(size_t(n) * 53);
  for (uint32_t i = 0; i < n; i++) {
    dir += "PK\1\2" + le(20, 2) + le(20, 2) + le(0, 8) + le(0, 12) + le(7, 2) + le(0, 8) +
           le(0, 4) + le(0, 4) + fmt::format("{:07}", i);
  }
  const uint64_t at = local.size() + dir.size();
  return local + dir + "PK\6\6" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 8) + le(n, 8) +
         le(n, 8) + le(dir.size(), 8) + le(local.size(), 8) + "PK\6\7" + le(0, 4) + le(at, 8) +
         le(1, 4) + "PK\5\6" + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
         le(0xFFFFFFFF, 4) + le(0, 2);
}

// Archives whose tables would take memory far beyond their size when they are opened: refused
// from their header or end records, within the ceiling, before the table is read.
TEST_F(Hostile, ArchivesAreBoundedBeforeTheyAreRead) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  const std::string zip = ReadAll(site_ / "files" / "client.zip");
  const std::string original = ReadAll(site_ / "manifest.json");
  struct Case {
    const char* name;
    const char* file;  // under files/, replaced by the bytes below
    std::string bytes;
    const char* wantError;  // a part of the console's last line
  } cases[] = {
      // 160 KB of patch that took 276 MiB to open.
      {"a patch whose table inflates to 3.7 million records", "p0002.grf", tableBomb(3700000),
       "GRF table of 3700000 records, more than the 32768 the launcher reads"},
      // 8 MB of archive that took 95 MiB to unpack.
      {"a full client of 150,000 empty files", "client.zip", manyEntries(150000),
       "the archive lists 150000 entries, more than the 65536 the launcher unpacks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client_);
    publishDocument("manifest.json", original);
    WriteAll(site_ / "files" / c.file, c.bytes);
    nlohmann::json m = manifest();
    for (auto* rec : {&m["base"], &m["patches"][0], &m["patches"][1], &m["patches"][2]}) {
      if ((*rec)["file"] != c.file) continue;
      (*rec)["size"] = c.bytes.size();
      (*rec)["sha256"] = sha256Hex(c.bytes);
    }
    publishDocument("manifest.json", m.dump());

    Exit r = launcherMeasured({"-console", "-nolaunch"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.wantError)) << r.out;
    expectWithinCeiling(r);
    std::cerr << "e2e: " << c.name << ": peak " << r.peakKiB << " KiB\n";
  }
  WriteAll(site_ / "files" / "client.zip", zip);
}

// Redirects to another server: the token and the request signature stay behind.
TEST_F(Hostile, CredentialsDoNotFollowARedirectToAnotherServer) {
  if (std::string(ZORVA_E2E_CURL).empty()) GTEST_SKIP() << "the stand-in browser needs curl";
  ASSERT_NO_FATAL_FAILURE(publishSample());
  DevServer other;
  ASSERT_TRUE(serveOther(other, "other"));
  struct Case {
    const char* name;
    std::string path;                // what the patch server and web site send elsewhere
    std::vector<std::string> flags;  // the launcher's
    int wantCode;
    const char* wantOut;
    const char* wantHere;       // what the patch server and web site's log shows
    const char* wantElsewhere;  // what the other server's log shows
  } cases[] = {
      // The web site's ticket endpoint answers 307 to another port: the ticket request goes
      // there without the player's token, and is refused as unsigned-in.
      {"the ticket",
       "/launcher/api/ticket",
       {"-console"},
       1,
       "\nERROR: the launcher is not signed in\n",
       "POST /launcher/api/ticket 307 0 [Authorization]",
       "POST /launcher/api/ticket 401 "},
      // The patch server sends a download to a mirror: it is fetched there, unsigned.
      {"a download",
       "/patch/files/p0002.grf",
       {"-console", "-nolaunch"},
       0,
       "\nAll 3 step(s) installed.\n",
       "GET /patch/files/p0002.grf 307 0 [",
       "GET /patch/files/p0002.grf 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(client_);
    fs::remove_all(home_);
    fs::create_directories(home_);
    srv_.Stop();
    ASSERT_TRUE(
        serve({"-log-credentials", "-redirect", c.path + "=" + other.URL() + c.path.substr(1)}));
    size_t before = other.Log().size();

    Exit r = launcherMeasured(c.flags);
    EXPECT_EQ(r.code, c.wantCode) << r.out << r.err;
    EXPECT_THAT(r.out + "\n", HasSubstr(c.wantOut));
    expectWithinCeiling(r);
    EXPECT_THAT(srv_.Log(), HasSubstr(c.wantHere));
    std::string seen = other.Log().substr(before);
    EXPECT_THAT(seen, HasSubstr(c.wantElsewhere)) << seen;
    EXPECT_THAT(seen, HasSubstr("[no credentials]")) << seen;
    EXPECT_THAT(seen, Not(HasSubstr("Authorization"))) << seen;
    EXPECT_THAT(seen, Not(HasSubstr("X-Zorva"))) << seen;
  }
}

// A ZIP archive of stored entries under exactly the names given, "." steps and backslashes
// included, as a hostile server's own tool would write it.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, dir;
  for (const auto& [name, data] : entries) {
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    const std::string common = le(20, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                               le(data.size(), 4) + le(data.size(), 4) + le(name.size(), 2) +
                               le(0, 2);
    dir += "PK\1\2" + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
           le(out.size(), 4) + name;
    out += "PK\3\4" + common + name + data;
  }
  const size_t at = out.size();
  return out + dir + "PK\5\6" + le(0, 4) + le(entries.size(), 2) + le(entries.size(), 2) +
         le(dir.size(), 4) + le(at, 4) + le(0, 2);
}

// The files no server may reach, by any spelling of their names: a manifest's file name, a
// patch's entry or deletion, a full client's entry, each aimed at them through "." steps and
// backslashes. Every run leaves each of them byte for byte as it was and says why.
TEST_F(Hostile, KeptFilesSurviveEverySpellingOfTheirNames) {
  ASSERT_NO_FATAL_FAILURE(publishSample());
  ASSERT_TRUE(serve());
  Exit first = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::vector<std::string> keptNames = {"data.grf", "DATA.INI", "local.grf", "ragnarok.exe"};
  std::map<std::string, std::string> kept;
  for (const auto& name : keptNames) kept[name] = ReadAll(client_ / name);
  const nlohmann::json original = manifest();

  const std::string refusedDownload =
      "for a download, which would replace a file the game or the launcher needs";
  struct Case {
    const char* name;
    std::string file;                  // the patch's file name in the manifest
    grf::testing::Files entries;       // the patch's files
    std::vector<std::string> deletes;  // the patch's deletions
    int wantCode;
    std::string wantOut;  // a part of the output
  } cases[] = {
      {"a patch file over data.grf",
       "././data.grf",
       {{"x.txt", "x"}},
       {},
       1,
       "the manifest names the file \"data.grf\" " + refusedDownload +
           " (one of the game's archives)"},
      {"a patch file over DATA.INI",
       ".\\.\\DATA.INI",
       {{"x.txt", "x"}},
       {},
       1,
       "the manifest names the file \"DATA.INI\" " + refusedDownload},
      {"a patch file over local.grf",
       "./././local.grf",
       {{"x.txt", "x"}},
       {},
       1,
       "the manifest names the file \"local.grf\" " + refusedDownload},
      {"a patch file over the game",
       "./Ragnarok.EXE",
       {{"x.txt", "x"}},
       {},
       1,
       "the manifest names the file \"Ragnarok.EXE\" " + refusedDownload +
           " (the game's executable)"},
      {"a patch entry over DATA.INI",
       "p100.grf",
       {{"././DATA.INI", "[Data]\r\n1=p100.grf\r\n"}},
       {},
       0,
       "asks to replace DATA.INI, the game's list of archives, which the launcher keeps"},
      {"a patch entry over data.grf",
       "p100.grf",
       {{".\\.\\data.grf", "not the game"}},
       {},
       0,
       "asks to replace data.grf, one of the game's archives, which the launcher keeps"},
      {"a patch entry over local.grf",
       "p100.grf",
       {{"./././local.grf", "not an archive"}},
       {},
       0,
       "asks to replace local.grf, the archive the launcher merges patches into, which the "
       "launcher keeps"},
      {"a deletion of data.grf",
       "p100.grf",
       {{"x.txt", "x"}},
       {"././data.grf"},
       0,
       "asks to delete data.grf, one of the game's archives, which the launcher keeps: left as it "
       "is"},
      {"a deletion of DATA.INI",
       "p100.grf",
       {{"x.txt", "x"}},
       {".\\.\\DATA.INI"},
       0,
       "asks to delete DATA.INI, the game's list of archives"},
      {"a deletion of local.grf",
       "p100.grf",
       {{"x.txt", "x"}},
       {"././local.grf"},
       0,
       "asks to delete local.grf, the archive the launcher merges patches into"},
      // Without its executable the folder would count as one without a game at every start.
      {"a deletion of the game",
       "p100.grf",
       {{"x.txt", "x"}},
       {"./RAGNAROK.exe"},
       0,
       "asks to delete RAGNAROK.exe, the game's executable, which the launcher keeps: left as it "
       "is"},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id++;
    // Only the hostile patch is pending; the server has no file under the hostile name (a 404
    // once took data.grf with it).
    fs::path built = root_ / "hostile.grf";
    grf::testing::WriteGRF(built.string(), c.entries);
    const std::string bytes = ReadAll(built);
    if (c.wantCode == 0) WriteAll(site_ / "files" / c.file, bytes);
    nlohmann::json m = original;
    m["patches"].push_back({{"id", id},
                            {"name", fmt::format("Hostile {}", id)},
                            {"notes", ""},
                            {"file", c.file},
                            {"sha256", sha256Hex(bytes)},
                            {"size", bytes.size()},
                            {"files", c.entries.size()},
                            {"deletes", c.deletes},
                            {"created", "2026-12-18T10:00:00Z"}});
    publishDocument("manifest.json", m.dump());

    Exit r = launcher({"-console", "-nolaunch"});
    EXPECT_EQ(r.code, c.wantCode) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.wantOut)) << r.out;
    for (const auto& name : keptNames) {
      EXPECT_TRUE(fs::exists(client_ / name)) << name << " is gone";
      if (fs::exists(client_ / name)) {
        EXPECT_TRUE(ReadAll(client_ / name) == kept[name]) << name << " changed";
      }
    }
    EXPECT_THAT(leftovers(), IsEmpty());
  }

  // A full client whose entries spell the launcher's archive another way: the launcher makes
  // its own, and the patches merge into it.
  fs::remove_all(client_);
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"ragnarok.exe", kept["ragnarok.exe"]},
      {"data.grf", kept["data.grf"]},
      {"DATA.INI", "[Data]\r\n1=data.grf\r\n"},
      {"././local.grf", "not an archive"},
      {".\\ZorvaRO-Launcher.ini", "server=http://elsewhere/\r\n"}};
  const std::string zip = storedZip(entries);
  size_t unpacked = 0;
  for (const auto& e : entries) unpacked += e.second.size();
  WriteAll(site_ / "files" / "hostile.zip", zip);
  nlohmann::json m = original;
  m["base"]["file"] = "hostile.zip";
  m["base"]["sha256"] = sha256Hex(zip);
  m["base"]["size"] = zip.size();
  m["base"]["unpacked"] = unpacked;
  publishDocument("manifest.json", m.dump());
  Exit r = launcher({"-console", "-nolaunch"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(archive("local.grf").count("data\\event.txt"), 1u) << "patch 3 merged into it";
  EXPECT_FALSE(fs::exists(client_ / "ZorvaRO-Launcher.ini"));
  EXPECT_TRUE(ReadAll(client_ / "data.grf") == kept["data.grf"]);
}

}  // namespace
