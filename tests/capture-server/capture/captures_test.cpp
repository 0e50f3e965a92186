/*
 * Runs the capture registry against scripted strategies in a temporary directory, then the test
 * tone strategy alone against a real track sink. The fixture's make() builds a registry whose
 * factories hand out the shared mic_ and remote_ members, and spec() describes a capture in the
 * fixture's directory. A test passes the spec to create, stops what started, and reads the result
 * back from errors, events, files and the fixture's counters. The factories read mic_ and remote_
 * when they are called, so a test that needs a slow or failing strategy must replace the member
 * before it creates a capture.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/src/capture/captures.h"
#include "capture-server/src/capture/remote_strategies.h"
#include "capture-server/src/capture/test_tone_strategy.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/host_clock.h"
#include "tests/capture-server/support/scripted_strategy.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScriptedStrategy;

class CapturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/qma-captures-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A registry whose strategies are the scripted ones above, with the given microphone word.
  std::shared_ptr<Captures> make(std::string word = "granted", bool with_mic = true) {
    // The lambdas below hold a bare pointer to the fixture, so a registry made here must not be
    // used after the test that made it.
    Captures::Config config;
    // The word is copied into the lambda because the parameter is gone once make returns.
    config.micStatus = [word] { return word; };
    // Without a microphone the factory stays empty, which is how the last row of the refusal test
    // gets Kind::failed.
    if (with_mic)
      config.makeMic = [this](const std::optional<std::string>& uid) {
        // Records that the factory ran and for which device; a request without a uid shows up as
        // "(default)".
        mic_uids_.push_back(uid.value_or("(default)"));
        return mic_;
      };
    // Any name but "scripted" gives a null strategy, which create must answer with
    // unsupportedStrategy.
    config.makeRemote = [this](const std::string& name, const ProcessMatch&) {
      return name == "scripted" ? remote_ : nullptr;
    };
    config.converters = platform::make_ffmpeg_audio_files();
    auto captures = std::make_shared<Captures>(std::move(config));
    // Keeps each reported number in order, so a test can tell a missing report from a repeated
    // one.
    captures->onRecordingCountChange = [this](long n) { counts_.push_back(n); };
    return captures;
  }
  CaptureSpec spec(bool mic, const char* remote) {
    CaptureSpec s;
    s.dir = dir_;
    // One second is the shortest segment the request reader accepts.
    s.segmentSeconds = 1;
    if (mic) s.mic = CaptureSpec::Mic{};
    if (remote) s.remote = CaptureSpec::Remote{remote, ProcessMatch{{"x"}, {}, true}};
    return s;
  }

  std::string dir_;
  std::shared_ptr<ScriptedStrategy> mic_ = std::make_shared<ScriptedStrategy>();
  std::shared_ptr<ScriptedStrategy> remote_ = std::make_shared<ScriptedStrategy>();
  std::vector<std::string> mic_uids_;
  std::vector<long> counts_;
};

TEST(CaptureSpecTest, ReadsTheCaptureRequest) {
  struct Case {
    const char* body;
    bool accepted;
    // Rows that give no segmentSeconds expect the reader's default of 60.
    std::int64_t segmentSeconds = 60;
  };
  // The rows mark the limits. Segment lengths from 1 to 3600 pass and 0 and 3601 do not; 2.0
  // counts as a whole number and 1.5 does not. A null track is the same as an absent one, but at
  // least one track must remain. A relative dir, an empty uid or an empty strategy name refuses
  // the whole request.
  const Case cases[] = {
      {R"({"dir":"/c","mic":{}})", true},
      {R"({"dir":"/c","mic":{"deviceUid":"u1"},"segmentSeconds":3600})", true, 3600},
      {R"({"dir":"/c","mic":null,"remote":{"strategy":"s","match":{"bundleIds":["x"]}},"segmentSeconds":1})", true, 1},
      {R"({"dir":"/c","mic":{"deviceUid":null},"remote":null,"segmentSeconds":2.0})", true, 2},
      {R"({"dir":"c","mic":{}})", false},
      {R"({"mic":{}})", false},
      {R"({"dir":"/c"})", false},
      {R"({"dir":"/c","mic":null,"remote":null})", false},
      {R"({"dir":"/c","mic":{},"segmentSeconds":0})", false},
      {R"({"dir":"/c","mic":{},"segmentSeconds":3601})", false},
      {R"({"dir":"/c","mic":{},"segmentSeconds":1.5})", false},
      {R"({"dir":"/c","mic":{},"segmentSeconds":"5"})", false},
      {R"({"dir":"/c","mic":true})", false},
      {R"({"dir":"/c","mic":{"deviceUid":""}})", false},
      {R"({"dir":"/c","mic":{"deviceUid":7}})", false},
      {R"({"dir":"/c","remote":[]})", false},
      {R"({"dir":"/c","remote":{"strategy":"","match":{"bundleIds":["x"]}}})", false},
      {R"({"dir":"/c","remote":{"match":{"bundleIds":["x"]}}})", false},
      {R"({"dir":"/c","remote":{"strategy":"s"}})", false},
      {R"({"dir":"/c","remote":{"strategy":"s","match":{"bundleIds":[]}}})", false},
  };
  for (const Case& c : cases) {
    auto read = CaptureSpec::read(read_json_object(c.body).value());
    ASSERT_EQ(read.has_value(), c.accepted) << c.body;
    if (read) {
      EXPECT_EQ(read->segmentSeconds, c.segmentSeconds) << c.body;
    }
  }
  auto full = CaptureSpec::read(
      read_json_object(R"({"dir":"/c","mic":{"deviceUid":"u1"},"remote":{"strategy":"s","match":{"bundleIds":["x"]}}})")
          .value());
  EXPECT_EQ(full->dir, "/c");
  EXPECT_EQ(full->mic->deviceUid, "u1");
  EXPECT_EQ(full->remote->strategy, "s");
  // The body names only bundleIds, so the expected rule has no prefixes and keeps the default of
  // true for its last member.
  EXPECT_EQ(full->remote->match, (ProcessMatch{{"x"}, {}, true}));
}

TEST_F(CapturesTest, RefusalsComeBeforeAnyTrackDirectory) {
  using Kind = Captures::CreateError::Kind;
  struct Case {
    const char* word;
    bool with_mic;
    bool mic;
    const char* remote;
    Kind kind;
  };
  // Row one is refused for the microphone although its remote is fine. Row four has the same
  // denied word but asks for no microphone, so the word must not matter and the unknown strategy
  // is what gets reported.
  const Case cases[] = {
      {"denied", true, true, "scripted", Kind::microphoneDenied},
      {"restricted", true, true, nullptr, Kind::microphoneDenied},
      {"granted", true, true, "process-tap", Kind::unsupportedStrategy},
      {"denied", true, false, "unknown", Kind::unsupportedStrategy},
      {"granted", false, true, "scripted", Kind::failed},
  };
  for (const Case& c : cases) {
    auto captures = make(c.word, c.with_mic);
    auto created = captures->create(spec(c.mic, c.remote));
    ASSERT_TRUE(std::holds_alternative<Captures::CreateError>(created)) << c.word;
    EXPECT_EQ(std::get<Captures::CreateError>(created).kind, c.kind) << c.word;
    EXPECT_FALSE(fs::exists(dir_ + "/tracks")) << c.word;
  }
  // All five registries share these members, so one look after the loop covers each row. The empty
  // mic_uids_ also fixes an order: in the "process-tap" row the microphone is granted, yet its
  // factory must not run before the remote is found to be unsupported.
  EXPECT_EQ(remote_->starts, 0);
  EXPECT_TRUE(mic_uids_.empty());
  EXPECT_TRUE(counts_.empty());
}

TEST_F(CapturesTest, BothTracksRunUntilStoppedAndTheSummaryStays) {
  // An undecided permission is no reason to refuse: create goes ahead, unlike with "denied" and
  // "restricted".
  auto captures = make("not_determined");
  ::testing::internal::CaptureStderr();
  auto first = std::get<std::shared_ptr<Capture>>(captures->create(spec(true, "scripted")));
  // Both captures write a remote track, so the second needs a directory of its own to be accepted
  // while the first runs.
  CaptureSpec elsewhere = spec(false, "scripted");
  elsewhere.dir = dir_ + "/second";
  fs::create_directory(elsewhere.dir);
  auto second = std::get<std::shared_ptr<Capture>>(captures->create(elsewhere));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio] capture " + first->id() + " started: mic+remote, 1 s segments\n"), std::string::npos);
  EXPECT_NE(log.find("[audio] capture " + second->id() + " started: remote, 1 s segments\n"), std::string::npos);
  // 36 characters of lowercase hex digits and hyphens is the text form of a UUID.
  EXPECT_EQ(first->id().size(), 36u);
  EXPECT_EQ(first->id().find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(first->id(), second->id());
  // One entry only, because the second capture has no microphone.
  EXPECT_EQ(mic_uids_, std::vector<std::string>{"(default)"});
  EXPECT_EQ(counts_, (std::vector<long>{1, 2}));

  ::testing::internal::CaptureStderr();
  const auto summary = captures->stop(first->id());
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary);
  // At the 16000 frames a second that the tone test reckons with, 1600 frames are 0.1 s, far short
  // of the 1 s segment, so each track ends with a single segment.
  const JsonObject track{{"frames", 1600}, {"segments", 1}};
  EXPECT_EQ(*summary, (JsonObject{{"tracks", JsonObject{{"mic", track}, {"remote", track}}}}));
  EXPECT_EQ(log, "[audio] capture " + first->id() +
                     R"( stopped: {"tracks":{"mic":{"frames":1600,"segments":1},)"
                     R"("remote":{"frames":1600,"segments":1}}})"
                     "\n");
  EXPECT_EQ(counts_, (std::vector<long>{1, 2, 1}));
  // A repeated stop returns the kept summary and reports no further count, so counts_ stays at
  // three entries.
  EXPECT_EQ(captures->stop(first->id()), summary);
  EXPECT_EQ(counts_.size(), 3u);
  EXPECT_EQ(captures->running(), 1);
  EXPECT_FALSE(captures->stop("no-such-id"));
  // The stopped capture's events stay readable, the sinks' closed segments among them.
  std::vector<std::string> types;
  for (const CaptureEvent& event : captures->find(first->id())->events()->newer(0)) types.push_back(event.type);
  // Two tracks with one segment each give two of these events.
  EXPECT_EQ(std::count(types.begin(), types.end(), "segment_closed"), 2);
  // The second capture still runs here and has to end before TearDown removes the directory it
  // writes to.
  captures->stop(second->id());
}

TEST_F(CapturesTest, AStrategyThatCannotStartStopsWhatWasBuilt) {
  // The text given to the strategy is its start error, which create must pass on unchanged as the
  // message of the failure.
  remote_ = std::make_shared<ScriptedStrategy>("no tap for you");
  auto captures = make();
  auto created = captures->create(spec(true, "scripted"));
  ASSERT_TRUE(std::holds_alternative<Captures::CreateError>(created));
  EXPECT_EQ(std::get<Captures::CreateError>(created).kind, Captures::CreateError::Kind::failed);
  EXPECT_EQ(std::get<Captures::CreateError>(created).message, "no tap for you");
  // The microphone is already running when the remote refuses, so create has to stop it; the
  // strategy that refused is stopped once as well.
  EXPECT_EQ(mic_->stops, 1);
  EXPECT_EQ(remote_->stops, 1);
  // A failed capture is not listed and reports no count, not even a 1 followed by a 0.
  EXPECT_TRUE(captures->snapshot().empty());
  EXPECT_TRUE(counts_.empty());
  // What the microphone wrote before stays on disk.
  EXPECT_TRUE(fs::exists(dir_ + "/tracks/mic/000001.wav"));
}

TEST_F(CapturesTest, LinkedTracksDirectoryFailsTheCapture) {
  // This directory lies beside dir_ and not in it, so TearDown does not reach it and the test
  // removes it itself at the end.
  const std::string outside = dir_ + "-outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, dir_ + "/tracks");
  auto captures = make();
  auto created = captures->create(spec(false, "scripted"));
  ASSERT_TRUE(std::holds_alternative<Captures::CreateError>(created));
  EXPECT_EQ(std::get<Captures::CreateError>(created).kind, Captures::CreateError::Kind::failed);
  EXPECT_EQ(remote_->starts, 0);
  // Nothing may have been written through the link: the capture fails before the strategy starts.
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);
}

TEST_F(CapturesTest, StopsThatMeetShareOneSummaryAndOneReport) {
  // A stop that takes 200 ms keeps the first caller busy long enough for the second to arrive
  // while it is under way.
  remote_ = std::make_shared<ScriptedStrategy>(std::nullopt, 200ms);
  auto captures = make();
  auto capture = std::get<std::shared_ptr<Capture>>(captures->create(spec(false, "scripted")));
  auto by_route = std::async(std::launch::async, [&] { return captures->stop(capture->id()); });
  // Stopping the capture directly also tells whether this call did the stopping, which the stop
  // through the registry does not return.
  auto by_shutdown = std::async(std::launch::async, [&] { return capture->stop(); });
  const auto summary = by_route.get();
  const auto [shutdown_summary, stopped_by_shutdown] = by_shutdown.get();
  // The later caller must get the finished summary too, not an empty or partial one, while the
  // strategy is stopped just once.
  EXPECT_EQ(summary, shutdown_summary);
  EXPECT_EQ(remote_->stops, 1);
  // One of the two stopped it; only a stop by the route reports a count.
  const std::vector<long> expected = stopped_by_shutdown ? std::vector<long>{1} : std::vector<long>{1, 0};
  EXPECT_EQ(counts_, expected);
}

TEST_F(CapturesTest, RunningCapturesAreBoundedAndAStoppedOneMakesRoom) {
  using Kind = Captures::CreateError::Kind;
  // Stopped one after another, the bound's worth of these would take 4.8 s.
  remote_ = std::make_shared<ScriptedStrategy>(std::nullopt, 300ms);
  auto captures = make();
  const auto in = [this](int index) {
    // Each capture gets its own directory; in a shared one the second would be refused with
    // directoryInUse and the bound would not be reached.
    CaptureSpec s = spec(false, "scripted");
    s.dir = dir_ + "/c" + std::to_string(index);
    fs::create_directory(s.dir);
    return s;
  };
  std::vector<std::string> ids;
  for (int index = 0; index < Captures::kMaxRunning; ++index) {
    auto created = captures->create(in(index));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Capture>>(created)) << index;
    ids.push_back(std::get<std::shared_ptr<Capture>>(created)->id());
  }
  // The indexes so far end at kMaxRunning - 1, so this names a fresh directory and only the bound
  // can be the reason for the refusal.
  auto refused = captures->create(in(Captures::kMaxRunning));
  ASSERT_TRUE(std::holds_alternative<Captures::CreateError>(refused));
  EXPECT_EQ(std::get<Captures::CreateError>(refused).kind, Kind::tooMany);
  // Refused before anything of the capture was made.
  EXPECT_FALSE(fs::exists(dir_ + "/c" + std::to_string(Captures::kMaxRunning) + "/tracks"));
  EXPECT_EQ(remote_->starts, Captures::kMaxRunning);

  ASSERT_TRUE(captures->stop(ids.front()));
  // The spec that was just refused is accepted once a single capture has stopped, so the refusal
  // left nothing behind that blocks its directory.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Capture>>(captures->create(in(Captures::kMaxRunning))));
  EXPECT_EQ(captures->running(), Captures::kMaxRunning);
  // Side by side they are all stopped within a wait that one stop after another overruns.
  EXPECT_TRUE(captures->stopAll(3s));
  EXPECT_EQ(captures->running(), 0);
  // With nothing left to stop the result is false, so a false here does not mean that the wait ran
  // out.
  EXPECT_FALSE(captures->stopAll(3s));
}

TEST_F(CapturesTest, TwoRunningCapturesNeverWriteOneTrackFolder) {
  using Kind = Captures::CreateError::Kind;
  auto captures = make();
  auto first = std::get<std::shared_ptr<Capture>>(captures->create(spec(true, nullptr)));
  struct Case {
    bool mic;
    const char* remote;
    bool accepted;
  };
  // The first capture writes tracks/mic; a capture of the other track only may share the folder.
  const Case cases[] = {{true, nullptr, false}, {true, "scripted", false}, {false, "scripted", true}};
  for (const Case& c : cases) {
    auto created = captures->create(spec(c.mic, c.remote));
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Capture>>(created));
      captures->stop(std::get<std::shared_ptr<Capture>>(created)->id());
    } else {
      // One clashing track refuses the whole capture: the second row also asks for the free remote
      // track and is still turned away.
      ASSERT_TRUE(std::holds_alternative<Captures::CreateError>(created));
      EXPECT_EQ(std::get<Captures::CreateError>(created).kind, Kind::directoryInUse);
    }
  }
  captures->stop(first->id());
}

TEST(TestToneStrategyTest, OfferedExactlyWhenTheVariableIsOne) {
  const ProcessMatch match{{"x"}, {}, true};
  // Null stands for an unset variable. The match is exact: neither "true" nor a 1 after a space
  // turns the strategy on.
  const char* const values[] = {"1", "0", "", "true", " 1", nullptr};
  for (const char* value : values) {
    if (value)
      ::setenv("QUILLMARSH_AUDIO_TEST_STRATEGIES", value, 1);
    else
      ::unsetenv("QUILLMARSH_AUDIO_TEST_STRATEGIES");
    // The null check has to come first, since building a std::string from a null pointer is
    // undefined.
    const bool one = value && std::string(value) == "1";
    EXPECT_EQ(TestToneStrategy::enabled(), one) << (value ? value : "(unset)");
    const RemoteStrategies::Platform platform{nullptr, {14, 2, 0}};
    EXPECT_EQ(std::holds_alternative<std::shared_ptr<CaptureStrategy>>(RemoteStrategies::make("test-tone", match, platform)),
              one)
        << (value ? value : "(unset)");
  }
  ::unsetenv("QUILLMARSH_AUDIO_TEST_STRATEGIES");
}

TEST(TestToneStrategyTest, DeliversAGaplessToneUntilStopped) {
  char pattern[] = "/tmp/qma-tone-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto events = std::make_shared<EventLog>();
  // With 60 s segments the short run cannot fill one, so the only segment is the one that finish
  // closes.
  auto sink = std::get<std::shared_ptr<TrackSink>>(
      TrackSink::make("remote", dir, 60, events, platform::make_ffmpeg_audio_files()));
  auto tone = std::make_shared<TestToneStrategy>();
  const auto started = std::chrono::steady_clock::now();
  // start returns an error if there is one, so false means that it started.
  EXPECT_FALSE(tone->start(sink, events));
  std::this_thread::sleep_for(300ms);
  tone->stop();
  // Taken after stop has returned, so it is no shorter than the time in which the tone could
  // deliver.
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t last = sink->lastFrameNs();
  std::this_thread::sleep_for(50ms);
  // A block delivered after stop returned would move this time during the 50 ms of waiting.
  EXPECT_EQ(sink->lastFrameNs(), last);
  const auto [segments, frames] = sink->finish();
  EXPECT_EQ(segments, 1);
  // Blocks up to the stop and never beyond it. How many depends on when the tone's thread first
  // ran, which on a busy machine can be well after start returned: only some are required.
  EXPECT_GT(frames, 0);
  // A run of 0.3 s allows 4800 frames plus 200 of slack, 5000 in all.
  EXPECT_LE(frames, static_cast<std::int64_t>(16000 * ran) + 200);
  const auto logged = events->newer(0);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].type, "track_started");
  EXPECT_EQ(logged[0].fields, (JsonObject{{"strategy", "test-tone"}, {"track", "remote"}}));
  EXPECT_EQ(logged[1].type, "segment_closed");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qmaudio
