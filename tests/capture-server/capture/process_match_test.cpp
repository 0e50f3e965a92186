/*
 * Checks the rule that picks audio processes by bundle identifier, and the tracker that decides
 * when a picked process is armed. The rule is read from JSON and filters a process list. The
 * tracker is given one list after another with the time of each, remembers what it saw before, and
 * returns events, which describe turns into short text so that a scenario can be written as a
 * table.
 */
#include <gtest/gtest.h>

#include "capture-server/src/capture/process_match.h"
#include "capture-server/src/json/json_reader.h"

namespace qmaudio {
namespace {

std::optional<ProcessMatch> match_from(const char* json) { return ProcessMatch::init(read_json_object(json).value()); }

TEST(ProcessMatchTest, ReadsTheRuleFromJson) {
  struct Case {
    const char* json;
    std::optional<ProcessMatch> expected;
  };
  // The keys differ in strictness. A missing or malformed bundleIds refuses the rule, even when
  // prefixes are given, and an empty list passes only with a prefix beside it. A bundlePrefixes or
  // deferUntilIO of the wrong type falls back to no prefixes or true; one number among the
  // prefixes drops the whole list, "p" included. An empty string in either list refuses the rule.
  // Keys are case-sensitive, so "BundleIds" is ignored.
  const Case cases[] = {
      {R"({"bundleIds":["a.b"]})", ProcessMatch{{"a.b"}, {}, true}},
      {R"({"bundleIds":[],"bundlePrefixes":["com.x."]})", ProcessMatch{{}, {"com.x."}, true}},
      {R"({"bundleIds":["a"],"bundlePrefixes":"com.x.","deferUntilIO":false})", ProcessMatch{{"a"}, {}, false}},
      {R"({"bundleIds":["a"],"bundlePrefixes":["p",3]})", ProcessMatch{{"a"}, {}, true}},
      {R"({"bundleIds":["a"],"deferUntilIO":"no"})", ProcessMatch{{"a"}, {}, true}},
      {R"({"bundleIds":["a"],"deferUntilIO":null,"BundleIds":[""]})", ProcessMatch{{"a"}, {}, true}},
      {R"({"bundleIds":[]})", std::nullopt},
      {R"({"bundlePrefixes":["com.x."]})", std::nullopt},
      {R"({"bundleIds":"a"})", std::nullopt},
      {R"({"bundleIds":["a",1]})", std::nullopt},
      {R"({"bundleIds":["a",""]})", std::nullopt},
      {R"({"bundleIds":["a"],"bundlePrefixes":[""]})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_from(c.json), c.expected) << c.json;
}

TEST(ProcessMatchTest, SelectsByExactIdentifierOrPrefixKeepingOrder) {
  const ProcessMatch match{{"com.app", "org.Tool"}, {"com.suite."}, true};
  const std::vector<AudioProcessInfo> processes{
      {1, 10, "com.suite.writer", false, false}, {2, 11, "com.app", true, false},    {3, 12, "", true, true},
      {4, 13, "com.suite.", false, false},       {5, 14, "com.suite", false, false}, {6, 15, "org.tool", false, false},
      {7, 16, "com.app.helper", false, false},   {8, 17, "com.app", false, false},
  };
  std::vector<std::uint32_t> ids;
  for (const AudioProcessInfo& p : match.select(processes)) ids.push_back(p.objectID);
  // 1 and 4 match the prefix, 2 and 8 the exact identifier. 5 lacks the prefix's final dot, 6
  // differs in case, 7 is longer than the identifier, and 3 has none.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 4, 8}));
  // A prefix that equals a whole identifier selects it; an exact identifier selects no longer one.
  const ProcessMatch by_prefix{{}, {"com.app"}, true};
  // As a prefix, "com.app" takes 2, 7 and 8.
  EXPECT_EQ(by_prefix.select(processes).size(), 3u);
}

// Names the events for comparison: D(id), A(id,deferred,ioSeenAfter,settled,already), R(id,ran).
std::string describe(const std::vector<ArmTracker::Event>& events) {
  std::string out;
  for (const auto& event : events) {
    char text[96];
    if (auto* d = std::get_if<ArmTracker::Deferred>(&event))
      std::snprintf(text, sizeof text, "D%u ", d->process.objectID);
    else if (auto* a = std::get_if<ArmTracker::Armed>(&event))
      std::snprintf(text, sizeof text, "A%u(%.1f,%.1f,%.1f,%d) ", a->process.objectID, a->deferredMs, a->ioSeenAfterMs,
                    a->settledMs, a->alreadyRunning);
    else if (auto* r = std::get_if<ArmTracker::Reset>(&event))
      std::snprintf(text, sizeof text, "R%u(%.1f) ", r->process.objectID, r->ranForMs);
    out += text;
  }
  return out;
}

// The last two flags tell playing from recording, and the tracker counts either as running IO. The
// process id is derived from the object id so that the two differ.
AudioProcessInfo idle(std::uint32_t id) { return {id, static_cast<std::int32_t>(id) + 100, "b", false, false}; }
AudioProcessInfo playing(std::uint32_t id) { return {id, static_cast<std::int32_t>(id) + 100, "b", true, false}; }
AudioProcessInfo recording(std::uint32_t id) { return {id, static_cast<std::int32_t>(id) + 100, "b", false, true}; }

TEST(ArmTrackerTest, StepsThroughDeferralRunsAndResets) {
  constexpr std::uint64_t s = 1000000000, ms = 1000000, t0 = 50 * s;
  struct Step {
    std::vector<AudioProcessInfo> processes;
    std::uint64_t now;
    bool initial;
    bool defer;
    const char* events;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // In the deferral scenario the process is first seen at t0, its IO at 2 s, and it is armed at 3
  // s: 3000 ms deferred, IO after 2000, settled for 1000. At 2.999 s nothing happens yet. A run
  // that ends after 400 ms gives a reset, and the next one, from 600 ms, needs its own full
  // second, so arming comes at 1600 ms. A process already running at the initial observation skips
  // the wait.
  const Scenario scenarios[] = {
      {"without deferral everything is armed at once, once",
       {{{idle(1), playing(2)}, t0, true, false, "A1(0.0,0.0,0.0,1) A2(0.0,0.0,0.0,1) "},
        {{idle(1), playing(2)}, t0 + s, false, false, ""},
        {{idle(3)}, t0 + 2 * s, false, false, "A3(0.0,0.0,0.0,0) "}}},
      {"running at the initial observation arms at once",
       {{{recording(1)}, t0, true, true, "A1(0.0,0.0,0.0,1) "}, {{playing(1)}, t0 + s, false, true, ""}}},
      {"idle first, then a second of IO",
       {{{idle(1)}, t0, true, true, "D1 "},
        {{playing(1)}, t0 + 2 * s, false, true, ""},
        {{playing(1)}, t0 + 2 * s + 999 * ms, false, true, ""},
        {{playing(1)}, t0 + 3 * s, false, true, "A1(3000.0,2000.0,1000.0,0) "},
        {{idle(1)}, t0 + 4 * s, false, true, ""}}},
      {"a run that ends early resets and the next run holds anew",
       {{{playing(1)}, t0, false, true, "D1 "},
        {{idle(1)}, t0 + 400 * ms, false, true, "R1(400.0) "},
        {{idle(1)}, t0 + 500 * ms, false, true, ""},
        {{playing(1)}, t0 + 600 * ms, false, true, ""},
        {{playing(1)}, t0 + 1600 * ms, false, true, "A1(1600.0,600.0,1000.0,0) "}}},
      {"first found running later: IO seen right away",
       {{{playing(1)}, t0, false, true, "D1 "},
        {{playing(1)}, t0 + 1250 * ms, false, true, "A1(1250.0,0.0,1250.0,0) "}}},
      {"a process that leaves the list is forgotten",
       {{{idle(1)}, t0, true, false, "A1(0.0,0.0,0.0,1) "},
        {{}, t0 + s, false, false, ""},
        {{idle(1)}, t0 + 2 * s, false, true, "D1 "},
        {{}, t0 + 3 * s, false, true, ""},
        {{playing(1)}, t0 + 4 * s, false, true, "D1 "}}},
      {"events follow the order of the list",
       {{{idle(2), playing(1), idle(3)}, t0, true, true, "D2 A1(0.0,0.0,0.0,1) D3 "}}},
      {"milliseconds round halves away from zero",
       {{{playing(1)}, t0, false, true, "D1 "},
        {{playing(1)}, t0 + s + 50000, false, true, "A1(1000.1,0.0,1000.1,0) "}}},
  };
  for (const Scenario& scenario : scenarios) {
    // Each scenario starts with an empty tracker, while its steps share one, since the events
    // depend on what earlier steps observed.
    ArmTracker tracker;
    int index = 0;
    for (const Step& step : scenario.steps)
      EXPECT_EQ(describe(tracker.observe(step.processes, step.now, step.initial, step.defer)), step.events)
          << scenario.name << ", step " << index++;
  }
  // Nanoseconds become milliseconds with one decimal: 1.449999 gives 1.4, and the exact half 1.45
  // goes up to 1.5.
  EXPECT_EQ(ArmTracker::milliseconds(1449999), 1.4);
  EXPECT_EQ(ArmTracker::milliseconds(1450000), 1.5);
}

}  // namespace
}  // namespace qmaudio
