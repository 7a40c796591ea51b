#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/buildinfo.h"
#include "platform/platform.h"

namespace app {

bool messageBox(const std::string& caption, const std::string& text) {
  return platform::MessageBox(caption, text);
}

void fail(const base::Error& err) {
  std::string text = "ERROR: " + err.Message();
  if (!messageBox(std::string(kDisplayName) + " patcher", text)) {
    std::fputs(("\n" + text + "\nPress Enter to close.").c_str(), stdout);
    std::fflush(stdout);
    // Only input that the parent handed over can bring the line; nobody answers otherwise.
    if (platform::InputHandedOver()) {
      std::string line;
      std::getline(std::cin, line);
    }
  }
  std::exit(1);
}

}  // namespace app
