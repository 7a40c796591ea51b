/*
 * Exercises the sealed token store from the naming of its file up to the store a Client hands out.
 * The fixture tests work on paths below root, and the store's location follows XDG_CONFIG_HOME at
 * the moment UserTokens is called, so changing that variable between calls stands in for another
 * user or another setup. Stores are then driven through Save, Load and Clear, with the file itself
 * inspected or replaced between calls. The cases separate an unreadable seal, which loads as empty
 * text, from file system failures, which come back as errors.
 */
#include "patcher/tokens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "patcher/account_testutil.h"
#include "patcher/patcher.h"
#include "platform/platform.h"

namespace patcher {
namespace {

namespace fs = std::filesystem;
using Tokens = testing::TempHome;

TEST(SiteKey, HostAndPortMadeFileSafe) {
  // Host and port are joined first and the separators replaced after, so "[::1]" with port 8080
  // becomes "[::1]:8080" and then "[__1]_8080"; the brackets stay. Without a port no suffix is
  // added, and a URL that parses but has no host falls back to "site" as an unparsable one does.
  struct {
    std::string site, key;
  } cases[] = {
      {"https://localhost/", "localhost"},
      {"http://127.0.0.1:8080/", "127.0.0.1_8080"},
      {"http://[::1]:8080/", "[__1]_8080"},
      {"https://play.example.org/ro/", "play.example.org"},
      {"not a url", "site"},
      {"", "site"},
      {"file:///etc/passwd", "site"},
  };
  for (const auto& c : cases) EXPECT_EQ(siteKey(c.site), c.key) << c.site;
}

TEST_F(Tokens, UserTokensPathUnderTheConfigFolder) {
  EXPECT_EQ(UserTokens("http://127.0.0.1:8080/").Path,
            (root / "config" / "ZorvaRO" / "account-127.0.0.1_8080.token").string());
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UserTokens("https://localhost/").Path,
            (root / "home" / ".config" / "ZorvaRO" / "account-localhost.token").string());
  EXPECT_FALSE(fs::exists(root / "home")) << "computing the path touches no file";
}

TEST_F(Tokens, SealedRoundTripAndOwnerOnlyFiles) {
  FileTokens t = UserTokens("https://localhost/");
  EXPECT_EQ(*t.Load(), "");
  EXPECT_FALSE(fs::exists(root / "config" / "ZorvaRO")) << "nothing before the first save";

  // Save seals the text as given; the spaces and the line end are trimmed by Load after unsealing.
  ASSERT_TRUE(t.Save("  tok-abc.123\r\n"));
  EXPECT_EQ(*t.Load(), "tok-abc.123");
  std::string onDisk = *platform::ReadFile(t.Path);
  EXPECT_EQ(onDisk.find("tok-abc"), std::string::npos) << "the token reached the disk unsealed";
  EXPECT_EQ(mode(root / "config" / "ZorvaRO"), 0700u);
  EXPECT_EQ(mode(t.Path), 0600u);

  ASSERT_TRUE(t.Save("second"));
  EXPECT_EQ(*t.Load(), "second");

  ASSERT_TRUE(t.Clear());
  EXPECT_FALSE(fs::exists(t.Path));
  EXPECT_TRUE(t.Clear()) << "clearing twice is fine";
  EXPECT_EQ(*t.Load(), "");
}

TEST_F(Tokens, AnotherUsersOrDamagedFileCountsAsSignedOut) {
  FileTokens mine = UserTokens("https://localhost/");
  ASSERT_TRUE(mine.Save("mine"));
  std::string sealed = *platform::ReadFile(mine.Path);

  // Another user: another configuration folder, hence another key; their file copied here.
  ::setenv("XDG_CONFIG_HOME", (root / "other").c_str(), 1);
  FileTokens theirs = UserTokens("https://localhost/");
  ASSERT_TRUE(theirs.Save("theirs"));
  ASSERT_TRUE(platform::WriteFile(theirs.Path, sealed, platform::Perm::kOwnerOnly));
  // The result must hold a value before its text is compared: a failed unseal gives an empty
  // token, not an error.
  auto got = theirs.Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");

  ASSERT_TRUE(platform::WriteFile(theirs.Path, "garbage", platform::Perm::kOwnerOnly));
  EXPECT_EQ(*theirs.Load(), "");
  ASSERT_TRUE(theirs.Save("fresh")) << "the next sign-in overwrites it";
  EXPECT_EQ(*theirs.Load(), "fresh");
}

TEST_F(Tokens, ErrorsOfTheFileSystemAndTheSealAreReported) {
  // A folder where the file should be: reading is an error, not a signed-out state.
  FileTokens t((root / "dir.token").string(), &platform::Seal, &platform::Unseal);
  fs::create_directories(root / "dir.token");
  EXPECT_FALSE(t.Load());
  EXPECT_FALSE(t.Save("x"));
  EXPECT_FALSE(t.Clear());

  // Sealing fails: nothing is written.
  FileTokens broken(
      (root / "b" / "t.token").string(),
      [](std::string_view) -> base::Result<std::string> { return base::Fail("no seal"); },
      &platform::Unseal);
  // Save seals before it creates the parent folder, so a failing seal leaves not even "b" behind.
  auto st = broken.Save("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no seal");
  EXPECT_FALSE(fs::exists(root / "b"));
}

TEST_F(Tokens, ClientMakesItsDefaultStoreOnce) {
  Config cfg;
  cfg.Site = "http://127.0.0.1:9/";
  auto c = Client::New(cfg);
  std::vector<std::shared_ptr<TokenStore>> got(8);
  std::vector<std::thread> ths;
  // Each thread writes only its own slot of a vector already at full size, so the slots need no
  // lock; they are read after the joins.
  for (size_t i = 0; i < got.size(); i++) ths.emplace_back([&, i] { got[i] = c->Tokens(); });
  for (auto& th : ths) th.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  auto* ft = dynamic_cast<FileTokens*>(got[0].get());
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->Path, (root / "config" / "ZorvaRO" / "account-127.0.0.1_9.token").string());

  auto mine =
      std::make_shared<FileTokens>((root / "t").string(), &platform::Seal, &platform::Unseal);
  c->SetTokenStore(mine);
  EXPECT_EQ(c->Tokens(), mine);
}

}  // namespace
}  // namespace patcher
