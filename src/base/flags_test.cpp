/*
 * Runs the option parser over a small set of options, one of each kind, and checks the variables
 * they write, the words left over, the refusals and the usage text. flagsFor binds a fresh parser
 * to a Parsed, which then shows what parsing changed.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace base {
namespace {

struct Parsed {
  std::string text = "def";
  bool yes = false;
  std::vector<std::string> many;
};

// The setters hold pointers and references into p, not into f, so returning f by value is fine as
// long as p outlives it.
Flags flagsFor(Parsed& p) {
  Flags f;
  f.Text("text", &p.text, "a text");
  f.Bool("yes", &p.yes, "a switch");
  f.Func(
      "many",
      [&p](const std::string& v) -> Status {
        if (v.empty()) return Fail("empty");
        p.many.push_back(v);
        return {};
      },
      "repeatable");
  return f;
}

TEST(Flags, Grammar) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
    bool yes;
    std::string many;  // joined with ","
    std::string rest;  // joined with ","
  } cases[] = {
      {{}, "def", false, "", ""},
      {{"-text", "-yes"},
       "-yes",
       false,
       "",
       ""},  // a text option takes the next word whatever it is
      {{"--text=a=b", "-yes=false"}, "a=b", false, "", ""},
      {{"-yes=T", "-many", "x", "-many=y", "z", "-text", "t"}, "def", true, "x,y", "z,-text,t"},
      {{"-yes", "-", "-text", "t"}, "def", true, "", "-,-text,t"},
      {{"-yes", "--", "-text", "t"}, "def", true, "", "-text,t"},
      {{"-text="}, "", false, "", ""},
  };
  for (const auto& c : cases) {
    // A new Parsed for each case brings back the defaults, so nothing set by one row reaches the
    // next.
    Parsed p;
    auto rest = flagsFor(p).Parse(c.words);
    std::string label = Join(c.words, " ");
    ASSERT_TRUE(rest) << label << ": " << rest.error().Message();
    EXPECT_EQ(p.text, c.text) << label;
    EXPECT_EQ(p.yes, c.yes) << label;
    EXPECT_EQ(Join(p.many, ","), c.many) << label;
    EXPECT_EQ(Join(*rest, ","), c.rest) << label;
  }
}

// The launcher's own messages are checked through app::ParseOptions; these are the parts that
// only a checked option or -help reach.
TEST(Flags, RefusalsOfCheckedOptionsAndHelp) {
  Parsed p;
  // The first value passes the check and the second, being empty, is refused by the setter, whose
  // "empty" ends up behind the parser's prefix.
  auto bad = flagsFor(p).Parse({"-many=x", "-many="});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid value \"\" for -many: empty");
  EXPECT_FALSE(Is(bad.error(), ErrHelp));
  // Parsing ends at --help, so the unknown -nope after it is never reported.
  auto help = flagsFor(p).Parse({"-yes", "--help", "-nope"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(Is(help.error(), ErrHelp));
}

TEST(Flags, UsageListsOptionsInOrderWithDefaults) {
  Parsed p;
  // A switch shows neither the word "string" nor a default, and an option added with Func has no
  // default to show.
  EXPECT_EQ(flagsFor(p).Usage("prog"),
            "Usage of prog:\n"
            "  -text string\n    \ta text (default \"def\")\n"
            "  -yes\n    \ta switch\n"
            "  -many string\n    \trepeatable\n");
}

}  // namespace
}  // namespace base
