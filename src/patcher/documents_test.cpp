/*
 * Tests the decoding, encoding and fetching of the patch server's documents. Tables of JSON texts
 * go through both the whole-tree decode and the streaming one, which must agree on the records or
 * on the error's message. The encoding test checks which keys a zero record keeps and that a full
 * one survives the trip through text. The request tests run the curl transport against a local
 * DocServer: handlers are registered, the server is started, then documents are fetched. Their
 * waits and timers are set well apart, so that a request cut off by the launcher can be told from
 * one the server ended.
 */
#include "patcher/documents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testutil/server_testutil.h"
#include "patcher/docdecode.h"
#include "patcher/download.h"
#include "patcher/internal.h"
#include "patcher/patcher.h"

namespace patcher {
namespace {

using namespace std::chrono_literals;

// Takes the parsed time without a check, so it is meant for literals known to be valid.
base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The text form of fullManifest(), so a change to one needs the same change to the other. It has
// no mirrors, launchers, expires or parallel, and the encoding test relies on their absence. The
// half second and the +03:00 offset in the patch's time are there to show that both survive
// decoding and encoding.
const char kFullManifest[] = R"({
  "version": 7,
  "game_exe": "ragnarok.exe",
  "base": {"file": "full.zip", "sha256": "AB12", "size": 1000, "unpacked": 3000, "files": 12,
           "created": "2024-05-01T10:00:00Z", "revision": 3, "through": 40},
  "patches": [
    {"id": 41, "name": "Summer", "notes": "n", "name_ar": "ص", "notes_ar": "م", "file": "p41.grf",
     "sha256": "cd", "size": 50, "files": 2, "deletes": ["data/a.txt", "b.dll"],
     "created": "2024-06-01T12:30:00.5+03:00"}
  ],
  "client_version": "2024-06",
  "launcher": {"file": "launcher/ZorvaRO-Launcher.exe", "version": "1.2.3", "sha256": "ef", "size": 99}
})";

Manifest fullManifest() {
  Manifest m;
  m.Version = 7;
  m.GameExe = base::RelPath::Parse("ragnarok.exe");
  // Filled by position, so a field inserted in the middle of Base, Patch or Launcher shifts the
  // values after it.
  m.Base = Base{base::RelPath::Parse("full.zip"), "AB12", 1000, 3000, 12, at("2024-05-01T10:00:00Z"), 3, 40};
  m.Patches.push_back(Patch{41,
                            "Summer",
                            "n",
                            "ص",
                            "م",
                            base::RelPath::Parse("p41.grf"),
                            "cd",
                            50,
                            2,
                            {*base::RelPath::Parse("data/a.txt"), *base::RelPath::Parse("b.dll")},
                            at("2024-06-01T12:30:00.5+03:00")});
  m.Client = "2024-06";
  m.Launcher = Launcher{"launcher/ZorvaRO-Launcher.exe", "1.2.3", "ef", 99};
  return m;
}

Patch patch(int id, const std::string& file = "") {
  Patch p;
  p.ID = id;
  // The default empty text parses to no name, which is also what decoding leaves when a patch has
  // no "file".
  p.File = base::RelPath::Parse(file);
  return p;
}

// Sets just the three numbers the cases vary; the other fields keep their zero values, as after
// decoding a record that lacks them.
Base fullClient(int64_t size, int64_t unpacked, int through) {
  Base b;
  b.Size = size;
  b.Unpacked = unpacked;
  b.Through = through;
  return b;
}

Config server(const std::string& url) {
  Config c;
  c.Server = url;
  return c;
}

// Both decodes give the same records, or fail with the same message.
template <class T>
void expectSame(const base::Result<T>& streamed, const base::Result<T>& whole) {
  // When one decode succeeds and the other fails, the message shown is that of the one that
  // failed. A fatal failure here leaves this helper but not the test that called it.
  ASSERT_EQ(streamed.has_value(), whole.has_value())
      << (whole ? streamed.error().Message() : whole.error().Message());
  if (whole) {
    EXPECT_EQ(*streamed, *whole);
  } else {
    EXPECT_EQ(streamed.error().Message(), whole.error().Message());
  }
}

// The reference decode: it parses the whole tree, then lets FromJSON read it, with no budget
// involved.
base::Result<Manifest> decodeManifest(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  Manifest m;
  TRY(base::DecodeValue(*j, m));
  return m;
}

TEST(Documents, ManifestDecoding) {
  // A case with a wanted error has no edit function, and a case without one must have it, since
  // the loop below calls it unchecked.
  struct Case {
    const char* name;
    std::string json;
    std::function<void(Manifest&)> edit;  // applied to the zero manifest to give the expected one
    const char* wantErr;                  // a part of the error, or nullptr for success
  } cases[] = {
      {"every key", kFullManifest, [](Manifest& m) { m = fullManifest(); }, nullptr},
      {"unknown keys are ignored",
       R"({"game_exe":"a.exe","extra":{"x":[1,2]},"patches":[{"id":1,"colour":"red"}]})",
       [](Manifest& m) {
         // Both the object under "extra" and the "colour" inside the patch must leave no trace in
         // the record.
         m.GameExe = base::RelPath::Parse("a.exe");
         m.Patches.push_back(patch(1));
       },
       nullptr},
      {"keys match without regard to case",
       R"({"GAME_EXE":"b.exe","Patches":[{"ID":2,"File":"x"}],"BASE":{"Through":4}})",
       [](Manifest& m) {
         // Keys inside nested records are matched the same way: "Through" within "BASE" sets 4.
         m.GameExe = base::RelPath::Parse("b.exe");
         m.Patches.push_back(patch(2, "x"));
         m.Base = fullClient(0, 0, 4);
       },
       nullptr},
      {"an exact key beats a case-insensitive one",
       R"({"GAME_EXE":"upper.exe","game_exe":"exact.exe"})",
       [](Manifest& m) { m.GameExe = base::RelPath::Parse("exact.exe"); }, nullptr},
      {"nulls leave zero values",
       R"({"version":null,"game_exe":null,"base":null,"patches":null,"launcher":null,"client_version":null})",
       [](Manifest&) {}, nullptr},
      {"missing keys leave zero values", "{}", [](Manifest&) {}, nullptr},
      {"null inside a record",
       R"({"patches":[{"id":3,"deletes":null,"created":null,"name":null}]})",
       [](Manifest& m) { m.Patches.push_back(patch(3)); }, nullptr},
      {"a null patch is a zero patch", R"({"patches":[null,{"id":4}]})",
       [](Manifest& m) {
         // The null keeps its place in the list, so two patches are expected, with the zero one
         // first.
         m.Patches.push_back(Patch{});
         m.Patches.push_back(patch(4));
       },
       nullptr},
      {"an empty base record is still offered", R"({"base":{}})",
       [](Manifest& m) { m.Base = Base{}; }, nullptr},
      {"64-bit sizes", R"({"base":{"size":6000000000,"unpacked":9000000000}})",
       [](Manifest& m) { m.Base = fullClient(6000000000, 9000000000, 0); }, nullptr},
      {"text for a number", R"({"version":"7"})", nullptr, "version"},
      {"a fraction for an integer", R"({"patches":[{"id":1,"size":1.5}]})", nullptr, "size"},
      {"a number for text", R"({"game_exe":5})", nullptr, "game_exe"},
      {"an object for a list", R"({"patches":{"id":1}})", nullptr, "patches"},
      {"a list for a record", R"({"base":[]})", nullptr, "base"},
      {"text in the deletes list", R"({"patches":[{"deletes":["a",1]}]})", nullptr, "deletes"},
      {"a bad time", R"({"patches":[{"id":1,"created":"yesterday"}]})", nullptr, "created"},
      {"a time without zone", R"({"base":{"created":"2024-05-01T10:00:00"}})", nullptr, "created"},
      {"a boolean for a number", R"({"launcher":{"size":true}})", nullptr, "size"},
      {"not an object", R"([1,2])", nullptr, "expected object"},
      {"mirrors, kept as written", R"({"mirrors":["https://m1.example/z/","ftp://odd"]})",
       [](Manifest& m) {
         // Decoding does not judge mirrors: the odd scheme and the trailing slash are both kept as
         // sent.
         m.Mirrors = {"https://m1.example/z/", "ftp://odd"};
       },
       nullptr},
      {"a mirror that is not text", R"({"mirrors":["https://m1.example/",7]})", nullptr, "mirrors"},
      {"launcher builds by platform",
       R"({"launchers":{"linux-x64":{"file":"files/l","version":"2","sha256":"ab","size":9},"windows-x64":null}})",
       [](Manifest& m) {
         // A null build still makes an entry under its platform, with a zero Launcher whose empty
         // File offers no update.
         m.Launchers = {{"linux-x64", Launcher{"files/l", "2", "ab", 9}}, {"windows-x64", {}}};
       },
       nullptr},
      {"a list for the launcher builds", R"({"launchers":[]})", nullptr, "launchers"},
      {"text for a launcher build", R"({"launchers":{"linux-x64":"x"}})", nullptr, "linux-x64"},
      // Ranged downloads: an empty object asks for them with the defaults; every field is held
      // within the launcher's bounds; null is no key at all.
      {"parallel, empty", R"({"parallel":{}})", [](Manifest& m) { m.Parallel = Parallel{}; },
       nullptr},
      {"parallel, within bounds",
       R"({"parallel":{"connections":3,"range_size":2097152,"min_size":4194304}})",
       [](Manifest& m) {
         // 2097152 is 2 MiB and 4194304 is 4 MiB, both inside the bounds, so they pass through
         // unchanged.
         m.Parallel = Parallel{3, 2 << 20, 4 << 20};
       },
       nullptr},
      {"parallel, clamped high", R"({"parallel":{"connections":99,"range_size":1099511627776}})",
       [](Manifest& m) {
         // 99 connections fall to 8 and a range of 1 TiB to 64 MiB; the missing min_size keeps its
         // default of 32 MiB.
         m.Parallel = Parallel{8, 64 << 20, 32 << 20};
       },
       nullptr},
      {"parallel, clamped low", R"({"parallel":{"connections":-2,"range_size":0,"min_size":1}})",
       [](Manifest& m) {
         // All three land on their lowest values: -2 becomes 1 connection, and 0 and 1 byte each
         // become 1 MiB.
         m.Parallel = Parallel{1, 1 << 20, 1 << 20};
       },
       nullptr},
      {"parallel null", R"({"parallel":null})", [](Manifest&) {}, nullptr},
      {"parallel as a number", R"({"parallel":4})", nullptr, "parallel"},
      {"parallel connections as text", R"({"parallel":{"connections":"4"}})", nullptr,
       "connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeManifest(c.json);
    // The launcher decodes the fetched text as it parses it, and must come to the same.
    ASSERT_NO_FATAL_FAILURE(expectSame(DecodeManifest(c.json, 1 << 20), got));
    // The comparison above has already run, so texts that must fail are also held to one message
    // from both decodes. This check then ties that message to the key at fault.
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.wantErr), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Starting from the zero manifest means that a field the case does not mention must still be
    // zero in the result.
    Manifest want;
    c.edit(want);
    EXPECT_EQ(*got, want);
  }
}

// Documents where parsing as it goes could part from decoding the whole tree: which of several
// spellings of a key is read, a repeated key, a failure in a value that is never read, a syntax
// error after a bad record. Each decodes to the same result or fails with the same message.
TEST(Documents, DecodingWhileParsingMatchesTheWholeTree) {
  // No expected records are listed, as the whole-tree decode is the reference. In the text with
  // "trailing" after a bad record, for example, the whole parse fails on its syntax before any
  // record is read, so the streaming decode must report the syntax error and not the bad id it met
  // first.
  const char* manifests[] = {
      R"({"PATCHES":[{"id":1}],"Patches":[{"id":2}]})",
      R"({"Patches":[{"id":2}],"patches":[{"id":3}],"PATCHES":5})",
      R"({"patches":[{"id":1}],"patches":[{"id":2},{"id":3}]})",
      R"({"patches":"none","Patches":[{"id":2}]})",
      R"({"Patches":"none","patches":null})",
      R"({"patches":[{"id":"one"},{"id":2}]})",
      R"({"patches":[{"id":"one"}],"version":"seven"})",
      R"({"version":"seven","patches":[{"id":"one"}]})",
      R"({"patches":[{"id":"one"}],"base":[]})",
      R"({"patches":[{"id":"one"}],"client_version":1})",
      R"({"patches":[{"id":"one"}]} trailing)",
      R"({"patches":[7,{"id":2}]})",
      R"({"patches":[[1],{"id":2}]})",
      R"({"patches":[{"id":1,"deletes":[["deep",[{}]]]}]})",
      R"({"extra":{"patches":[{"id":"one"}]},"BASE":{"file":"b.zip"},"base":null})",
      R"({"launcher":{"file":"a"},"LAUNCHER":{"file":"b"}})",
      R"({"game_exe":"a.exe")",
      "null",
      "",
      "[]",
      "7",
      R"("text")",
  };
  for (const char* text : manifests) {
    SCOPED_TRACE(text);
    auto whole = [&]() -> base::Result<Manifest> {
      base::Json j = TRY(base::ParseJSON(text));
      if (j.is_null()) return Manifest{};  // the whole document null is the zero record
      return decodeManifest(text);
    }();
    expectSame(DecodeManifest(text, 1 << 20), whole);
  }

  // The news is a list of records at the top; the status an object read whole.
  auto wholeNews = [](const char* text) -> base::Result<std::vector<News>> {
    // Spells out the rules for a list at the top: null gives an empty list, another kind of value
    // fails by its type name, and the first bad element ends the decode.
    base::Json j = TRY(base::ParseJSON(text));
    std::vector<News> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return base::Failf("expected array, got {}", base::JSONTypeName(j));
    for (size_t i = 0; i < j.size(); i++) {
      News n;  // a null element is the zero record
      if (auto st = j[i].is_null() ? base::Status{} : base::DecodeValue(j[i], n); !st) {
        // The element's index is put in front: with {"date":"soon"} second in the list the error
        // carries [1], and the bad id in the third element is never reached.
        return base::Fail(base::Wrap(st.error(), fmt::format("[{}]", i)));
      }
      out.push_back(n);
    }
    return out;
  };
  // The texts include a second array after the first, which makes the whole text invalid although
  // a full list has been read by then.
  for (const char* text :
       {R"([{"id":1,"title":"a"},null,{"ID":2}])", "null", "[]", R"({"id":1})",
        R"([{"id":1},{"date":"soon"},{"id":"x"}])", R"([{"id":1}] [])", "[1]", "3.5"}) {
    SCOPED_TRACE(text);
    auto whole = wholeNews(text);
    expectSame(DecodeNews(text, 1 << 20), whole);
  }
  // Unread keys, a null document, wrong types, a list at the top and a text that ends too early.
  for (const char* text : {R"({"online":true,"Players":3,"down":["a"],"x":[[[]]]})", "null",
                           R"({"online":"yes"})", R"({"down":[1]})", "[]", "{"}) {
    SCOPED_TRACE(text);
    auto whole = [&]() -> base::Result<Status> {
      base::Json j = TRY(base::ParseJSON(text));
      Status st;
      if (j.is_null()) return st;
      TRY(base::DecodeValue(j, st));
      return st;
    }();
    expectSame(DecodeStatus(text, 1 << 20), whole);
  }
}

// Shapes that cost far more to hold decoded than their text: decoding stops once a budget is
// spent, while the same text within a larger budget decodes, and values under keys the
// launcher does not read cost nothing whatever their size.
TEST(Documents, DecodingStopsAtItsBudget) {
  // Joins n copies of unit with commas between head and tail: "[", "null", 3 and "]" give
  // [null,null,null].
  auto repeat = [](const std::string& head, const std::string& unit, size_t n,
                   const std::string& tail) {
    std::string s = head;
    for (size_t i = 0; i < n; i++) s += (i ? "," : "") + unit;
    return s + tail;
  };
  constexpr size_t kBudget = 1 << 20;
  // Each text is cheap to send and dear to hold. The first takes five bytes for a null and its
  // comma, yet becomes 20000 Patch records, and 53 bytes for each would already pass 1 MiB.
  struct {
    const char* name;
    std::string text;
  } tooLarge[] = {
      {"a long list of null patches", repeat(R"({"patches":[)", "null", 20000, "]}")},
      {"a long list of empty patches", repeat(R"({"patches":[)", "{}", 20000, "]}")},
      {"one patch deleting a long list of empty names",
       repeat(R"({"patches":[{"id":1,"deletes":[)", R"("")", 40000, "]}]}")},
      {"deep nesting in the full client record",
       R"({"base":)" + std::string(20000, '[') + std::string(20000, ']') + "}"},
      {"many keys in the launcher record",
       [&] {
         std::string s = R"({"launcher":{)";
         // Keys the launcher does not know still count when they stand inside a record it reads.
         // The 20000 of them come to about 209,000 bytes of text, below the quarter of the budget
         // asserted in the loop.
         for (int i = 0; i < 20000; i++) s += fmt::format(R"({}"k{}":0)", i ? "," : "", i);
         return s + "}}";
       }()},
  };
  for (const auto& c : tooLarge) {
    SCOPED_TRACE(c.name);
    // Guards the premise of the test: with so short a text, a refusal has to come from what
    // decoding builds.
    ASSERT_LT(c.text.size(), kBudget / 4) << "the text alone is well within the budget";
    auto m = DecodeManifest(c.text, kBudget);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrDocumentTooLarge)) << m.error().Message();
    EXPECT_EQ(m.error().Message(),
              "more than 1.0 MB to decode; the launcher reads no larger document");
    // Success is not demanded, since some of these texts are bad for another reason: the nested
    // one puts a list where a record belongs. What must be gone is the refusal for size.
    auto larger = DecodeManifest(c.text, 64 * kBudget);
    EXPECT_TRUE(larger || !base::Is(larger.error(), ErrDocumentTooLarge))
        << "a larger budget gets past it: " << larger.error().Message();
  }
  EXPECT_FALSE(DecodeNews(repeat("[", "null", 20000, "]"), kBudget));

  // One text longer than 1 MiB, read or not, in a key, or with escaped quotes all along it.
  std::string quoted;
  // A round adds 1002 characters as written and 1001 once the escape is resolved, so 1100 rounds
  // pass 1048576 whichever way the length is counted.
  for (int i = 0; i < 1100; i++) quoted += std::string(1000, 'q') + "\\\"";
  for (std::string text :
       {R"({"patches":[{"notes":")" + std::string((1 << 20) + 1, 'n') + R"("}]})",
        R"({"extra":")" + quoted + R"(","patches":[]})",
        R"({")" + std::string((1 << 20) + 1, 'k') + R"(":1})"}) {
    // With 64 MiB to spend, the limit on a single text is what refuses these, and the message
    // checked below is that limit's own.
    auto m = DecodeManifest(text, 64 * kBudget);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "a text of more than 1.0 MB; the launcher reads no longer one");
    EXPECT_TRUE(base::Is(m.error(), ErrDocumentTooLarge));
  }
  // Exactly 1 MiB is still accepted: the limit refuses the first byte beyond it.
  auto mostly = DecodeManifest(R"({"patches":[{"notes":")" + std::string(1 << 20, 'n') + R"("}]})",
                               64 * kBudget);
  ASSERT_TRUE(mostly) << mostly.error().Message();
  EXPECT_EQ(mostly->Patches.at(0).Notes.size(), size_t{1} << 20);
  EXPECT_FALSE(DecodeStatus(repeat(R"({"down":[)", R"("")", 40000, "]}"), kBudget));

  // The value under "extra" is about 1,000,000 bytes of small nested lists and objects, whose tree
  // would take far more than the budget. It is stepped over, and the patch after it still decodes,
  // which shows that skipping ends at the right bracket.
  auto unread = DecodeManifest(
      R"({"extra":)" + repeat("[", "[[{}],{}]", 100000, "]") + R"(,"patches":[{"id":9}]})",
      kBudget);
  ASSERT_TRUE(unread) << unread.error().Message();
  EXPECT_EQ(unread->Patches, std::vector<Patch>{patch(9)});
}

TEST(Documents, EncodingOmitsEmptyKeysAndRoundTrips) {
  // Zero records: only the "omitted when empty" keys disappear.
  auto keys = [](const base::Json& j) {
    // Sorted here so that the comparisons do not depend on the order in which the object is
    // walked.
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    std::sort(k.begin(), k.end());
    return k;
  };
  using K = std::vector<std::string>;
  // The patches stay as an empty list and the missing game_exe as "", while the other keys of a
  // zero manifest are left out.
  EXPECT_EQ(keys(ToJSON(Manifest{})), (K{"game_exe", "patches", "version"}));
  EXPECT_EQ(keys(ToJSON(Base{})), (K{"created", "file", "files", "sha256", "size", "unpacked"}));
  EXPECT_EQ(keys(ToJSON(Patch{})),
            (K{"created", "deletes", "file", "files", "id", "name", "notes", "sha256", "size"}));
  EXPECT_EQ(keys(ToJSON(Launcher{})), (K{"file", "sha256", "size", "version"}));
  EXPECT_EQ(keys(ToJSON(News{})), (K{"body", "date", "id", "title"}));
  EXPECT_EQ(keys(ToJSON(Status{})), (K{"name", "online", "players"}));

  // Full records keep every key and decode back to themselves.
  Manifest m = fullManifest();
  base::Json j = ToJSON(m);
  EXPECT_EQ(keys(j), (K{"base", "client_version", "game_exe", "launcher", "patches", "version"}));
  // The time is written with the offset and fraction it was sent with, not converted to UTC.
  EXPECT_EQ(j["patches"][0]["created"], "2024-06-01T12:30:00.5+03:00");
  EXPECT_EQ(j["base"]["created"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(j["base"]["through"], 40);
  // Goes through dump and a fresh parse, so the round trip covers the text form and not just the
  // tree.
  auto back = decodeManifest(j.dump());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);

  // Comparing the whole text also pins the alphabetical order in which base::Json writes its keys.
  Status s{true, "partial", {"map-server"}, 12, "Zorva"};
  EXPECT_EQ(
      ToJSON(s).dump(),
      R"({"down":["map-server"],"name":"Zorva","online":true,"players":12,"state":"partial"})");
  // With both Arabic texts set their keys appear; the zero News above lacks them.
  News n{1, "T", "B", "ت", "ب", at("2024-01-02T03:04:05Z")};
  EXPECT_EQ(keys(ToJSON(n)), (K{"body", "body_ar", "date", "id", "title", "title_ar"}));
  EXPECT_EQ(ToJSON(std::vector<News>{}).dump(), "[]");
}

// A patch server on 127.0.0.1 whose answers the test sets per path.
struct DocServer {
  // Declared before the client because the constructor needs the server's URL to build it. A test
  // registers its handlers on s.srv, calls Start and then fetches.
  testutil::TestServer s;
  std::atomic<bool> quit{false};
  Client client;

  DocServer() : client(server(s.URL("/")), http::NewCurlTransport(), nullptr) {}
  // Set before the members are destroyed, so a handler still waiting gives up and does not hold
  // the end of the test for its full delay.
  ~DocServer() { quit = true; }

  // Waits in steps of 5 ms and looks at quit between them, so even a wait of 10 s ends within a
  // few milliseconds of the flag being set.
  void sleepUnlessQuit(std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d;
         !quit && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST(Documents, RequestsAgainstAServer) {
  DocServer d;
  d.s.srv.Get("/manifest.json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(kFullManifest, "application/json");
  });
  d.s.srv.Get("/news.json", [](const httplib::Request&, httplib::Response& r) {
    // The second item has upper-case keys and no date, to show that the news follows the same key
    // rules and that a missing date becomes the zero time.
    r.set_content(R"([{"id":1,"title":"Hi","date":"2024-01-02T03:04:05Z"},{"ID":2,"TITLE":"Two"}])",
                  "application/json");
  });
  d.s.srv.Get("/status.json", [](const httplib::Request&, httplib::Response& r) {
    // The null state must arrive as empty text, the value that means the state is to be derived
    // from online.
    r.set_content(R"({"online":true,"players":5,"name":"Zorva","state":null})", "application/json");
  });
  d.s.Start();

  auto m = FetchManifest(d.client, base::Context());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, fullManifest());

  auto news = FetchNews(d.client, base::Context());
  ASSERT_TRUE(news) << news.error().Message();
  EXPECT_EQ(*news, (std::vector<News>{{1, "Hi", "", "", "", at("2024-01-02T03:04:05Z")},
                                      {2, "Two", "", "", "", {}}}));

  auto st = FetchStatus(d.client, base::Context());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (Status{true, "", {}, 5, "Zorva"}));
}

TEST(Documents, ErrorsNameThePathAndTheStatusLine) {
  DocServer d;
  int code = 200;
  std::string body;
  // Reads code and body by reference at the time of the request. The test changes them between
  // fetches, when no request is running.
  auto handler = [&](const httplib::Request&, httplib::Response& r) {
    r.status = code;
    // Without a body no content type is set either, as suits a 204 or a 304.
    if (!body.empty()) r.set_content(body, "application/json");
  };
  d.s.srv.Get("/manifest.json", handler);
  d.s.srv.Get("/news.json", handler);
  d.s.srv.Get("/status.json", handler);
  d.s.Start();

  // The same answer is worded three ways: the manifest's error gets a prefix chosen by the kind of
  // failure, while the news and the status pass theirs on as it is. The cases with "{}" show that
  // a body of valid JSON does not help when the status is not 200.
  struct {
    int code;
    std::string body;
    const char* manifest;
    const char* news;
    const char* status;
  } cases[] = {
      {204, "", "cannot reach the patch server: manifest.json: HTTP 204 No Content",
       "news.json: HTTP 204 No Content", "status.json: HTTP 204 No Content"},
      {206, "{}", "cannot reach the patch server: manifest.json: HTTP 206 Partial Content",
       "news.json: HTTP 206 Partial Content", "status.json: HTTP 206 Partial Content"},
      {304, "", "cannot reach the patch server: manifest.json: HTTP 304 Not Modified",
       "news.json: HTTP 304 Not Modified", "status.json: HTTP 304 Not Modified"},
      {404, "", "cannot reach the patch server: manifest.json: HTTP 404 Not Found",
       "news.json: HTTP 404 Not Found", "status.json: HTTP 404 Not Found"},
      {500, "{}", "the patch server failed: manifest.json: HTTP 500 Internal Server Error",
       "news.json: HTTP 500 Internal Server Error", "status.json: HTTP 500 Internal Server Error"},
      // A busy server is no fault to look into: the player only needs to come back later.
      {503, "{}",
       "cannot reach the patch server: the patch server is busy (HTTP 503 Service Unavailable); "
       "try again later",
       "the patch server is busy (HTTP 503 Service Unavailable); try again later",
       "the patch server is busy (HTTP 503 Service Unavailable); try again later"},
  };
  for (const auto& c : cases) {
    code = c.code;
    body = c.body;
    auto m = FetchManifest(d.client, base::Context());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.manifest);
    auto n = FetchNews(d.client, base::Context());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), c.news);
    auto s = FetchStatus(d.client, base::Context());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.status);
  }

  // Decoding errors: the manifest's carries its prefix, the others come unchanged.
  code = 200;
  // The answer is a 200 again, so the failures from here on come from decoding and not from the
  // status line.
  body = R"({"patches":[{"id":1,"created":"not a time"}]})";
  auto m = FetchManifest(d.client, base::Context());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("bad manifest: ")) << m.error().Message();
  body = R"({"online":"yes"})";
  auto s = FetchStatus(d.client, base::Context());
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Message().starts_with("bad")) << s.error().Message();
  EXPECT_NE(s.error().Message().find("online"), std::string::npos) << s.error().Message();
  body = "not json";
  auto n = FetchNews(d.client, base::Context());
  ASSERT_FALSE(n);
  body = R"({"id":1})";  // news is a list
  EXPECT_FALSE(FetchNews(d.client, base::Context()));
}

TEST(Documents, UnreachableServer) {
  // No server is started: the test counts on nothing listening on this loopback port, so the
  // connection itself fails.
  Client c(server("http://127.0.0.1:1/"), http::NewCurlTransport(), nullptr);
  auto m = FetchManifest(c, base::Context());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("cannot reach the patch server: "))
      << m.error().Message();
}

// The timers of get: a limit over the whole request, and a stall timer that every piece of body
// restarts. Both are shortened here; the product uses 30/15/10 s and 90 s.
TEST(Documents, GetLimitAndStallTimer) {
  DocServer d;
  // A body of 12 bytes, one every 60 ms, with no announced length.
  d.s.srv.Get("/drip", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The body takes about 720 ms in all with gaps of 60 ms. A stall timer of 300 ms therefore
      // outlasts each gap though not the whole, while a limit of 250 ms cuts the body short.
      for (int i = 0; i < 12 && !d.quit; i++) {
        if (!sink.write("x", 1)) return false;
        d.sleepUnlessQuit(60ms);
      }
      sink.done();
      return true;
    });
  });
  // Headers at once, then silence.
  d.s.srv.Get("/silent", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // Far longer than the timers under test, so an end within a few seconds must be the
      // launcher's doing.
      d.sleepUnlessQuit(10s);
      sink.done();
      return true;
    });
  });
  // A document sent without an announced length, read to its end.
  d.s.srv.Get("/unsized", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // Large enough to show that the body is read to its end and not just to its first piece.
      std::string big(200000, 'y');
      sink.write(big.data(), big.size());
      sink.done();
      return true;
    });
  });
  d.s.Start();

  // A limit of 0 ms switches the limit off. Where both timers run, the stall timer is 5000 ms
  // against a limit of 250 ms, so it is plain which one should end the request.
  struct {
    const char* name;
    const char* path;
    std::chrono::milliseconds stall, limit;
    bool wantOK;
    size_t wantLen;
  } cases[] = {
      {"a slow but steady body outlasts the stall timer", "/drip", 300ms, 0ms, true, 12},
      {"the stall timer ends a silent body", "/silent", 300ms, 0ms, false, 0},
      {"the limit ends a steady body", "/drip", 5000ms, 250ms, false, 0},
      {"the limit ends a silent body before a longer stall timer", "/silent", 5000ms, 250ms, false,
       0},
      {"an unannounced length is read to the end", "/unsized", 300ms, 0ms, true, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = server(d.s.URL("/"));
    cfg.Stall = c.stall;
    // Built for each case because fetchDocument takes the stall time from its client's Config; the
    // one in DocServer keeps the default.
    Client client(cfg, http::NewCurlTransport(), nullptr);
    auto start = std::chrono::steady_clock::now();
    // The table has the path as the server registers it, so the leading slash is dropped for the
    // request. The final 0 lifts the size cap and leaves the timers as the only bounds.
    auto got = detail::fetchDocument(client, base::Context(), std::string(c.path).substr(1), c.limit, 0);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.wantOK) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.wantLen);
      continue;
    }
    ASSERT_FALSE(got);
    // Both timers end in the same error, so its identity does not tell them apart. The time does:
    // the timer not under test is either off or set to 5000 ms, which is past the 4 s allowed
    // below.
    EXPECT_TRUE(base::Is(got.error(), base::ErrDeadline)) << got.error().Message();
    EXPECT_LT(took, 4s);  // cut off by the shortened timer, not by the server ending
  }
}

TEST(Documents, AtMostTheCapIsRead) {
  DocServer d;
  // Counts what the server managed to send. It is atomic because the handler adds to it on a
  // server thread while the test reads it on its own.
  std::atomic<size_t> endlessSent{0};
  d.s.srv.Get("/endless", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::string piece(8192, ' ');
      // Ends when the launcher hangs up and the write fails, when the test is over, or at 1 GiB,
      // so a launcher that kept reading would fail the test and not run for ever.
      while (!d.quit && endlessSent < (size_t{1} << 30) && sink.write(piece.data(), piece.size()))
        endlessSent += piece.size();
      return false;
    });
  });
  // Announces a terabyte; the launcher must not wait for it, nor reserve it.
  d.s.srv.Get("/huge", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content_provider(size_t{1} << 40, "application/json",
                           [&](size_t, size_t, httplib::DataSink& sink) {
                             // The first byte comes after 10 s, so a refusal within the 5 s
                             // allowed below can rest on the announced length alone.
                             d.sleepUnlessQuit(10s);
                             return sink.write("[", 1);
                           });
  });
  d.s.srv.Get("/exact", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(100000, ' '), "application/json");
  });
  std::string tooBig(16 << 20, ' ');
  tooBig.back() = '1';  // valid JSON one byte past the cap
  tooBig += ' ';
  d.s.srv.Get("/manifest.json", [&](const httplib::Request&, httplib::Response& r) {
    // Sent in chunks without a length, so it is the count of bytes read, and not the announced
    // size, that has to catch the one byte too many.
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write(tooBig.data(), tooBig.size());
      sink.done();
      return true;
    });
  });
  d.s.Start();

  // The message gives the cap and not the document's size: 100000 / 1024 is 97.7, shown as 98 KB.
  auto endless = detail::fetchDocument(d.client, base::Context(), "endless", 0ms, 100000);
  ASSERT_FALSE(endless);
  EXPECT_TRUE(base::Is(endless.error(), ErrDocumentTooLarge));
  EXPECT_EQ(endless.error().Message(),
            "endless is larger than 98 KB, more than the launcher reads");
  // The allowance is far above the cap because the server can fill the buffers between the two
  // sides before it notices that the launcher has stopped.
  EXPECT_LT(endlessSent.load(), size_t{64} << 20) << "the launcher stopped reading";

  auto start = std::chrono::steady_clock::now();
  auto huge = detail::fetchDocument(d.client, base::Context(), "huge", 0ms, 100000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "huge is larger than 98 KB, more than the launcher reads");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused on the announced length";

  // As long as the cap to the byte, which is still accepted.
  auto exact = detail::fetchDocument(d.client, base::Context(), "exact", 0ms, 100000);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 100000u);

  // The manifest's cap, and the words the player reads.
  auto m = FetchManifest(d.client, base::Context());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "bad manifest: manifest.json is larger than 16.0 MB, more than the launcher reads");
}

TEST(Documents, CallerCancelEndsTheRequest) {
  DocServer d;
  d.s.srv.Get("/manifest.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // Holds the answer back for 10 s. If the cancel were ignored, the body would end empty and
      // the error would begin with "bad manifest" instead.
      d.sleepUnlessQuit(10s);
      sink.done();
      return true;
    });
  });
  d.s.Start();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels from a second thread while the fetch below blocks this one; the 150 ms give the
  // request time to get under way.
  std::thread t([&] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto m = FetchManifest(d.client, ctx);
  t.join();
  ASSERT_FALSE(m);
  // The cancel is still recognisable beneath the prefix that FetchManifest adds.
  EXPECT_TRUE(base::Is(m.error(), base::ErrCanceled)) << m.error().Message();
  EXPECT_TRUE(m.error().Message().starts_with("cannot reach the patch server: "))
      << m.error().Message();

  // The document's own limit (shortened here) ends it without the caller's help.
  Config cfg = server(d.s.URL("/"));
  // A positive value replaces the manifest's 30 s. Nobody cancels this time, so the error must be
  // the deadline's and not a cancel's.
  cfg.DocumentLimit = 200ms;
  Client shortened(cfg, http::NewCurlTransport(), nullptr);
  auto late = FetchManifest(shortened, base::Context());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadline)) << late.error().Message();
  EXPECT_TRUE(late.error().Message().starts_with("cannot reach the patch server: "))
      << late.error().Message();
}

}  // namespace
}  // namespace patcher
