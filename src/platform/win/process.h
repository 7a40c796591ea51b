// Windows command lines, shared by the process starts of platform/win and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// One argument quoted so that the C runtime's parser (and CommandLineToArgvW) gives it back
// unchanged: quotes only when needed, backslashes doubled only before a quote.
std::wstring QuoteArg(std::wstring_view arg);
// The arguments quoted and joined with single spaces.
std::wstring CommandLine(const std::vector<std::string>& args);

}  // namespace platform::win
