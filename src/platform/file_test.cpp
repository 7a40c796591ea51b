#include "platform/file.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A symbolic link as another program would plant it; false where this system cannot make one
// (Windows without the right to, or Wine, whose links only come from the Unix side).
bool plantLink(const fs::path& target, const fs::path& link, bool folder) {
#ifdef _WIN32
  DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // allow unprivileged create
  return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) &&
         GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  std::error_code ec;
  if (folder) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec;
#endif
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zorva-file-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "client" / "data");
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string client() const { return (root_ / "client").string(); }
  std::string outside() const { return (root_ / "outside").string(); }
  fs::path root_;
};

// Every way of writing refuses a link in the last component, so a link planted under one of the
// launcher's names cannot redirect the write; reading follows links as usual.
TEST_F(FileTest, WritesNeverFollowAFinalLink) {
  const std::string victim = outside() + "/victim";
  ASSERT_TRUE(WriteFile(victim, "keep"));
  const std::string link = client() + "/state.json.tmp";
  if (!plantLink(victim, link, false)) GTEST_SKIP() << "this system cannot make links";

  for (Mode m : {Mode::kReadWrite, Mode::kCreate, Mode::kAppend}) {
    auto f = Open(link, m);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::Is(f.error(), ErrLink)) << f.error().Message();
  }
  auto d = Dir::Open(client());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->OpenFile("state.json.tmp", Mode::kCreate));
  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_EQ(ReadFile(link).value(), "keep");  // reads follow

  // The atomic rewrite starts its temporary afresh instead of writing through the link.
  ASSERT_TRUE(WriteFileAtomic(client() + "/state.json", "new"));
  EXPECT_EQ(ReadFile(victim).value(), "keep");
  EXPECT_EQ(ReadFile(client() + "/state.json").value(), "new");
}

TEST_F(FileTest, WalkFollowsOnlyLinksThatStayInside) {
  if (!plantLink(root_ / "client" / "data", root_ / "client" / "inner", true) ||
      !plantLink(root_ / "outside", root_ / "client" / "escape", true)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  auto d = Dir::Open(client());
  ASSERT_TRUE(d);

  auto inner = d->Walk("inner/a/b.txt", true);
  ASSERT_TRUE(inner) << inner.error().Message();
  ASSERT_TRUE(inner->OpenFile("b.txt", Mode::kCreate));
  EXPECT_TRUE(fs::exists(root_ / "client" / "data" / "a" / "b.txt"));

  auto escape = d->Walk("escape/x/y.txt", true);
  ASSERT_FALSE(escape);
  EXPECT_TRUE(base::Is(escape.error(), ErrLink));
  EXPECT_THAT(escape.error().Message(),
              ::testing::HasSubstr("is a symbolic link that leads out of the client folder"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "x"));

  auto missing = d->Walk("nope/y.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));
}

TEST_F(FileTest, RemoveReplaceAndExchange) {
  auto d = Dir::Open(client()).value();
  ASSERT_TRUE(WriteFile(client() + "/a", "A"));
  ASSERT_TRUE(WriteFile(client() + "/b", "B"));
  // A file system without a swap says so and changes nothing.
  if (Exchange(client() + "/a", client() + "/b").value()) {
    EXPECT_EQ(ReadFile(client() + "/a").value(), "B");
  } else {
    EXPECT_EQ(ReadFile(client() + "/a").value(), "A");
    ASSERT_TRUE(Replace(client() + "/a", client() + "/b"));
    ASSERT_TRUE(WriteFile(client() + "/a", "B"));
  }
  // Nothing to exchange with: false, and the caller renames instead.
  EXPECT_FALSE(Exchange(client() + "/a", client() + "/none").value());

  ASSERT_TRUE(d.Replace("a", "b"));
  EXPECT_EQ(ReadFile(client() + "/b").value(), "B");
  EXPECT_FALSE(Exists(client() + "/a"));
  auto gone = d.Remove("a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotExist));
  ASSERT_TRUE(WriteFile(client() + "/data/x", "x"));
  auto full = d.Remove("data");
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), ::testing::HasSubstr("not empty"));
}

TEST_F(FileTest, FolderLockIsExclusiveUntilReleased) {
  auto first = LockFolder(client(), "lock");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = LockFolder(client(), "lock");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrLocked));
  *first = FolderLock();
  EXPECT_TRUE(LockFolder(client(), "lock"));
}

}  // namespace
}  // namespace platform
