// Placeholders for front-end pieces that live in their own files once they land; the linker
// prefers those strong definitions.
#include "app/app.h"

namespace app {

__attribute__((weak)) base::Status runGUI(const std::shared_ptr<patcher::Client>&, bool, bool, bool,
                                          const std::string&, const std::string&) {
  return base::Fail(base::Error(ErrNoWebView));
}

__attribute__((weak)) base::Status runConsole(const std::shared_ptr<patcher::Client>&, bool, bool, bool) {
  return base::Fail("console front end not built");
}

__attribute__((weak)) base::Result<std::string> exportTheme(const std::string&) {
  return base::Fail("theme export not built");
}

}  // namespace app
