// Temporary folders and file shorthands for tests. Everything here throws or returns an empty
// value instead of failing a test itself, so fixtures outside a test body can use it too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace testutil {

// A fresh folder under the system's temporary folder, made by this process alone and removed
// with everything in it when the object goes.
class TempDir {
 public:
  // tag starts the folder's name, so a folder left behind tells which test made it.
  explicit TempDir(std::string_view tag = "zorva-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // path + "/" + rel.
  std::string operator/(std::string_view rel) const;
  // Leaves the folder on disk when the object goes, for a look at a failed case.
  void Keep() { keep_ = true; }
  // Keeps the folder when the running test has failed, and says where on standard error,
  // naming the suite (what).
  void KeepIfFailed(std::string_view what);

  std::string path;

 private:
  bool keep_ = false;
};

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Creates or empties path, making its missing folders first; throws std::runtime_error when it
// fails.
void WriteAll(const std::string& path, std::string_view data);
// Anything, even a dangling link, under that name.
using platform::Exists;
// The file's modification time in seconds since 1970 (links followed); -1 when it has none.
int64_t ModTime(const std::string& path);
// The permission bits (0777) of what path names, links followed; 0 when nothing is there.
unsigned Permissions(const std::string& path);

// Lines of a text, without the carriage returns that a Windows program may end them with.
std::vector<std::string> SplitLines(const std::string& text);
// Bytes that deflate shrinks a little, like game data, and the same in every run.
std::string GameData(size_t n, unsigned seed);

// The files (not folders) under dir, relative and sorted; shows stray temporaries at a glance.
std::vector<std::string> Tree(const std::string& dir);
// Every regular file under root, by relative path, with its content.
std::map<std::string, std::string> Snapshot(const std::string& root);

}  // namespace testutil
