#include "patcher/mirrors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace patcher {
namespace {

using ::testing::ElementsAre;

TEST(Sources, KeepsOnlyMirrorsNoWeakerThanTheServer) {
  const std::vector<std::string> list = {
      "https://a.example/zorva",  "http://b.example/", "ftp://c.example/",
      "https://a.example/zorva/", "not a url",         "https://patch.example/p/",
      "HTTPS://d.example/x/"};
  Sources secure("https://patch.example/p/", list, 0);
  EXPECT_THAT(secure.Mirrors(), ElementsAre("https://a.example/zorva/", "HTTPS://d.example/x/"));
  // A plain-http patch server may have plain-http mirrors: nothing is downgraded.
  Sources plain("http://patch.example/p/", list, 0);
  EXPECT_THAT(plain.Mirrors(), ElementsAre("https://a.example/zorva/", "http://b.example/",
                                           "https://patch.example/p/", "HTTPS://d.example/x/"));
}

TEST(Sources, StartsAnywhereEndsAtTheServerAndForgetsFailedMirrors) {
  const std::vector<std::string> list = {"https://a/", "https://b/", "https://c/"};
  std::set<std::string> firsts;
  for (uint64_t seed = 0; seed < 6; seed++) {
    Sources s("https://srv/", list, seed);
    auto order = s.Order();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), "https://srv/");
    // Every mirror once, in the list's rotation from the chosen start.
    for (size_t i = 0; i < 3; i++) {
      size_t at = std::find(list.begin(), list.end(), order[0]) - list.begin();
      EXPECT_EQ(order[i], list[(at + i) % 3]);
    }
    firsts.insert(order[0]);
  }
  EXPECT_EQ(firsts.size(), 3u);  // players spread over all mirrors

  Sources s("https://srv/", list, 1);
  s.Failed("https://b/");
  s.Failed("https://srv/");  // the server is always the last resort
  EXPECT_THAT(s.Order(), ElementsAre("https://c/", "https://a/", "https://srv/"));
  EXPECT_THAT(Sources("https://srv/", {}, 7).Order(), ElementsAre("https://srv/"));
}

}  // namespace
}  // namespace patcher
