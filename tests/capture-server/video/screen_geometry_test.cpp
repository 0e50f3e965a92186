/*
 * Tests ScreenGeometry::fit, which shrinks a size to a maximum width in proportion, never enlarges
 * it, and returns even sides of at least 2.
 */
#include <gtest/gtest.h>

#include "capture-server/src/video/screen_geometry.h"

namespace qmaudio {
namespace {

TEST(ScreenGeometry, Fits) {
  // The height is rounded to a whole number first and then down to an even one: 5 x 1920 / 3840 =
  // 2.5 becomes 3, then 2. Zero or negative input gives 2x2.
  const struct {
    int width, height, maxWidth;
    ScreenGeometry::Size expected;
  } cases[] = {
      {3840, 2160, 1920, {1920, 1080}}, {1000, 501, 1920, {1000, 500}}, {2561, 1441, 1920, {1920, 1080}},
      {1, 1, 1920, {2, 2}},             {0, 100, 1920, {2, 2}},         {100, -1, 1920, {2, 2}},
      {1920, 1080, 1920, {1920, 1080}}, {3000, 1, 1920, {1920, 2}},     {1921, 1081, 1920, {1920, 1080}},
      // 3 × 1920 ÷ 3840 is exactly 1.5: half rounds away from zero to 2.
      {3840, 3, 1920, {1920, 2}},       {3840, 5, 1920, {1920, 2}},     {1281, 721, 1920, {1280, 720}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenGeometry::fit(c.width, c.height, c.maxWidth), c.expected) << c.width << "x" << c.height;
}

}  // namespace
}  // namespace qmaudio
