// Temporary client folders and small GRF archives for the applier's tests.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "grf/grf.h"

namespace applier::testing {

namespace fs = std::filesystem;

// Owns one new folder and removes it with everything inside at the end of the scope. Do not copy
// it: each copy's destructor would remove the same folder.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); i++) {
      fs::path t = fs::temp_directory_path() / ("applier-" + std::to_string(rd()));
      std::error_code ec;
      // create_directory returns false for a folder that already exists, so a name in use is
      // skipped and another number is drawn.
      if (fs::create_directory(t, ec)) path_ = t.string();
    }
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    // With an error code remove_all reports failures there and does not throw them out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

using Files = std::vector<std::pair<std::string, std::string>>;

// A failed ASSERT leaves only this helper; the calling test goes on.
inline void WriteGRF(const std::string& path, const Files& files) {
  auto fd = platform::Open(path, platform::Mode::kCreate);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto w = grf::NewWriter(*fd);
  ASSERT_TRUE(w) << w.error().Message();
  for (const auto& [name, content] : files) ASSERT_TRUE(w->Add(name, content));
  auto closed = w->Close();
  ASSERT_TRUE(closed) << closed.error().Message();
}

// Entry name -> content; {"<error>", message} when the archive does not open.
inline std::map<std::string, std::string> ReadGRF(const std::string& path) {
  auto a = grf::Open(path);
  if (!a) return {{"<error>", a.error().Message()}};
  std::map<std::string, std::string> out;
  for (const auto& e : a->Entries()) {
    auto content = a->Read(e);
    // One unreadable entry is marked and the others are still returned.
    out[e.Name] = content ? *content : "<error>";
  }
  return out;
}

inline std::string Slurp(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<missing>";
}

inline void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(platform::WriteFile(path, content));
}

// Files left in a folder tree, relative, sorted; shows stray temporaries at a glance.
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are left out, so an empty one does not show.
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order, so sorting makes results comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace applier::testing
