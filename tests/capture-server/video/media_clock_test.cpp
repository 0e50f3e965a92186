/*
 * Checks the conversion of rational media times to host-clock nanoseconds. Times go straight
 * through when there is no clock or the clock is the host's own; otherwise the clock converts them
 * first. Times that cannot be placed on the host timeline give an empty result.
 */
#include <gtest/gtest.h>

#include "capture-server/src/video/media_clock.h"

namespace qmaudio {
namespace {

// A session clock that runs a fixed number of seconds behind the host clock.
class OffsetClock final : public IMediaClockSource {
 public:
  OffsetClock(bool host, std::int64_t offset_seconds) : host_(host), offset_(offset_seconds) {}
  bool isHostTimeClock() const override { return host_; }
  MediaTime convertToHostTime(const MediaTime& time) const override {
    ++conversions;
    // The offset in seconds is scaled to the units of the time: 2/1 with an offset of 5 becomes
    // 7/1.
    return MediaTime::make(time.value + offset_ * time.timescale, time.timescale);
  }
  // Mutable because the conversion is a const method and the tests still need to count it.
  mutable int conversions = 0;

 private:
  bool host_;
  std::int64_t offset_;
};

TEST(MediaClock, HostNanoseconds) {
  // Both special times also carry the valid flag, so testing that flag alone would let them pass
  // as 0 seconds.
  const MediaTime indefinite{0, 1, MediaTime::valid | MediaTime::indefinite};
  const MediaTime negative_infinity{0, 1, MediaTime::valid | MediaTime::negativeInfinity};
  const struct {
    const char* label;
    MediaTime time;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"seconds", MediaTime::make(3, 1), 3'000'000'000u},
      {"rational", MediaTime::make(1001, 30000), 33'366'667u},  // 33366666.67 rounded
      {"nanosecond scale", MediaTime::make(123'456'789'012, 1'000'000'000), 123'456'789'012u},
      {"half rounds up", MediaTime::make(1, 2'000'000'000), 1u},
      {"zero", MediaTime::make(0, 600), 0u},
      {"invalid", MediaTime{}, std::nullopt},
      {"zero timescale", MediaTime{1, 0, MediaTime::valid}, std::nullopt},
      {"indefinite", indefinite, std::nullopt},
      {"infinite", negative_infinity, std::nullopt},
      {"before the host clock's zero", MediaTime::make(-1, 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaClock::hostNs(c.time, nullptr), c.expected) << c.label;
}

TEST(MediaClock, OnlyOtherClocksConvert) {
  OffsetClock host(true, 5);
  EXPECT_EQ(MediaClock::hostNs(MediaTime::make(2, 1), &host), 2'000'000'000u);
  EXPECT_EQ(host.conversions, 0);
  OffsetClock session(false, 5);
  EXPECT_EQ(MediaClock::hostNs(MediaTime::make(2, 1), &session), 7'000'000'000u);
  EXPECT_EQ(session.conversions, 1);
  // An invalid time is refused before the clock is asked, so the conversion count stays at 1.
  EXPECT_EQ(MediaClock::hostNs(MediaTime{}, &session), std::nullopt);
  EXPECT_EQ(session.conversions, 1);
}

}  // namespace
}  // namespace qmaudio
