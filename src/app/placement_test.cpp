// Where the launcher window goes on the screen.

#include <gtest/gtest.h>

#include "app/webview.h"

namespace app {
namespace {

TEST(PlaceWindow, StaysInsideTheWorkArea) {
  struct Case {
    const char* name;
    ScreenRect work;
    int width, height;
    ScreenRect want;
  };
  const Case cases[] = {
      {"centred in a work area above a bottom task bar",
       {0, 0, 1920, 1032},
       960,
       720,
       {480, 156, 960, 720}},
      // 1080p at 150 %: 1280 × 720 CSS pixels less a 48-pixel task bar. The page must not run
      // under the bar, so the window gives up height.
      {"taller than the work area", {0, 0, 1280, 672}, 960, 720, {160, 0, 960, 672}},
      {"wider and taller", {0, 0, 800, 600}, 960, 720, {0, 0, 800, 600}},
      {"task bar on the left, second monitor",
       {1920 + 64, 0, 1856, 1080},
       960,
       720,
       {1920 + 64 + 448, 180, 960, 720}},
      {"task bar at the top", {0, 40, 1366, 728}, 960, 720, {203, 44, 960, 720}},
      {"monitor left of the primary one", {-1280, 0, 1280, 984}, 960, 720, {-1120, 132, 960, 720}},
      {"no work area known", {0, 0, 0, 0}, 960, 720, {0, 0, 960, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenRect got = PlaceWindow(c.work, c.width, c.height);
    EXPECT_EQ(got, c.want) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    if (c.work.width > 0) {
      EXPECT_GE(got.x, c.work.x);
      EXPECT_GE(got.y, c.work.y);
      EXPECT_LE(got.x + got.width, c.work.x + c.work.width);
      EXPECT_LE(got.y + got.height, c.work.y + c.work.height);
    }
  }
}

}  // namespace
}  // namespace app
