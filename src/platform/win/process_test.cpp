#include "platform/win/process.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/win/wide.h"

namespace platform::win {
namespace {

// Windows' own parser must give every argument back unchanged, whatever quotes, backslashes
// and spaces it holds: the game's ticket and the player's user name go through this.
TEST(CommandLine, WindowsParserGivesEveryArgumentBack) {
  std::vector<std::string> args = {
      "C:\\Games\\Zorva RO\\game.exe",
      "-t:abc123",
      "",
      "plain",
      "two words",
      "tab\there",
      "say \"hi\"",
      "ends with backslash\\",
      "ends with two\\\\",
      "C:\\path with space\\",
      "back\\\\\"slash quote",
      "\\\\server\\share",
      "\"",
      "\\\"",
      "유저 이름",
      "اسم المستخدم",
  };
  std::wstring line = CommandLine(args);
  int n = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; i++) back.push_back(Narrow(parsed[i]));
  LocalFree(parsed);
  EXPECT_EQ(back, args) << Narrow(line);
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::wstring in, want;
  } cases[] = {
      {L"-t:abc", L"-t:abc"},
      {L"C:\\dir\\a.exe", L"C:\\dir\\a.exe"},  // backslashes alone stay as they are
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"a\\", L"a\\"},
      {L"a b\\", L"\"a b\\\\\""},
      {L"a\"b", L"\"a\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArg(c.in), c.want) << Narrow(c.in);
}

}  // namespace
}  // namespace platform::win
