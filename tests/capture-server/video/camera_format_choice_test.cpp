/*
 * Checks two pure choices with tables: which of a camera's formats serves a wanted size and rate,
 * and which frame duration to use from a format's ranges. Each row is independent, and its label
 * appears in the failure message. A row without an acceptable answer expects an empty optional.
 */
#include <gtest/gtest.h>

#include "capture-server/src/video/camera_format_choice.h"

namespace qmaudio {
namespace {

using namespace CameraFormatChoice;

TEST(CameraFormatChoice, Picks) {
  const struct {
    const char* label;
    // A format is width, height, highest rate, lowest rate; a Pick is the index in this list and a
    // whole frame rate, rounded down, so 29.97 gives 29. Holding the wanted rate outranks size:
    // for 1920x1080 at 60, 1280x720 at 60 beats 1920x1080 at 30. Areas are compared, and on a tie
    // the earlier entry stays: 1280x720 and 960x960 are both 921,600 pixels.
    std::vector<Format> formats;
    int width, height, fps;
    std::optional<Pick> expected;
  } cases[] = {
      {"exact", {{1280, 720, 30, 1}, {1920, 1080, 30, 1}}, 1920, 1080, 30, Pick{1, 30}},
      {"first exact of two", {{1920, 1080, 30, 1}, {1920, 1080, 60, 1}}, 1920, 1080, 30, Pick{0, 30}},
      {"29.995 holds 30", {{1920, 1080, 29.995, 1}}, 1920, 1080, 30, Pick{0, 30}},
      {"29.97 does not", {{1920, 1080, 29.97, 1}}, 1920, 1080, 30, Pick{0, 29}},
      {"minimum with slack", {{1920, 1080, 60, 30.01}}, 1920, 1080, 30, Pick{0, 30}},
      {"exact match not capped", {{1920, 1080, 30, 1}, {3840, 2160, 30, 1}}, 3840, 2160, 30, Pick{1, 30}},
      {"fallback capped", {{1920, 1080, 30, 1}, {3840, 2160, 30, 1}}, 3840, 2160, 60, Pick{0, 30}},
      {"holding beats larger", {{1280, 720, 60, 1}, {1920, 1080, 30, 1}}, 1920, 1080, 60, Pick{0, 60}},
      {"largest holding", {{640, 480, 60, 1}, {1280, 720, 60, 1}, {960, 960, 60, 1}}, 1920, 1080, 60,
       Pick{1, 60}},
      {"equal areas holding: earlier", {{1280, 720, 60, 1}, {720, 1280, 60, 1}}, 1920, 1920, 60, Pick{0, 60}},
      {"faster of equal areas", {{1920, 1080, 15, 1}, {1920, 1080, 25, 1}}, 1920, 1080, 60, Pick{1, 25}},
      {"full tie: earlier", {{1280, 720, 25, 1}, {720, 1280, 25, 1}}, 1920, 1920, 60, Pick{0, 25}},
      {"at least 1", {{640, 480, 0.5, 0.25}}, 1920, 1080, 30, Pick{0, 1}},
      {"nothing within the size", {{4096, 2160, 30, 1}, {4096, 2160, 60, 1}}, 1920, 1080, 30, std::nullopt},
      {"smaller wanted size", {{1920, 1080, 30, 1}, {640, 480, 30, 1}}, 1280, 720, 30, Pick{1, 30}},
      {"no formats", {}, 1920, 1080, 30, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.formats, c.width, c.height, c.fps), c.expected) << c.label;
}

MediaTime t(std::int64_t value, std::int32_t timescale) { return MediaTime::make(value, timescale); }

TEST(CameraFormatChoice, FrameDurations) {
  const MediaTime invalid{};
  // Carries the valid flag as well, so a check for validity alone would let it through.
  const MediaTime infinite{0, 1, MediaTime::valid | MediaTime::positiveInfinity};
  const struct {
    const char* label;
    // A range runs from its shortest to its longest duration, so 5 to 60 fps is 1/60 to 1/5. When
    // no range holds the wanted duration, the nearest end wins, measured in frames per second: for
    // 30, both 1/20 and 1/40 are 10 fps away and the earlier is taken, although 1/40 is closer in
    // seconds.
    std::vector<Range> ranges;
    int fps;
    std::optional<MediaTime> expected;
  } cases[] = {
      {"inside", {{t(1, 60), t(1, 5)}}, 30, t(1, 30)},
      {"inside the second", {{t(1, 120), t(1, 90)}, {t(1000, 60000), t(1001, 30000)}}, 30, t(1, 30)},
      {"only one end", {{t(1, 30), t(1, 30)}}, 60, t(1, 30)},
      {"nearest end", {{t(1, 120), t(1, 100)}, {t(1, 25), t(1, 15)}}, 30, t(1, 25)},
      {"equal distance: earlier", {{t(1, 20), t(1, 20)}, {t(1, 40), t(1, 40)}}, 30, t(1, 20)},
      {"only 29.97 offered", {{t(1001, 30000), t(1001, 30000)}}, 30, t(1001, 30000)},
      {"unusable ends skipped", {{invalid, infinite}, {t(0, 30), t(-1, 30)}, {t(1, 24), invalid}}, 60, t(1, 24)},
      {"no usable end", {{invalid, t(0, 1)}}, 30, std::nullopt},
      {"no ranges", {}, 30, std::nullopt},
      {"fps below 1", {{t(1, 60), t(1, 5)}}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frameDuration(c.ranges, c.fps), c.expected) << c.label;
}

}  // namespace
}  // namespace qmaudio
