/*
 * Exercises the registry that creates, finds, starts, stops and forgets monitors. The Registry
 * fixture hands it a factory for scripted recorders and a clock that moves only through advance,
 * which is what makes recording limits and clean-up sweeps fall due. Waits for slow recorders run
 * in real time instead, so those tests use threads and short finish times. The script is read when
 * a recorder is made and must be set before create. stateLines counts the recording-count
 * callbacks, which are expected at a monitor's first start and at its stop.
 */
#include "capture-server/src/video/video_captures.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <gtest/gtest.h>
#include <sstream>

#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/src/json/json_reader.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/scripted_recorder.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::ScriptedRecorder;
using Spec = VideoCaptureSpec;

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kStart = 1000 * kSecond;
// What a busy machine may add to a timed wait before the waiting thread runs again.
constexpr double kSchedulingSlackSeconds = 0.5;

// A registry on a clock the test moves, whose recorders are scripted fakes that deliver at once.
struct Registry {
  // The callbacks below hold this, so a Registry has to stay where it was built. Passing another
  // newId lets a test make identifiers fail.
  explicit Registry(VideoCaptures::NewId newId = VideoCaptures::randomId) {
    captures = VideoCaptures::make(
        [this](const Spec::Source&, std::shared_ptr<SourceStats> stats, const std::string& file) {
          auto recorder = ScriptedRecorder::make(std::move(stats), file, script);
          // Delivers before the recorder is handed over, so a test can call start right after
          // create without being refused as not ready.
          recorder->deliver(time->now_ns());
          fakes.push_back(recorder);
          return recorder;
        },
        time, std::move(newId));
    captures->setOnRecordingCountChange([this] { ++stateLines; });
  }

  // Two sources, which the registry names "camera" and "mic". An empty dir means the fixture's own
  // scratch directory, so two default specs collide on purpose.
  Spec spec(std::optional<std::int64_t> maxSeconds = std::nullopt, std::string dir = "") {
    Spec s;
    s.dir = dir.empty() ? scratch.path() : dir;
    s.sources = {Spec::Source{Spec::Camera{"cam-1", {}, {}, {}}}, Spec::Source{Spec::Microphone{}}};
    s.maxSeconds = maxSeconds;
    return s;
  }
  // For monitors that must be created: on a refusal std::get throws and the test ends. Tests that
  // expect a refusal call captures->create themselves.
  std::shared_ptr<VideoCapture> create(const Spec& s) {
    auto made = captures->create(s);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<VideoCapture>>(made));
    return std::get<std::shared_ptr<VideoCapture>>(made);
  }
  void start(const std::shared_ptr<VideoCapture>& monitor) {
    EXPECT_TRUE(std::holds_alternative<VideoCaptures::Started>(captures->start(monitor)));
  }
  void advance(std::chrono::nanoseconds by) { time->advance(by); }

  std::shared_ptr<platform::ManualTimeSource> time = std::make_shared<platform::ManualTimeSource>(kStart);
  ScratchDir scratch;
  ScriptedRecorder::Script script;
  std::vector<std::shared_ptr<ScriptedRecorder>> fakes;
  // Atomic because a stop, and with it the callback, may run on another thread than the test's.
  std::atomic<int> stateLines{0};
  // Declared last so that it is released first, while the clock, script and recorder list its
  // callbacks use still exist.
  std::shared_ptr<VideoCaptures> captures;
};

// Turns a member into text for comparison. "(absent)" means there is no such key; "?" means it
// holds something other than a string or an integer, such as null or a boolean.
std::string member(const JsonObject& object, const std::string& key) {
  const JsonValue* value = find_member(object, key);
  if (value == nullptr) return "(absent)";
  if (auto* s = value->as_string()) return *s;
  if (auto n = value->as_integer()) return std::to_string(*n);
  return "?";
}

// An empty vector in the microphone's second field means it is metered without a file, so its name
// has no extension; leaving the field out is a different case.
TEST(VideoCaptures, ArmedSummaryNamesFilesAndMeteredMicrophones) {
  Spec spec;
  spec.sources = {Spec::Source{Spec::Camera{"a", {}, {}, {}}}, Spec::Source{Spec::Screen{1, {}}},
                  Spec::Source{Spec::Microphone{std::nullopt, std::vector<int>{}}}};
  EXPECT_EQ(VideoCaptures::armedSummary(spec), "camera.mp4+screen.mp4+mic (metered only)");
}

TEST(VideoCaptures, CreateRegistersOpensAndMarksMeteredMicrophones) {
  Registry r;
  auto spec = r.spec();
  spec.sources[1] = Spec::Source{Spec::Microphone{std::nullopt, std::vector<int>{}}};
  auto monitor = r.create(spec);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(monitor->id.size(), 36u);
  EXPECT_EQ(monitor->id.find_first_of("ABCDEF"), std::string::npos) << "lower case";
  EXPECT_EQ(r.captures->byID(monitor->id), monitor);
  ASSERT_EQ(r.fakes.size(), 2u);
  EXPECT_EQ(r.fakes[0]->calls().front(), "open");
  EXPECT_EQ(r.fakes[0]->file(), r.scratch.file("camera.mp4"));
  // The stats are shared with the recorder, so their lock is held while writes is read. The
  // microphone's empty list must have turned writing off.
  std::lock_guard guard(r.fakes[1]->stats()->lock);
  EXPECT_FALSE(r.fakes[1]->stats()->writes);
}

// Both monitors would write capture.json in the same directory, so the second is refused with that
// file's name. Deleting the first frees the directory for another create.
TEST(VideoCaptures, OneOpenMonitorPerDirectory) {
  Registry r;
  auto first = r.create(r.spec());
  auto second = r.captures->create(r.spec());
  ASSERT_TRUE(std::holds_alternative<Spec::Refusal>(second));
  EXPECT_EQ(std::get<Spec::Refusal>(second), (Spec::Refusal{Spec::Refusal::Case::exists, "capture.json"}));
  EXPECT_TRUE(r.captures->deleteMonitor(first, 1));
  EXPECT_EQ(r.captures->byID(first->id), nullptr);
  r.create(r.spec());
}

TEST(VideoCaptures, OpenMonitorsAreBoundedAndAStoppedOneMakesRoom) {
  Registry r;
  // One directory for each monitor and one spare, so that the refusal below is about the number of
  // monitors and not about a directory in use.
  std::vector<ScratchDir> dirs(VideoCaptures::kMaxOpen + 1);
  std::vector<std::shared_ptr<VideoCapture>> monitors;
  for (int index = 0; index < VideoCaptures::kMaxOpen; ++index) monitors.push_back(r.create(r.spec(std::nullopt, dirs[index].path())));
  const std::size_t made = r.fakes.size();
  auto refused = r.captures->create(r.spec(std::nullopt, dirs.back().path()));
  ASSERT_TRUE(std::holds_alternative<Spec::Refusal>(refused));
  EXPECT_EQ(std::get<Spec::Refusal>(refused).what, Spec::Refusal::Case::tooMany);
  EXPECT_EQ(r.fakes.size(), made) << "no recorder is made for a refused monitor";
  // A stopped monitor stays readable for a while but no longer counts.
  r.start(monitors.front());
  ASSERT_TRUE(r.captures->stop(monitors.front(), "requested", 1));
  // Uses the directory of the refused monitor again, which shows that the refusal did not leave it
  // taken.
  r.create(r.spec(std::nullopt, dirs.back().path()));
}

TEST(VideoCaptures, NoMonitorWithoutAnIdentifier) {
  // An identifier source that yields nothing. The create must then be refused before it makes a
  // recorder.
  Registry r([] { return std::optional<std::string>(); });
  ScratchDir other;
  for (const std::string& dir : {r.scratch.path(), other.path()}) {
    auto refused = r.captures->create(r.spec(std::nullopt, dir));
    ASSERT_TRUE(std::holds_alternative<Spec::Refusal>(refused));
    EXPECT_EQ(std::get<Spec::Refusal>(refused),
              (Spec::Refusal{Spec::Refusal::Case::failed, "the random source failed; no monitor id can be made"}));
  }
  EXPECT_TRUE(r.fakes.empty()) << "nothing was made, so nothing was started";
  EXPECT_EQ(r.captures->byID(""), nullptr);
}

// Two stops overlap, the first held up for 300 ms by its recorders. The second must get the first
// one's result, and the pair must produce one log line and one callback.
TEST(VideoCaptures, StopsThatMeetReportOnce) {
  Registry r;
  r.script.finishTime = 300ms;
  auto monitor = r.create(r.spec());
  r.start(monitor);
  ::testing::internal::CaptureStderr();
  std::thread first([&] { r.captures->stop(monitor, "requested", 1); });
  // Without this wait the second stop could get in first, and the reason would be max_seconds.
  EXPECT_TRUE(testing::eventually([&] { return monitor->state() == "stopping"; }));
  auto second = r.captures->stop(monitor, "max_seconds", 1);
  // Joined before the captured log is read, so that whatever the first stop writes is in it.
  first.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second);
  EXPECT_EQ(member(*second, "stopReason"), "requested");
  EXPECT_EQ(r.stateLines, 2) << "one at the start, one at the stop";
  const std::string stopped = "[audio] video monitor " + monitor->id + " stopped (";
  EXPECT_NE(log.find(stopped), std::string::npos) << log;
  // The first and the last match are at the same place, so the line occurs exactly once.
  EXPECT_EQ(log.find(stopped), log.rfind(stopped)) << log;
}

// Delete and start compete for the same monitor, and whichever comes first wins. The slow finish
// holds the close open long enough for a start to arrive in the middle of it.
TEST(VideoCaptures, DeleteAndStartNeverLoseARecordingMonitor) {
  Registry r;
  r.script.finishTime = 300ms;
  auto monitor = r.create(r.spec());
  // A start while the close stops the recorders is refused, and the close completes.
  std::thread closing([&] { EXPECT_TRUE(r.captures->deleteMonitor(monitor, 1)); });
  EXPECT_TRUE(testing::eventually([&] { return monitor->state() == "stopping"; }));
  auto refused = r.captures->start(monitor);
  closing.join();
  ASSERT_TRUE(std::holds_alternative<VideoCapture::StartRefusal>(refused));
  EXPECT_EQ(std::get<VideoCapture::StartRefusal>(refused).what, VideoCapture::StartRefusal::Case::closed);
  EXPECT_EQ(r.captures->byID(monitor->id), nullptr);

  // A start that comes first keeps the monitor, however late the delete arrives.
  ScratchDir other;
  auto started = r.create(r.spec(std::nullopt, other.path()));
  r.start(started);
  // False means the monitor was left alone: it is still found by its id and still counts as
  // recording.
  EXPECT_FALSE(r.captures->deleteMonitor(started, 1));
  EXPECT_EQ(r.captures->byID(started->id), started);
  EXPECT_EQ(r.captures->recording(), 1);
}

// Only the first start and the stop are reported. The cut and the resume in between leave both the
// callback count and recording() as they were.
TEST(VideoCaptures, StateLinesAtFirstStartAndAtStopOnly) {
  Registry r;
  auto monitor = r.create(r.spec());
  r.start(monitor);
  EXPECT_EQ(r.stateLines, 1);
  EXPECT_EQ(r.captures->recording(), 1);
  r.advance(1s);
  ASSERT_TRUE(r.captures->cut(monitor, 1));
  EXPECT_EQ(r.captures->recording(), 1) << "a paused monitor counts";
  r.start(monitor);
  EXPECT_EQ(r.stateLines, 1);
  EXPECT_FALSE(r.captures->deleteMonitor(monitor, 1));
  EXPECT_EQ(r.captures->byID(monitor->id), monitor);
  auto final = r.captures->stop(monitor, "requested", 1);
  ASSERT_TRUE(final);
  EXPECT_EQ(r.stateLines, 2);
  EXPECT_EQ(r.captures->recording(), 0);
  EXPECT_EQ(r.captures->stop(monitor, "requested", 1), final);
  EXPECT_EQ(r.stateLines, 2) << "a second stop changes nothing";
}

// With a limit of 10 s and a start at 0, the cut at 4 and the restart at 5 leave 6 s, so the limit
// is reached at 11. The first start's timer is due at 10, when 4 + 5 = 9 s are recorded, and
// stopping then would be a second short. The second round shifts all of this by 1 s.
TEST(VideoCaptures, RecordingLimitCountsEverySegment) {
  for (const bool sweepFirst : {false, true}) {
    Registry r;
    auto monitor = r.create(r.spec(10));
    r.advance(sweepFirst ? 1s : 0s);  // with the start 1 s late, a sweep falls due with the second timer
    r.start(monitor);
    r.advance(4s);
    ASSERT_TRUE(r.captures->cut(monitor, 1));
    r.advance(1s);
    r.start(monitor);
    r.advance(5s);  // the first start's timer fires now and must do nothing
    EXPECT_EQ(monitor->state(), "recording") << sweepFirst;
    r.advance(1s);
    // The test never calls stop: the timer has to have done it by the time advance returns.
    auto final = monitor->view(r.time->now_ns());
    EXPECT_EQ(member(final, "stopReason"), "max_seconds") << sweepFirst;
    EXPECT_EQ(member(final, "recordedNs"), std::to_string(10 * kSecond)) << sweepFirst;
    EXPECT_EQ(r.stateLines, 2);
  }
}

TEST(VideoCaptures, UnreadMonitorsCloseAndReadOnesStay) {
  Registry r;
  auto unread = r.create(r.spec());
  ScratchDir other;
  auto read = r.create(r.spec(std::nullopt, other.path()));
  // Views just one of the two monitors, every 10 s. Looking up the other by its id afterwards does
  // not come into it, as it must already be gone at 30 s.
  for (int s = 10; s <= 30; s += 10) {
    r.advance(10s);
    read->view(r.time->now_ns());
  }
  EXPECT_EQ(r.captures->byID(unread->id), nullptr) << "closed by the sweep at 30 s";
  EXPECT_TRUE(unread->closed());
  r.advance(10s);
  read->view(r.time->now_ns());
  r.advance(5s);
  EXPECT_EQ(r.captures->byID(read->id), read);
  // Closing a monitor that was never started is not reported.
  EXPECT_EQ(r.stateLines, 0);
}

TEST(VideoCaptures, StartedMonitorsAreNeverClosedAsUnread) {
  Registry r;
  auto monitor = r.create(r.spec());
  r.start(monitor);
  // Longer than the 30 s after which the unread monitor above was closed, and nothing views this
  // one in the meantime.
  r.advance(40s);
  EXPECT_EQ(r.captures->byID(monitor->id), monitor);
  EXPECT_EQ(monitor->state(), "recording");
}

// 295 s after the stop the monitor is still found and its view equals the stop's answer. At 305 s,
// past the five minutes, it is gone. The gap between the two checks leaves room for the sweep that
// does the forgetting.
TEST(VideoCaptures, StoppedMonitorsAreForgottenAfterFiveMinutes) {
  Registry r;
  auto monitor = r.create(r.spec());
  r.start(monitor);
  r.advance(2s);
  auto final = r.captures->stop(monitor, "requested", 1);
  r.advance(295s);
  EXPECT_EQ(r.captures->byID(monitor->id), monitor);
  EXPECT_EQ(monitor->view(r.time->now_ns()), final);
  r.advance(10s);
  EXPECT_EQ(r.captures->byID(monitor->id), nullptr);
}

// Losing the last source ends a monitor in two ways. One never started is dropped from the
// registry at once; one that was recording is stopped and stays there, so that its result can be
// read.
TEST(VideoCaptures, StoppingTheLastSource) {
  Registry r;
  auto unstarted = r.create(r.spec());
  EXPECT_EQ(r.captures->stopSource(unstarted, "nobody", 1), std::nullopt);
  ASSERT_TRUE(r.captures->stopSource(unstarted, "camera", 1));
  ASSERT_TRUE(r.captures->stopSource(unstarted, "mic", 1));
  EXPECT_EQ(r.captures->byID(unstarted->id), nullptr);

  auto recording = r.create(r.spec());
  r.start(recording);
  r.captures->stopSource(recording, "camera", 1);
  auto view = r.captures->stopSource(recording, "mic", 1).value();
  EXPECT_EQ(member(view, "stopReason"), "sources_stopped");
  EXPECT_EQ(r.captures->byID(recording->id), recording);
  // The start and the stop of the recording monitor; the unstarted one added nothing.
  EXPECT_EQ(r.stateLines, 2);
}

TEST(VideoCaptures, FinalizeAllStopsRecordingAndClosesTheRestDespiteAHang) {
  Registry r;
  ScratchDir other;
  // Created before the finish time is raised, so its recorders close quickly and just the
  // recording monitor hangs.
  auto idle = r.create(r.spec(std::nullopt, other.path()));
  r.script.finishTime = 3000ms;  // the recording monitor's recorders hang past the deadline
  auto recording = r.create(r.spec());
  r.start(recording);
  // Drops the count from the start, so the 1 expected below is the stop alone.
  r.stateLines = 0;
  // Shutdown gives the stop its time-out and 0.3 s more, and never waits out the 3 s hang.
  const auto began = std::chrono::steady_clock::now();
  r.captures->finalizeAll(2);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took.count(), 2.0);
  // The bound is 2.3 + 0.5 = 2.8 s, still under the 3 s hang, so a shutdown that waited for the
  // recorders would fail here.
  EXPECT_LT(took.count(), 2.3 + kSchedulingSlackSeconds);
  EXPECT_EQ(r.stateLines, 1);
  EXPECT_TRUE(idle->closed());
  // The stop may finish just after the deadline on a busy machine; the file is what counts.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(r.scratch.file("capture.json")); }));
  std::ifstream in(r.scratch.file("capture.json"));
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto written = read_json_object(bytes.str());
  ASSERT_TRUE(written);
  EXPECT_EQ(member(*written, "stopReason"), "shutdown");
  EXPECT_EQ(member(*written, "state"), "failed") << "every source timed out";
  // The late recorders finish on their own; wait for them before their files go.
  for (std::size_t k = 2; k < r.fakes.size(); ++k) {
    // The first two recorders belong to the idle monitor, so the loop begins at 2 with those of
    // the recording one.
    auto fake = r.fakes[k];
    EXPECT_TRUE(testing::eventually([&] { return fake->calls().back() == "stop"; }));
  }
}

}  // namespace
}  // namespace qmaudio
