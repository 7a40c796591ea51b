// What only Windows does to files: long paths, a file another program holds open, a running
// program's file, and names that a separator or a step up would turn into another place.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/file.h"
#include "platform/platform.h"
#include "platform/win/wide.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir() + "\\zorva-winfile-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::error_code ec;
    fs::remove_all(win::Widen(root_), ec);
    ASSERT_TRUE(MakeDirs(root_ + "/client"));
    // A file held for good fails after this; the tests of a hold that ends set their own.
    SetHeldFileWait(std::chrono::milliseconds(100));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(win::LongPath(root_), ec);
  }
  std::string client() const { return root_ + "/client"; }
  std::string root_;
};

TEST_F(WinFileTest, DeepClientFoldersPastTheOldPathLimit) {
  std::string deep = client();
  for (int i = 0; deep.size() < 400; i++) deep += "/folder-with-a-long-name-" + std::to_string(i);
  ASSERT_TRUE(MakeDirs(deep));
  const std::string file = deep + "/data.grf";
  ASSERT_TRUE(WriteFileAtomic(file, "archive"));
  EXPECT_EQ(ReadFile(file).value(), "archive");
  EXPECT_TRUE(IsFile(file));

  // The same place reached by a walk from the client folder.
  auto top = Dir::Open(client()).value();
  std::string rel = deep.substr(client().size() + 1) + "/data.grf";
  auto parent = top.Walk(rel, false);
  ASSERT_TRUE(parent) << parent.error().Message();
  auto f = parent->OpenFile("data.grf", Mode::kRead);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Size().value(), 7u);
  f = File();
  ASSERT_TRUE(parent->Remove("data.grf"));
  EXPECT_FALSE(Exists(file));
}

// The game keeps its archive open while it runs, sharing reading only: the launcher's commit
// fails with a clear error, and the archive keeps its old bytes.
TEST_F(WinFileTest, FileHeldOpenByAnotherProgramIsNeverHalfWritten) {
  const std::string target = client() + "/data.grf";
  ASSERT_TRUE(WriteFile(target, "old archive"));
  win::Handle game(CreateFileW(win::LongPath(target).c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(game);

  auto st = WriteFileAtomic(target, "new archive");
  ASSERT_FALSE(st);
  // Windows answers a rename over an open file with a plain denial; the message says why.
  EXPECT_EQ(st.error().Message(),
            "rename " + target + ".tmp " + target + ": the file is in use by another program");
  EXPECT_FALSE(Exists(target + ".tmp"));
  auto open = Open(target, Mode::kCreate);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "open " + target + ": the file is in use by another program");
  auto d = Dir::Open(client()).value();
  EXPECT_FALSE(d.Remove("data.grf"));

  game.reset();
  EXPECT_EQ(ReadFile(target).value(), "old archive");
  ASSERT_TRUE(WriteFileAtomic(target, "new archive"));
  EXPECT_EQ(ReadFile(target).value(), "new archive");
}

// An antivirus or the indexer holds a fresh file for a moment. Renames, removals and opens for
// writing wait for it to let go instead of failing the run.
TEST_F(WinFileTest, AHoldThatEndsIsWaitedFor) {
  SetHeldFileWait(std::chrono::seconds(60));
  const std::string target = client() + "/local.grf";
  const std::string tmp = client() + "/x.txt.tolvanex";
  // Another program's handle on path, closed a little later on a thread of its own.
  auto holdFor = [](const std::string& path, DWORD share) {
    auto h = std::make_shared<win::Handle>(CreateFileW(win::LongPath(path).c_str(), GENERIC_READ,
                                                       share, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(*h) << path;
    return std::thread([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      h->reset();
    });
  };
  const DWORD noDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

  ASSERT_TRUE(WriteFile(target, "old archive"));
  std::thread t = holdFor(target, noDelete);
  auto st = WriteFileAtomic(target, "new archive");  // a rename over the held file
  t.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(target).value(), "new archive");

  ASSERT_TRUE(WriteFile(tmp, "fresh"));
  t = holdFor(tmp, noDelete);
  st = Replace(tmp, client() + "/x.txt");  // the held file is the one renamed
  t.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(client() + "/x.txt").value(), "fresh");

  t = holdFor(target, FILE_SHARE_READ);
  auto f = Open(target, Mode::kCreate);  // opened for writing
  t.join();
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("rewritten"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(ReadFile(target).value(), "rewritten");

  t = holdFor(target, noDelete);
  auto d = Dir::Open(client()).value();
  st = d.Remove("local.grf");
  t.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(Exists(target));

  // A file deleted while another program holds it keeps its name until that handle goes; a new
  // file under the name waits for it.
  ASSERT_TRUE(WriteFile(tmp, "old temporary"));
  t = holdFor(tmp, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(RemoveIfExists(tmp));
  f = Open(tmp, Mode::kCreate);
  t.join();
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("new temporary"));
  ASSERT_TRUE(f->Close());
}

// A denial that is no hold fails at once, however long holds are waited for.
TEST_F(WinFileTest, ADenialIsNoHold) {
  SetHeldFileWait(std::chrono::seconds(60));
  ASSERT_TRUE(MakeDirs(client() + "/folder/inner"));
  ASSERT_TRUE(WriteFile(client() + "/a.txt", "a"));
  // A file cannot replace a folder: Windows says access denied, and waiting changes nothing.
  auto st = Replace(client() + "/a.txt", client() + "/folder");
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(client() + "/a.txt").value(), "a");
}

// Names inside a folder are single components: on Windows a backslash is a separator too.
TEST_F(WinFileTest, NamesThatWouldLeaveTheFolderAreRefused) {
  ASSERT_TRUE(MakeDirs(root_ + "/outside"));
  ASSERT_TRUE(WriteFile(root_ + "/outside/victim", "keep"));
  auto d = Dir::Open(client()).value();
  for (std::string_view name : {"..\\outside\\victim", "..", ".", "a/b", ""}) {
    EXPECT_FALSE(d.OpenFile(name, Mode::kCreate)) << name;
    EXPECT_FALSE(d.Remove(name)) << name;
    EXPECT_FALSE(d.Replace(name, "x")) << name;
  }
  EXPECT_FALSE(d.Walk("..\\outside\\new/f", true));
  EXPECT_FALSE(d.Walk("sub/../../outside/f", true));
  EXPECT_EQ(ReadFile(root_ + "/outside/victim").value(), "keep");
  EXPECT_FALSE(Exists(root_ + "/outside/new"));
}

TEST_F(WinFileTest, ReadOnlyFilesAreReplacedAndRemovedAsOnLinux) {
  const std::string f = client() + "/System.ini";
  ASSERT_TRUE(WriteFile(f, "old"));
  ASSERT_TRUE(SetFileAttributesW(win::LongPath(f).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteFileAtomic(f, "new"));
  EXPECT_EQ(ReadFile(f).value(), "new");
  ASSERT_TRUE(SetFileAttributesW(win::LongPath(f).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(RemoveIfExists(f));
  EXPECT_FALSE(Exists(f));
}

TEST_F(WinFileTest, PositionalWritesLeaveThePositionAlone) {
  auto f = Open(client() + "/a.grf", Mode::kCreate).value();
  ASSERT_TRUE(f.Write("0123456789"));
  ASSERT_TRUE(f.WriteAt("AB", 2, 0));
  ASSERT_TRUE(f.Write("xyz"));  // continues after "9", not after "AB"
  char buf[3];
  ASSERT_TRUE(f.ReadAt(buf, 3, 10));
  EXPECT_EQ(std::string(buf, 3), "xyz");
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(ReadFile(client() + "/a.grf").value(), "AB23456789xyz");

  auto app = Open(client() + "/log.txt", Mode::kAppend).value();
  ASSERT_TRUE(app.Write("one\n"));
  ASSERT_TRUE(app.Close());
  app = Open(client() + "/log.txt", Mode::kAppend).value();
  ASSERT_TRUE(app.Write("two\n"));
  ASSERT_TRUE(app.Close());
  EXPECT_EQ(ReadFile(client() + "/log.txt").value(), "one\ntwo\n");
}

// The self-update renames the running launcher away and puts the new build under its name.
// A copy of this test program plays the running launcher.
TEST_F(WinFileTest, RunningProgramCanBeRenamedAndReplaced) {
  if (std::getenv("ZORVA_WINFILE_CHILD") != nullptr) GTEST_SKIP() << "the child itself";
  const std::string exe = client() + "/launcher.exe";
  ASSERT_TRUE(
      CopyFileW(win::Widen(ExecutablePath().value()).c_str(), win::LongPath(exe).c_str(), FALSE));
  const std::string marker = root_ + "/child-running";
  SetEnvironmentVariableW(L"ZORVA_WINFILE_CHILD", win::Widen(marker).c_str());
  auto started = StartProcess({exe, "--gtest_filter=WinFileChild.StaysAWhile"});
  SetEnvironmentVariableW(L"ZORVA_WINFILE_CHILD", nullptr);
  ASSERT_TRUE(started) << started.error().Message();
  for (int i = 0; i < 200 && !Exists(marker); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Exists(marker)) << "the copy did not start";

  // Windows holds a running program's file shared for reading and deleting, never for
  // writing; under Wine this handle stands in for the loader's.
  win::Handle loader(CreateFileW(win::LongPath(exe).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  ASSERT_TRUE(loader);
  ASSERT_TRUE(WriteFile(exe + ".new", "new build"));
  auto away = Replace(exe, exe + ".old");
  ASSERT_TRUE(away) << away.error().Message();
  ASSERT_TRUE(Replace(exe + ".new", exe));
  EXPECT_EQ(ReadFile(exe).value(), "new build");
  EXPECT_TRUE(IsFile(exe + ".old"));
}

TEST(WinFileChild, StaysAWhile) {
  const char* marker = std::getenv("ZORVA_WINFILE_CHILD");
  if (marker == nullptr) GTEST_SKIP() << "started only by RunningProgramCanBeRenamedAndReplaced";
  ASSERT_TRUE(WriteFile(marker, "running"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

}  // namespace
}  // namespace platform
