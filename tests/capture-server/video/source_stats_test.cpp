/*
 * Compares the exact JSON that SourceStats produces with expected text, first for a running source
 * and then for a segment closed by rollSegment(). The fields are public and shared under `lock`,
 * so the tests set them directly, as a recorder would, and then read the result. Rolling returns
 * the closed segment's JSON and resets the same object for the next file, so both the returned
 * text and the remaining fields are checked. A last test covers WriteGate, which decides by time
 * whether a sample may be written.
 */
#include <functional>
#include <gtest/gtest.h>

#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/video/source_stats.h"

namespace qmaudio {
namespace {

// Keys come out in alphabetical order, so the expected strings must list them that way too.
std::string text(const JsonObject& object) { return write_json(JsonValue(object)).value(); }

// A step the recorder or the monitor takes; those touching fields hold the lock as the
// recorders do.
using Step = std::function<void(SourceStats&)>;

// Wraps a change of plain fields so that it runs under the lock. Steps that call monitoring() or
// fail() are passed without this wrapper.
Step locked(std::function<void(SourceStats&)> change) {
  // Captures `change` by copy, because the step is stored in the table and runs long after this
  // call has returned.
  return [change](SourceStats& s) {
    std::lock_guard guard(s.lock);
    change(s);
  };
}

// The kind decides which counters appear. Camera, screen and window report writerDropped, and the
// latter two add framesIdle and framesIncomplete. Both audio kinds report gapFrames instead, and
// system adds silenceFrames.
TEST(SourceStats, JsonAfterEachSequence) {
  const struct {
    const char* kind;
    std::vector<Step> steps;
    // A source with `writes` off shows a null file and "written":false. The other rows have no
    // "written" key.
    std::string expected;
  } cases[] = {
      {"camera", {},
       R"({"file":"x.mp4","firstSampleNs":null,"framesDropped":0,"framesWritten":0,"kind":"camera",)"
       R"("lastSampleNs":null,"name":"x","state":"opening","writerDropped":0})"},
      {"screen", {[](SourceStats& s) { s.monitoring(); }},
       R"({"file":"x.mp4","firstSampleNs":null,"framesDropped":0,"framesIdle":0,"framesIncomplete":0,)"
       R"("framesWritten":0,"kind":"screen","lastSampleNs":null,"name":"x","state":"monitoring","writerDropped":0})"},
      {"system", {},
       R"({"file":"x.mp4","firstSampleNs":null,"framesDropped":0,"framesWritten":0,"gapFrames":0,"kind":"system",)"
       R"("lastSampleNs":null,"name":"x","silenceFrames":0,"state":"opening"})"},
      {"microphone", {locked([](SourceStats& s) { s.writes = false; })},
       R"({"file":null,"firstSampleNs":null,"framesDropped":0,"framesWritten":0,"gapFrames":0,"kind":"microphone",)"
       R"("lastSampleNs":null,"name":"x","state":"opening","written":false})"},
      // The first failure's reason stays; a stop does not undo a failure.
      {"window",
       {[](SourceStats& s) { s.fail("writer_failed"); }, [](SourceStats& s) { s.fail("device_not_found"); },
        [](SourceStats& s) { s.monitoring(); }},
       R"({"file":"x.mp4","firstSampleNs":null,"framesDropped":0,"framesIdle":0,"framesIncomplete":0,)"
       R"("framesWritten":0,"kind":"window","lastSampleNs":null,"name":"x","reason":"writer_failed",)"
       R"("state":"failed","writerDropped":0})"},
      // 31 frames over one second; the recorder's entries never override fixed keys.
      {"camera",
       {locked([](SourceStats& s) {
         // Entries of `info` are merged into the top level of the JSON, beside the fixed keys.
         s.info["device"] = JsonObject{{"uid", "A"}};
         // Collides with a fixed key on purpose: the output must show "recording" from the field,
         // not this value.
         s.info["state"] = "bogus";
         s.state = "recording";
         s.firstSampleNs = 1'000'000'000;
         s.lastSampleNs = 2'000'000'000;
         s.endNs = 2'000'000'001;
         // A negative latency is reported as it is, not clamped to zero.
         s.firstArrivalLatencyNs = -5;
         // The rate counts the intervals between frames: (31 - 1) over 1 s gives 30, where
         // dividing the frame count itself would give 31.
         s.framesWritten = 31;
         // A zero loss and a false paddingFailed leave no key in the output. The microphone row
         // below sets both and sees them appear.
         s.framesLost = 0;
         s.paddingFailed = false;
       })},
       R"({"device":{"uid":"A"},"endNs":2000000001,"file":"x.mp4","firstArrivalLatencyNs":-5,)"
       R"("firstSampleNs":1000000000,"framesDropped":0,"framesWritten":31,"kind":"camera",)"
       R"("lastSampleNs":2000000000,"measuredFps":30,"name":"x","state":"recording","writerDropped":0})"},
      // Rounded to hundredths: 3 frames over 0.3 s is 6.666…
      {"screen",
       {locked([](SourceStats& s) {
         // Zero is a real time here, distinct from an unset one: it prints as 0 rather than null
         // and still allows a rate, (3 - 1) / 0.3 s.
         s.firstSampleNs = 0;
         s.lastSampleNs = 300'000'000;
         s.framesWritten = 3;
       })},
       R"({"file":"x.mp4","firstSampleNs":0,"framesDropped":0,"framesIdle":0,"framesIncomplete":0,)"
       R"("framesWritten":3,"kind":"screen","lastSampleNs":300000000,"measuredFps":6.67,"name":"x",)"
       R"("state":"opening","writerDropped":0})"},
      // One frame, equal times, or an audio source: no rate.
      {"camera",
       {locked([](SourceStats& s) {
         s.firstSampleNs = 5;
         s.lastSampleNs = 5;
         s.framesWritten = 1;
       })},
       R"({"file":"x.mp4","firstSampleNs":5,"framesDropped":0,"framesWritten":1,"kind":"camera",)"
       R"("lastSampleNs":5,"name":"x","state":"opening","writerDropped":0})"},
      {"camera",
       {locked([](SourceStats& s) {
         s.firstSampleNs = 5;
         s.lastSampleNs = 5;
         // Several frames but no time between first and last, so a rate would divide by zero.
         s.framesWritten = 9;
       })},
       R"({"file":"x.mp4","firstSampleNs":5,"framesDropped":0,"framesWritten":9,"kind":"camera",)"
       R"("lastSampleNs":5,"name":"x","state":"opening","writerDropped":0})"},
      {"microphone",
       {locked([](SourceStats& s) {
         s.firstSampleNs = 0;
         s.lastSampleNs = 1'000'000'000;
         // For audio these are sample frames, so no measuredFps is given even though the times
         // would allow one.
         s.framesWritten = 48000;
         s.framesLost = 480;
         s.paddingFailed = true;
       })},
       R"({"file":"x.mp4","firstSampleNs":0,"framesDropped":0,"framesLost":480,"framesWritten":48000,)"
       R"("gapFrames":0,"kind":"microphone","lastSampleNs":1000000000,"name":"x","paddingFailed":true,)"
       R"("state":"opening"})"},
  };
  for (const auto& c : cases) {
    SourceStats stats("x", c.kind, "x.mp4");
    // Steps act on one object in order, so a later step meets the state left by the earlier ones,
    // as in the row with two failures.
    for (const Step& step : c.steps) step(stats);
    EXPECT_EQ(text(stats.json()), c.expected) << c.expected;
  }
}

// What the live object must hold once the roll is done, as opposed to the JSON returned for the
// closed segment.
struct After {
  std::string state;
  bool rolledFailed;
  std::string fileName;
};

// Follows both sides of a roll. The closed segment reads "stopped", or "failed" when it or the
// source has a reason. The source itself goes from recording back to monitoring, stays "opening"
// if it had not got further, and stays "failed" if it had failed.
TEST(SourceStats, RollingASegment) {
  // Gives every counter and time a value, so the checks for cleared fields after the roll can't
  // pass merely because nothing was set.
  const auto recorded = [](SourceStats& s) {
    s.state = "recording";
    s.firstSampleNs = 1'000'000'000;
    s.lastSampleNs = 1'500'000'000;
    // Later than the last sample, yet without effect on the rate: (2 - 1) frames over the 0.5 s
    // between samples gives 2, while measuring to this time would give 1.67.
    s.endNs = 1'600'000'000;
    s.firstArrivalLatencyNs = 1;
    s.framesWritten = s.framesDropped = s.writerDropped = s.framesIdle = s.framesIncomplete = 2;
    s.gapFrames = s.silenceFrames = s.framesLost = 2;
    s.paddingFailed = true;
  };
  const struct {
    // Runs with `stats.lock` already held, so it sets fields without taking the lock.
    std::function<void(SourceStats&)> before;
    // Here "written" is always present. It is true only in the row whose segment holds frames and
    // has no failure.
    std::string closed;
    After after;
  } cases[] = {
      {recorded,
       R"({"endNs":1600000000,"file":"c.mp4","firstArrivalLatencyNs":1,"firstSampleNs":1000000000,"framesDropped":2,)"
       R"("framesLost":2,"framesWritten":2,"kind":"camera","lastSampleNs":1500000000,"measuredFps":2,"name":"c",)"
       R"("paddingFailed":true,"state":"stopped","writerDropped":2,"written":true})",
       {"monitoring", false, "c-s2.mp4"}},
      // An empty file is reported as this segment's failure, not the source's.
      {[&](SourceStats& s) {
         recorded(s);
         s.segmentReason = "no_samples";
         // Must follow recorded(), which sets this to 2. With no frames the closed JSON also loses
         // its measuredFps, although both sample times remain.
         s.framesWritten = 0;
       },
       R"({"endNs":1600000000,"file":"c.mp4","firstArrivalLatencyNs":1,"firstSampleNs":1000000000,"framesDropped":2,)"
       R"("framesLost":2,"framesWritten":0,"kind":"camera","lastSampleNs":1500000000,"name":"c","paddingFailed":true,)"
       R"("reason":"no_samples","state":"failed","writerDropped":2,"written":false})",
       {"monitoring", false, "c-s2.mp4"}},
      {[](SourceStats& s) { s.segmentReason = "unreadable"; },
       R"({"file":"c.mp4","firstSampleNs":null,"framesDropped":0,"framesWritten":0,"kind":"camera",)"
       R"("lastSampleNs":null,"name":"c","reason":"unreadable","state":"failed","writerDropped":0,"written":false})",
       {"opening", false, "c-s2.mp4"}},
      // A failed source keeps its own state and reason, whatever the segment says.
      {[&](SourceStats& s) {
         s.state = "failed";
         s.reason = "writer_failed";
         s.segmentReason = "no_samples";
         s.firstSampleNs = 10;
       },
       R"({"file":"c.mp4","firstSampleNs":10,"framesDropped":0,"framesWritten":0,"kind":"camera",)"
       R"("lastSampleNs":null,"name":"c","reason":"writer_failed","state":"failed","writerDropped":0,"written":false})",
       {"failed", true, "c-s2.mp4"}},
      {[](SourceStats& s) {
         // Writing nothing is no failure: the segment closes as "stopped" with a null file and
         // "written":false.
         s.writes = false;
         s.firstSampleNs = 10;
         s.state = "recording";
       },
       R"({"file":null,"firstSampleNs":10,"framesDropped":0,"framesWritten":0,"kind":"camera",)"
       R"("lastSampleNs":null,"name":"c","state":"stopped","writerDropped":0,"written":false})",
       {"monitoring", false, "c-s2.mp4"}},
  };
  for (const auto& c : cases) {
    SourceStats stats("c", "camera", "c.mp4");
    // Held for the whole row, so rollSegment() runs under its caller's lock and the fields below
    // are read under it too.
    std::lock_guard guard(stats.lock);
    c.before(stats);
    // The text still names the old file, while the object has already moved on to the new one.
    EXPECT_EQ(text(stats.rollSegment("c-s2.mp4")), c.closed);
    EXPECT_EQ(stats.state, c.after.state) << c.closed;
    EXPECT_EQ(stats.rolledFailed, c.after.rolledFailed) << c.closed;
    EXPECT_EQ(stats.fileName, c.after.fileName);
    // The segment's reason must not leak into the next segment. This holds for the failed source
    // too.
    EXPECT_FALSE(stats.segmentReason);
    EXPECT_FALSE(stats.firstSampleNs || stats.lastSampleNs || stats.endNs || stats.firstArrivalLatencyNs);
    // Each counter starts again from zero, so the next segment's JSON reports that segment alone.
    for (std::int64_t counter : {stats.framesWritten, stats.framesDropped, stats.writerDropped, stats.framesIdle,
                                 stats.framesIncomplete, stats.gapFrames, stats.silenceFrames, stats.framesLost})
      EXPECT_EQ(counter, 0);
    EXPECT_FALSE(stats.paddingFailed);
  }
}

// An empty t0Ns means not armed, and then no time is admitted. Once set, the start time itself is
// included.
TEST(WriteGate, AdmitsOnlyFromTheStartTimeOnceArmed) {
  WriteGate gate;
  EXPECT_FALSE(gate.admits(0));
  // Rules out treating "not armed" as the largest possible start time, which would admit this one
  // value.
  EXPECT_FALSE(gate.admits(UINT64_MAX));
  gate.t0Ns = 100;
  EXPECT_FALSE(gate.admits(99));
  EXPECT_TRUE(gate.admits(100));
  EXPECT_TRUE(gate.admits(101));
  // Clearing the time disarms the gate, so 101, admitted a moment ago, is refused.
  gate.t0Ns.reset();
  EXPECT_FALSE(gate.admits(101));
}

}  // namespace
}  // namespace qmaudio
