// Sample data for the window's preview mode (-preview): a theme can be designed and tried
// without a patch server.
#pragma once

#include "app/controller.h"

namespace app {

// The view with the sample status, news, patches and account filled in. The fields the
// controller set before (dir, version, name, autoPlay, lang, preview) stay as they are.
StateView sampleState(StateView view);

// The current local time moved by whole calendar days (negative: back).
base::Time shiftDays(int days);

}  // namespace app
