/*
 * Gives tests a scratch folder and simple ways to fill, read and compare files. TempDir owns a
 * folder from construction to destruction unless Keep was called; WriteAll and ReadAll move whole
 * files through the platform layer, and Snapshot builds on ReadAll to capture a folder's state for
 * comparison.
 */
#include "testutil/files_testutil.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testutil {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  // create_directory fails on a name that is taken, so the folder is this process's alone.
  std::random_device rd;
  // path doubles as the success flag and stays empty until a create succeeds. A lasting cause,
  // such as an unwritable parent, uses up the 100 tries and ends in the throw.
  for (int i = 0; i < 100 && path.empty(); i++) {
    fs::path t = fs::temp_directory_path() / (std::string(tag) + "." + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(t, ec)) path = t.string();
  }
  if (path.empty()) throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  if (keep_) return;
  // The overload with ec does not throw for a file it cannot remove; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string TempDir::operator/(std::string_view rel) const { return path + "/" + std::string(rel); }

// Must run while the test is still current and before the destructor, which reads the flag set by
// Keep.
void TempDir::KeepIfFailed(std::string_view what) {
  if (!::testing::Test::HasFailure()) return;
  std::cerr << what << ": the failed case's folders are kept in " << path << "\n";
  Keep();
}

std::string ReadAll(const std::string& path) { return platform::ReadFile(path).value_or(""); }

void WriteAll(const std::string& path, std::string_view data) {
  // A bare file name has an empty parent, and there is no folder to make.
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) {
    if (auto st = platform::MakeDirs(parent.string()); !st)
      throw std::runtime_error(st.error().Message());
  }
  if (auto st = platform::WriteFile(path, data); !st)
    throw std::runtime_error(st.error().Message());
}

int64_t ModTime(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return -1;
  // file_clock's epoch depends on the library, so the time is moved to the system clock before
  // counting seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

unsigned Permissions(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  // The mask 0777 drops the set-user-ID, set-group-ID and sticky bits.
  return static_cast<unsigned>(st.permissions() & fs::perms::mask) & 0777;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Blank lines are kept, but a final newline adds no extra one: "a\r\n\r\nb\n" gives "a", "" and
  // "b".
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::string GameData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Even positions follow a repeating letter pattern (0 gives 'a', 2 gives 'c', 24 gives 'b') and
  // odd ones hold random bytes, so only part of the data compresses.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 2 ? rng() : 'a' + i % 23);
  return s;
}

std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order, so comparisons need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // A link to a regular file is recorded with its target's content; a dangling link is left out,
    // though Tree lists it.
    if (e.is_regular_file())
      out[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
  }
  return out;
}

}  // namespace testutil
