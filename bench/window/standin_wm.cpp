/*
 * Looks on the root window for a window manager's check property, publishes one if it is missing,
 * and returns the X connection as the handle.
 */
#include "standin_wm.h"

#include <cstdio>
#include <cstdlib>

#ifdef ZORVA_BENCH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace bench {

std::shared_ptr<void> AnnounceWindowManager() {
#ifdef ZORVA_BENCH_X11
  const char* off = std::getenv("WINDOW_BENCH_NO_WM");
  if (off && *off == '1') return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  // Closing the connection also destroys the window made on it below.
  std::shared_ptr<void> conn(d, [](void* p) { XCloseDisplay(static_cast<Display*>(p)); });
  Window root = DefaultRootWindow(d);
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  // A missing property still gives Success, with type None and n 0, hence the further tests.
  bool present = XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                    &left, &data) == Success &&
                 type == XA_WINDOW && n == 1;
  if (data) XFree(data);
  if (present) {
    std::printf("window manager: present\n");
    return conn;
  }
  Window w = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  // Format 32 takes C longs, even 64-bit ones, so w can be passed directly.
  XChangeProperty(d, w, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w),
                  1);
  XChangeProperty(d, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
  // Xlib buffers requests; this round trip has the server process them before the function
  // returns.
  XSync(d, False);
  std::printf("window manager: none on the display, so the bench announced one\n");
  return conn;
#else
  return nullptr;
#endif
}

}  // namespace bench
