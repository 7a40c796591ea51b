// The part of a window manager that GTK looks for, for benches that run under Xvfb.
#pragma once

#include <memory>

namespace bench {

// On a display without a window manager, announces one the way window managers do: a window
// named by _NET_SUPPORTING_WM_CHECK on the root window and on itself. Without one, GTK asks the X
// server on every repaint whether a window manager has appeared, a round trip that no player's
// desktop pays. The announcement lasts as long as the returned handle. WINDOW_BENCH_NO_WM=1, or a
// build without Xlib, leaves the display as it is.
std::shared_ptr<void> AnnounceWindowManager();

}  // namespace bench
