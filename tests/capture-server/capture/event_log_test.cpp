/*
 * Checks how the event log numbers, bounds, converts and hands out its events. A reader keeps the
 * number of the last event it saw as its mark and asks for what comes after it: newer answers at
 * once, while wait blocks until such an event exists or its limit in seconds has passed. Most
 * checks compare only the numbers, which seqs extracts.
 */
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "capture-server/src/capture/event_log.h"
#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/host_clock.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;

std::vector<std::int64_t> seqs(const std::vector<CaptureEvent>& events) {
  std::vector<std::int64_t> out;
  for (const CaptureEvent& event : events) out.push_back(event.seq);
  return out;
}

TEST(EventLogTest, NumbersFromOneAndReturnsTheTailAfterAReadersMark) {
  EventLog log;
  EXPECT_TRUE(log.newer(0).empty());
  // The clock is read on both sides of the appends, so the stamps must come from the same host
  // clock to fall in between.
  const std::uint64_t before = host_time_ns();
  EXPECT_EQ(log.append("a", {}), 1);
  EXPECT_EQ(log.append("b", {}), 2);
  EXPECT_EQ(log.append("c", {}), 3);
  const std::uint64_t after = host_time_ns();
  const auto all = log.newer(0);
  EXPECT_EQ(seqs(all), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(all[1].type, "b");
  EXPECT_GE(all[0].tNs, before);
  EXPECT_LE(all[2].tNs, after);
  EXPECT_LE(all[0].tNs, all[2].tNs);
  EXPECT_EQ(seqs(log.newer(2)), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(log.newer(3).empty());
  // A mark beyond the newest event is no error and finds nothing; a negative one returns
  // everything held.
  EXPECT_TRUE(log.newer(99).empty());
  EXPECT_EQ(seqs(log.newer(-5)).size(), 3u);
}

TEST(EventLogTest, HoldsOnlyTheNewestTenThousand) {
  EventLog log;
  for (int k = 0; k < 10001; ++k) log.append("tick", {});
  const auto held = log.newer(0);
  ASSERT_EQ(held.size(), 10000u);
  // Numbers are not reused when old events drop out: after 10001 appends event 1 is gone and 2 to
  // 10001 remain.
  EXPECT_EQ(held.front().seq, 2);
  EXPECT_EQ(held.back().seq, 10001);
  EXPECT_EQ(seqs(log.newer(9999)), (std::vector<std::int64_t>{10000, 10001}));
}

TEST(EventLogTest, JsonFormKeepsTheLogsOwnNumberTimeAndType) {
  EventLog log;
  // Three of the fields collide with the log's own keys and must lose, so the result has those
  // three keys plus track, four in all.
  log.append("segment_closed", JsonObject{{"seq", 77}, {"tNs", "x"}, {"type", "forged"}, {"track", "mic"}});
  const CaptureEvent event = log.newer(0).front();
  const JsonObject json = event.json();
  EXPECT_EQ(json.at("seq"), JsonValue(1));
  EXPECT_EQ(json.at("tNs"), JsonValue(event.tNs));
  EXPECT_EQ(json.at("type"), JsonValue("segment_closed"));
  EXPECT_EQ(json.at("track"), JsonValue("mic"));
  EXPECT_EQ(json.size(), 4u);
}

TEST(EventLogTest, WaitReturnsEarlyOnAnAppendAndEmptyAtItsDeadline) {
  EventLog log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(log.wait(0, 0.2).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // Two readers with different marks: both wake on the first append, the one already past
  // it goes back to waiting for the second.
  log.append("first", {});
  auto early = std::async(std::launch::async, [&log] { return log.wait(1, 10.0); });
  auto later = std::async(std::launch::async, [&log] { return log.wait(2, 10.0); });
  // Lets both readers reach their wait. One that comes late still gets the same events, so the
  // sleep affects only what is exercised, not the outcome.
  std::this_thread::sleep_for(50ms);
  log.append("second", {});
  ASSERT_EQ(early.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seqs(early.get()), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  log.append("third", {});
  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seqs(later.get()), (std::vector<std::int64_t>{3}));
  // Events already held come back without waiting.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(seqs(log.wait(0, 10.0)).size(), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qmaudio
