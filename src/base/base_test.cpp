/*
 * Checks the base helpers as their callers see them: error wrapping and TRY, string quoting and
 * number parsing, RFC 3339 times, JSON decoding and cancelable contexts. Several tests run a table
 * of inputs against expected results. The context test uses a real thread and sleeps, so its
 * outcome depends on timing margins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace base {
namespace {

inline constexpr ErrorId ErrTest{"test identity"};

Status failing() { return Fail(Error(ErrTest)); }
Result<int> twice(bool ok) {
  if (!ok) TRY(failing());
  return 2;
}
Result<int> useTry(bool ok) {
  int v = TRY(twice(ok));
  return v * 10;
}

// With true, twice gives 2 and useTry 20; with false, the error made in failing leaves through
// both TRY calls and the multiplication is never reached.
TEST(Error, WrapKeepsIdentityAndTryPropagates) {
  Error e = Wrap(Wrap(Error(ErrTest), "inner"), "download p1.grf");
  EXPECT_EQ(e.Message(), "download p1.grf: inner: test identity");
  EXPECT_TRUE(Is(e, ErrTest));
  EXPECT_FALSE(Is(e, ErrCanceled));
  EXPECT_EQ(*useTry(true), 20);
  auto r = useTry(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTest));
}

TEST(Strings, QuoteAndTrim) {
  struct Case {
    std::string in, want;
  } quotes[] = {
      {"a/b.txt", "\"a/b.txt\""},
      {"..\\x\"y", "\"..\\\\x\\\"y\""},
      {std::string("a\nb\x01", 4), "\"a\\nb\\x01\""},
      {"데이터", "\"데이터\""},
      {"\xff", "\"\\xff\""},
  };
  // Valid UTF-8 such as Korean stays readable, while control bytes and a lone 0xff, which can't
  // occur in UTF-8, become escapes.
  for (const auto& c : quotes) EXPECT_EQ(Quote(c.in), c.want);
  // The bytes e3 80 80 are U+3000, the ideographic space, so trimming has to know more than the
  // ASCII blanks; the inner space stays.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 a b\t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  long long v;
  EXPECT_TRUE(ParseInt64("-30", v));
  EXPECT_EQ(v, -30);
  EXPECT_FALSE(ParseInt64("1700000000.5", v));
  EXPECT_FALSE(ParseInt64("", v));
  EXPECT_EQ(PercentEncode("a b/\xc3\xa9~-._+%"), "a%20b%2F%C3%A9~-._%2B%25");
  // The second argument names extra characters to leave as they are; the space is still encoded.
  EXPECT_EQ(PercentEncode("/C:/x y", "/:"), "/C:/x%20y");
}

TEST(Time, RFC3339RoundTrip) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"2024-03-01T10:00:00Z", true, "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00.120Z", true, "2024-03-01T10:00:00.12Z"},
      {"2024-02-29T23:59:59+03:00", true, "2024-02-29T23:59:59+03:00"},
      {"2023-02-29T00:00:00Z", false, ""},
      {"2024-03-01 10:00:00Z", false, ""},
      {"2024-03-01T10:00:00", false, ""},
      {"yesterday", false, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    EXPECT_EQ(t.has_value(), c.ok) << c.in;
    if (t) {
      EXPECT_EQ(FormatRFC3339(*t), c.out);
    }
  }
  // One o'clock at +01:00 is midnight UTC, so sec counts from the Unix epoch with the offset
  // already taken off.
  EXPECT_EQ(ParseRFC3339("1970-01-01T01:00:00+01:00")->sec, 0);
}

struct Rec {
  std::string name;
  int64_t size = 0;
  bool flag = false;
  Time created;
  std::vector<std::string> tags;
};
// Fields are read in order and the first bad one ends the decode, so r can be left partly filled.
Status FromJSON(const Json& j, Rec& r) {
  TRY(Get(j, "name", r.name));
  TRY(Get(j, "size", r.size));
  TRY(Get(j, "flag", r.flag));
  TRY(Get(j, "created", r.created));
  TRY(Get(j, "tags", r.tags));
  return {};
}

TEST(Json, DecodingRules) {
  // The exact spelling of a key beats NAME, SIZE still matches size despite its case, and null,
  // unknown or absent keys leave the zero values.
  auto r = DecodeJSON<Rec>(
      R"({"NAME":"x","name":"exact","SIZE":5,"flag":null,"extra":[1],"tags":null})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "exact");
  EXPECT_EQ(r->size, 5);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->tags.empty());
  // 9223372036854775808 is one more than INT64_MAX and has to be refused, not wrapped round.
  for (const char* bad : {R"({"size":"5"})", R"({"size":1.5})", R"({"created":"soon"})",
                          R"({"tags":[1]})", R"({"size":9223372036854775808})", R"([1])", "{"}) {
    EXPECT_FALSE(DecodeJSON<Rec>(bad)) << bad;
  }
  auto list = DecodeJSON<std::vector<Rec>>(R"([{"name":"a"},{"size":9223372036854775807}])");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].size, INT64_MAX);

  // A null record is the zero record, wherever it stands, as a null field is the zero value.
  auto nulls = DecodeJSON<std::vector<Rec>>(R"([null,{"name":"b"},null])");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  ASSERT_EQ(nulls->size(), 3u);
  EXPECT_EQ((*nulls)[0].name, "");
  EXPECT_EQ((*nulls)[1].name, "b");
  Rec kept;
  kept.name = "old";
  ASSERT_TRUE(DecodeValue(Json(nullptr), kept));
  EXPECT_EQ(kept.name, "");
  // The null at index 0 is accepted, so the error has to name index 1.
  auto bad = DecodeJSON<std::vector<Rec>>(R"([null,7])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "[1]: expected object, got integer");
}

// A whole text, or its first value with whatever follows left unread; failures read without
// nlohmann's bracketed identifier.
TEST(Json, ParsingAWholeTextOrItsFirstValue) {
  struct Case {
    const char* text;
    bool whole, first;  // parses as a whole text, as a first value
  } cases[] = {
      {R"({"error":"banned"})", true, true},
      {R"({"error":"banned"}<br>PHP notice)", false, true},
      {"{not json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto whole = ParseJSON(c.text);
    auto first = ParseFirstJSON(c.text);
    EXPECT_EQ(whole.has_value(), c.whole);
    EXPECT_EQ(first.has_value(), c.first);
    if (first) {
      EXPECT_EQ((*first)["error"], "banned");
    }
    for (const auto* r : {&whole, &first}) {
      if (*r) continue;
      EXPECT_FALSE(r->error().Message().empty());
      EXPECT_FALSE(r->error().Message().starts_with("[json.exception")) << r->error().Message();
    }
  }
}

TEST(Context, CancelDeadlineAndStall) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, childCancel] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c();
  });
  // The child's own deadline is an hour away, so only the parent's cancel can end this wait within
  // five seconds.
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));

  auto [stall, stop] = WithCancel(Context());
  stall.SetDeadline(Clock::now() + std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stall.SetDeadline(Clock::now() + std::chrono::milliseconds(50));  // a piece of data arrived
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // About 60 ms have passed: beyond the first deadline at 50 ms, but short of the moved one at
  // about 80 ms.
  EXPECT_FALSE(stall.Done());
  EXPECT_TRUE(stall.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(*stall.Err(), ErrDeadline));
  stop();
  childCancel();
}

}  // namespace
}  // namespace base
