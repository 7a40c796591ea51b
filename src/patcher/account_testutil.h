// Test helpers for the account and game-start tests: a temporary folder that stands in for the
// user's home and configuration folder, and a token store in memory, so no test reads or writes
// the real user's files.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "patcher/tokens.h"
#include "testutil/files_testutil.h"

namespace patcher::testing {

class MemoryTokens : public patcher::TokenStore {
 public:
  base::Status Clear() override {
    std::lock_guard lock(mu_);
    token_.clear();
    return {};
  }
  base::Result<std::string> Load() override {
    std::lock_guard lock(mu_);
    return token_;
  }
  base::Status Save(const std::string& token) override {
    std::lock_guard lock(mu_);
    token_ = token;
    return {};
  }

 private:
  std::mutex mu_;
  std::string token_;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("zorva-acct");
    root = tmp_->path;
    for (auto& [name, value] : saved) {
      const char* v = std::getenv(name);
      value = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    tmp_.reset();
  }

  static unsigned mode(const std::filesystem::path& p) { return ::testutil::Permissions(p); }

  std::filesystem::path root;

 private:
  std::optional<::testutil::TempDir> tmp_;
  std::pair<const char*, std::optional<std::string>> saved[2] = {{"HOME", {}},
                                                                 {"XDG_CONFIG_HOME", {}}};
};

}  // namespace patcher::testing
