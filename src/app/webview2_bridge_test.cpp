// The page side of the Windows bridge runs in Node.js here: the function scripts are evaluated
// in a fresh script context standing in for a document, calls are made as the page makes them,
// and the host's answer scripts are run against it. A syntax slip in these scripts would
// otherwise only show on a Windows machine, as a launcher page whose buttons do nothing.
#include "app/webview2_bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/files_testutil.h"
#include "testutil/process_testutil.h"

namespace app::bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Three outcomes are told apart: a call that fits, a call that can only be rejected, and a message
// that is dropped. ParseCall checks doc and id before name and args, so a message without a name
// still gets an answer, while one without a doc gets none, however good the rest is.
TEST(Bridge, ParseCallTellsCallsFromNoise) {
  // The last three fields are compared only for answerable rows, and args only where no error is
  // expected, so an empty args in the other rows is never parsed.
  struct Case {
    const char* message;
    bool answerable;
    const char* name;
    const char* args;
    const char* error;
  };
  // The id rows show that it must be a JSON integer: the string "1" and the number 1.5 are both
  // dropped. The last row is cut off in the middle and fails in the JSON parser itself.
  const Case cases[] = {
      {R"({"doc":"d1","id":1,"name":"roState","args":[]})", true, "roState", "[]", ""},
      {R"({"doc":"d1","id":7,"name":"roSetLang","args":["ar",{"x":null}]})", true, "roSetLang",
       R"(["ar",{"x":null}])", ""},
      // Answerable, but not a call that fits: rejected with a reason.
      {R"({"doc":"d1","id":2,"args":[]})", true, "", "", "bad call: no function name"},
      {R"({"doc":"d1","id":3,"name":"roPlay","args":"x"})", true, "roPlay", "",
       "bad call to roPlay: arguments are not a list"},
      {R"({"doc":"d1","id":4,"name":"roPlay"})", true, "roPlay", "",
       "bad call to roPlay: arguments are not a list"},
      // Nothing to answer to: dropped.
      {R"({"id":1,"name":"roState","args":[]})", false, "", "", ""},
      {R"({"doc":"d1","id":"1","name":"roState","args":[]})", false, "", "", ""},
      {R"({"doc":"d1","id":1.5,"name":"roState","args":[]})", false, "", "", ""},
      {R"({"doc":5,"id":1,"name":"roState","args":[]})", false, "", "", ""},
      {R"(["roState"])", false, "", "", ""},
      {R"("roState")", false, "", "", ""},
      {R"({"doc":"d1","id":1,)", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // All rows share the same checks below; the trace adds the message that was being parsed to a
    // failure.
    SCOPED_TRACE(c.message);
    auto call = ParseCall(c.message);
    // An ASSERT, because the lines below read through the optional; a mismatch ends the test here,
    // and the rows after it do not run.
    ASSERT_EQ(call.has_value(), c.answerable);
    if (!call) continue;
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->error, c.error);
    // ParseCall leaves argsJSON empty when it sets an error, and parsing an empty text would
    // throw.
    if (call->error.empty()) {
      // Compared as parsed values, so spacing and key order in the dumped text do not matter.
      EXPECT_EQ(Json::parse(call->argsJSON), Json::parse(c.args));
    }
  }
}

TEST(Bridge, SettleScriptIsASCIIAndCarriesTheCallBack) {
  Call call;
  call.doc = "k3.abc";
  call.id = 12;
  // Arabic text, a line separator and a quote: none may break the script or its encoding.
  const std::string text = "\"\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xe2\x80\xa8 </script>\"";
  // The same text goes out once as a value and once as an error, since SettleScript puts it under
  // a different key in each case.
  for (bool ok : {true, false}) {
    std::string s = SettleScript(call, CallResult{ok, text});
    // The unsigned type matters: where plain char is signed, a byte such as 0xd9 would be negative
    // and pass as less than 0x80.
    for (unsigned char ch : s) ASSERT_LT(ch, 0x80) << s;
    const std::string head = "window.__zorvaBridge&&window.__zorvaBridge.settle(";
    // Finding the head at position 0 makes this a prefix test. It must hold before the next step,
    // which cuts by the head's length.
    ASSERT_EQ(s.rfind(head, 0), 0u) << s;
    // Dropping the head and the closing ");" (two characters) leaves the object that settle
    // receives.
    auto r = Json::parse(s.substr(head.size(), s.size() - head.size() - 2));
    EXPECT_EQ(r["doc"], "k3.abc");
    EXPECT_EQ(r["id"], 12);
    EXPECT_EQ(r["ok"], ok);
    EXPECT_EQ(r[ok ? "value" : "error"], text);
  }
}

// Both checks work on plain text: TrustedSource compares the start of the address with "file:" in
// any letter case, and ValidName looks at each byte of the name.
TEST(Bridge, OnlyFilePagesAndPlainNames) {
  EXPECT_TRUE(
      TrustedSource("file:///C:/Users/p/AppData/Local/Temp/tolvanex-webview2/ui/index.html"));
  EXPECT_TRUE(TrustedSource("FILE:///c:/x.html"));
  // The first address holds "file:" further in, which does not count. The empty one and "file" are
  // shorter than the scheme and are refused by the length check.
  for (const char* url : {"https://example.com/file:///", "about:blank", "data:text/html,x", "",
                          "file", "http://127.0.0.1/index.html"}) {
    EXPECT_FALSE(TrustedSource(url)) << url;
  }
  EXPECT_TRUE(ValidName("roCancelSignIn"));
  EXPECT_TRUE(ValidName("ro_2"));
  // The last name ends in a two-byte UTF-8 letter. ValidName goes byte by byte, and in the default
  // "C" locale neither byte is alphanumeric.
  for (const char* name : {"", "ro-x", "ro x", "a\"];alert(1);//", "r\xc3\xb6"}) {
    EXPECT_FALSE(ValidName(name)) << name;
  }
}

// The page's half, driven by Node: see kHarness.
constexpr char kHarness[] = R"JS(
const vm = require('vm');
const fs = require('fs');
const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const fail = (what) => { console.log('FAIL ' + what); process.exit(1); };
const check = (cond, what) => { if (!cond) fail(what); };

function page(protocol, withHost) {
  const posted = [];
  const g = { location: { protocol } };
  if (withHost) g.chrome = { webview: { postMessage(m) { posted.push(JSON.parse(JSON.stringify(m))); } } };
  g.window = g;
  const ctx = vm.createContext(g);
  for (const s of input.functions) vm.runInContext(s, ctx);
  return { g, posted, run: (s) => vm.runInContext(s, ctx) };
}

// Settles are made by the host for doc "@DOC@"; the page drew its own.
function answer(p, key, doc) {
  p.run(input.settles[key].replace('"@DOC@"', JSON.stringify(doc)));
}

const tick = () => new Promise((r) => setImmediate(r));
function watch(promise) {
  const s = { state: 'pending' };
  promise.then((v) => { s.state = 'resolved'; s.value = v; }, (e) => { s.state = 'rejected'; s.error = e; });
  return s;
}

(async () => {
  const p = page('file:', true);
  check(typeof p.g.roA === 'function' && typeof p.g.roB === 'function', 'functions defined');
  const a = watch(p.g.roA(1, 'x', { k: [true, null] }));
  const b = watch(p.g.roB());
  check(p.posted.length === 2, 'two messages posted');
  for (const m of p.posted) console.log('posted ' + JSON.stringify(m));
  const doc = p.posted[0].doc;
  check(typeof doc === 'string' && doc.length > 4 && p.posted[1].doc === doc, 'one doc per page');
  check(p.posted[0].id === 1 && p.posted[1].id === 2, 'ids count from 1');

  answer(p, 'ok1', doc);
  answer(p, 'fail2', doc);
  await tick();
  check(a.state === 'resolved' && JSON.stringify(a.value) === '{"a":[1,"\u0645"]}', 'ok1 resolves');
  check(b.state === 'rejected' && b.error.message === 'blocked', 'fail2 rejects with the text');

  // A second answer for a settled call changes nothing and throws nothing.
  answer(p, 'other1', doc);
  await tick();
  check(JSON.stringify(a.value) === '{"a":[1,"\u0645"]}', 'settled once');

  // An answer meant for an earlier document of this window is ignored.
  const c = watch(p.g.roA());
  answer(p, 'ok3', 'someone-else');
  await tick();
  check(c.state === 'pending', 'stale doc ignored');
  answer(p, 'ok3', doc);
  await tick();
  check(c.state === 'resolved' && c.value === 'three', 'ok3 resolves');

  // A result that is not JSON rejects instead of resolving with garbage.
  const d = watch(p.g.roB());
  answer(p, 'garbled4', doc);
  await tick();
  check(d.state === 'rejected', 'garbled result rejects');

  // The page cannot swap the table out.
  p.run('window.__zorvaBridge = {settle(){}}');
  const e = watch(p.g.roA());
  answer(p, 'ok5', doc);
  await tick();
  check(e.state === 'resolved', 'bridge kept');

  // Not the launcher's file page, or no host: no functions at all.
  const web = page('https:', true);
  check(web.g.roA === undefined && web.g.__zorvaBridge === undefined, 'no functions on the web');
  const bare = page('file:', false);
  check(bare.g.roA === undefined, 'no functions without a host');
  console.log('ok');
})().catch((e) => fail(String(e && e.stack || e)));
)JS";

// Returns the first entry named node along PATH, or an empty string, on which the test below skips
// itself.
std::string findNode() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "node";
    if (fs::exists(p)) return p.string();
  }
  return "";
}

// Covers both directions: function and answer scripts go to Node in input.json, and the messages
// the page posts come back through the log and are fed to ParseCall.
TEST(Bridge, PageSideRoundTripInNode) {
  std::string node = findNode();
  if (node.empty()) GTEST_SKIP() << "node not installed";
  testutil::TempDir dir("zorva-bridge");

  // The answers are written before the page has drawn its token, so they carry a placeholder. The
  // harness swaps the quoted placeholder for the real doc just before it runs each script.
  auto settle = [](int64_t id, bool ok, const std::string& text) {
    Call c;
    c.doc = "@DOC@";
    c.id = id;
    return SettleScript(c, CallResult{ok, text});
  };
  // The digit in each key is the id of the call it answers. The harness calls roA, roB, roA, roB,
  // roA on one page, which makes ids 1 to 5, so a call added in between shifts the later ones;
  // other1 reuses id 1 on purpose. The two function scripts become a JSON array, because the
  // library builds an object only from pairs that start with a string.
  Json input = {
      {"functions", {FunctionScript("roA"), FunctionScript("roB")}},
      {"settles",
       {{"ok1", settle(1, true, R"({"a":[1,"\u0645"]})")},
        {"fail2", settle(2, false, "blocked")},
        {"other1", settle(1, true, R"("late")")},
        {"ok3", settle(3, true, R"("three")")},
        {"garbled4", settle(4, true, "{not json")},
        {"ok5", settle(5, true, "5")}}},
  };
  testutil::WriteAll(dir / "input.json", input.dump());
  testutil::WriteAll(dir / "harness.js", kHarness);

  const std::string log = dir / "out.txt";
  const pid_t pid =
      testutil::StartProgram({{node, dir / "harness.js", dir / "input.json"}, {}, log, log});
  ASSERT_GT(pid, 0);
  testutil::Exit ended = testutil::WaitProgram(pid);
  std::string out = testutil::ReadAll(log);
  // The harness stops at its first failed check with exit code 1 and prints which one, so the log
  // is read beforehand and shown here.
  ASSERT_EQ(ended.code, 0) << out;

  // What the page posted is what the host's parser reads.
  std::vector<Call> calls;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is seven characters long, which is why the JSON text starts at offset 7 below.
    // Other lines, such as the final ok, are passed over.
    if (line.rfind("posted ", 0) != 0) continue;
    auto call = ParseCall(line.substr(7));
    ASSERT_TRUE(call) << line;
    calls.push_back(*call);
  }
  // Two, although the page makes five calls: the harness prints the posted messages right after
  // the first two.
  ASSERT_EQ(calls.size(), 2u) << out;
  EXPECT_EQ(calls[0].name, "roA");
  EXPECT_EQ(Json::parse(calls[0].argsJSON), Json::parse(R"([1,"x",{"k":[true,null]}])"));
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[1].name, "roB");
  // A call without arguments still sends a list, so the binding gets "[]" and not an empty text.
  EXPECT_EQ(calls[1].argsJSON, "[]");
  EXPECT_EQ(calls[0].doc, calls[1].doc);
  // The exit code alone would not prove that the checks ran to the end: Node also exits with 0
  // when it has no events left while an async function is still waiting.
  EXPECT_NE(out.find("\nok"), std::string::npos) << out;
}

}  // namespace
}  // namespace app::bridge
