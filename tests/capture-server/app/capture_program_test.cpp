// Black-box tests of audio captures in the built program, with the test-tone strategy as
// the source: segments on disk, events, stop summaries, STATE lines and the finalising of
// running captures at SIGTERM; then process taps and microphones, on this Linux build and
// on simulated hardware that a scenario file describes.

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "capture-server/src/capture/captures.h"
#include "capture-server/src/json/json_reader.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/loopback_client.h"
#include "tests/capture-server/support/program_runner.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::get_request;
using testing::LoopbackSocket;
using testing::parse_reply;
using testing::post_request;
using testing::ProgramTest;
using testing::read_wav;
using testing::round_trip;

namespace fs = std::filesystem;

const char* const kTestStrategies = "QUILLMARSH_AUDIO_TEST_STRATEGIES=1";

class CaptureProgramTest : public ProgramTest {
 protected:
  std::string tone_request(const std::string& dir) const {
    return R"({"dir":")" + root_ + "/" + dir +
           R"(","segmentSeconds":1,"remote":{"strategy":"test-tone","match":{"bundleIds":["x"]}}})";
  }
  testing::Reply post(const std::string& path, const std::string& body = "") const {
    return round_trip(port_, post_request(path, token_, body));
  }
  testing::Reply get(const std::string& path) const { return round_trip(port_, get_request(path, token_)); }
  // A GET that may wait up to `seconds` for its answer.
  testing::Reply long_get(const std::string& path, int seconds) const {
    LoopbackSocket socket(port_, (seconds + 10) * 1000);
    if (!socket.send_all(get_request(path, token_))) return {};
    return parse_reply(socket.read_all());
  }
  std::string create_tone(const std::string& dir) const {
    auto created = post("/captures", tone_request(dir));
    EXPECT_EQ(created.status, 201) << created.body;
    auto body = read_json_object(created.body);
    return body && body->contains("captureId") ? *body->at("captureId").as_string() : "";
  }
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(CaptureProgramTest, TestToneCaptureWritesSegmentsEventsAndOneSummary) {
  auto program = serve({kTestStrategies});
  const auto started = std::chrono::steady_clock::now();
  const std::string id = create_tone("c1");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(program->wait_for_output_line("QUILLMARSH_AUDIO_STATE {\"recording\":1}\n").find("{\"recording\":1}"),
            std::string::npos);

  // A long poll returns as soon as the first segment closes, well before its wait ends.
  auto first_segment =
      std::async(std::launch::async, [&] { return long_get("/captures/" + id + "/events?after=1&wait=5", 5); });
  // Ten long polls that nothing will answer for 20 s hold no worker the health route needs.
  std::vector<std::future<testing::Reply>> idle_polls;
  for (int k = 0; k < 10; ++k)
    idle_polls.push_back(std::async(std::launch::async,
                                    [&] { return long_get("/captures/" + id + "/events?after=1000000&wait=20", 20); }));
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // generous: a loaded machine still answers at once

  const testing::Reply polled = first_segment.get();
  EXPECT_EQ(polled.status, 200);
  auto polled_body = read_json_object(polled.body);
  ASSERT_TRUE(polled_body) << polled.body;
  ASSERT_FALSE(polled_body->at("events").as_array()->empty()) << polled.body;
  EXPECT_EQ(polled_body->at("events").as_array()->front().as_object()->at("type"), JsonValue("segment_closed"));

  std::this_thread::sleep_until(started + 3500ms);
  const testing::Reply stopped = post("/captures/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200);
  auto summary = read_json_object(stopped.body);
  ASSERT_TRUE(summary) << stopped.body;
  const JsonObject& remote = *summary->at("tracks").as_object()->at("remote").as_object();
  EXPECT_EQ(remote.at("segments"), JsonValue(4));
  const std::int64_t frames = remote.at("frames").as_integer().value_or(0);
  EXPECT_NEAR(frames, 3 * 16000 + 8000, 2000);
  EXPECT_NE(program->wait_for_output_line("{\"recording\":0}").find("QUILLMARSH_AUDIO_STATE {\"recording\":0}\n"),
            std::string::npos);
  EXPECT_EQ(post("/captures/" + id + "/stop").body, stopped.body);

  const std::string track = root_ + "/c1/tracks/remote/";
  std::int64_t on_disk = 0;
  for (int index = 1; index <= 4; ++index) {
    const std::string path = track + "00000" + std::to_string(index) + ".wav";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    auto wav = read_wav(path);
    ASSERT_TRUE(wav) << path;
    EXPECT_EQ(wav->data.size() + 44, static_cast<std::size_t>(info.st_size)) << path;
    on_disk += static_cast<std::int64_t>(wav->frames());
    if (index == 4) continue;
    EXPECT_EQ(wav->frames(), 16000u) << path;
    int crossings = 0, peak = 0;
    for (std::size_t k = 1; k < wav->frames(); ++k) {
      crossings += wav->sample16(k - 1) < 0 && wav->sample16(k) >= 0;
      peak = std::max(peak, std::abs(int(wav->sample16(k))));
    }
    EXPECT_NEAR(crossings, 440, 2) << path;
    EXPECT_NEAR(20 * std::log10(peak / 32768.0), -12.0, 0.5) << path;
  }
  EXPECT_EQ(on_disk, frames);
  EXPECT_FALSE(fs::exists(track + "000005.wav"));

  auto events = read_json_object(get("/captures/" + id + "/events?after=0").body);
  ASSERT_TRUE(events);
  const JsonArray& listed = *events->at("events").as_array();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(*listed[0].as_object(), (JsonObject{{"seq", 1},
                                                {"strategy", "test-tone"},
                                                {"tNs", listed[0].as_object()->at("tNs")},
                                                {"track", "remote"},
                                                {"type", "track_started"}}));
  for (int index = 1; index <= 4; ++index) {
    JsonObject event = *listed[static_cast<std::size_t>(index)].as_object();
    const std::int64_t segment_frames = index < 4 ? 16000 : frames - 48000;
    // A whole number of seconds reads back as an integer.
    EXPECT_EQ(event["durationS"].as_double(), static_cast<double>(segment_frames) / 16000.0) << index;
    event.erase("durationS");
    EXPECT_EQ(event, (JsonObject{{"frames", segment_frames},
                                 {"index", index},
                                 {"path", "tracks/remote/00000" + std::to_string(index) + ".wav"},
                                 {"seq", index + 1},
                                 {"tNs", event.at("tNs")},
                                 {"track", "remote"},
                                 {"type", "segment_closed"}}));
  }
  EXPECT_EQ(events->at("next"), JsonValue(5));
  // Long-poll query checks.
  for (const char* query : {"after=-1", "wait=26", "wait=abc", "after="})
    EXPECT_EQ(get("/captures/" + id + "/events?" + query).status, 400) << query;
  EXPECT_EQ(get("/captures/nobody/events").status, 404);

  // A links-planted tracks directory is refused, nothing written through it.
  const std::string outside = root_ + "-outside";
  fs::create_directory(outside);
  fs::create_directory(root_ + "/c3");
  fs::create_directory_symlink(outside, root_ + "/c3/tracks");
  const testing::Reply linked = post("/captures", tone_request("c3"));
  EXPECT_EQ(linked.status, 500);
  EXPECT_EQ(linked.body, R"({"error":"capture_failed"})");

  // SIGTERM finalises a running capture: every segment complete on disk, STATE 0, exit 0.
  ASSERT_FALSE(create_tone("c2").empty());
  std::this_thread::sleep_for(300ms);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2800ms);
  for (auto& poll : idle_polls) poll.get();
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);

  const std::string& errors = program->standard_error();
  EXPECT_NE(errors.find("[audio] SIGTERM; finalising 1 capture(s) and 0 video recording(s)\n"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("[audio] capture " + id + " started: remote, 1 s segments\n"), std::string::npos);
  EXPECT_EQ(count_of(errors, "[audio] capture " + id + " stopped: "), 1u);
  EXPECT_NE(errors.find("[audio] capture could not start: cannot create track directory tracks/remote"),
            std::string::npos);
  // STATE lines: c1 started and stopped (its repeated stop wrote none), c2 started and finalised.
  const std::string& out = program->standard_output();
  EXPECT_EQ(count_of(out, "QUILLMARSH_AUDIO_STATE {\"recording\":1}\n"), 2u) << out;
  EXPECT_EQ(count_of(out, "QUILLMARSH_AUDIO_STATE {\"recording\":0}\n"), 2u) << out;
  ASSERT_TRUE(out.ends_with("QUILLMARSH_AUDIO_STATE {\"recording\":0}\n")) << out;
  std::size_t segments = 0;
  for (const auto& entry : fs::directory_iterator(root_ + "/c2/tracks/remote")) {
    auto wav = read_wav(entry.path().string());
    ASSERT_TRUE(wav) << entry.path();
    EXPECT_EQ(wav->data.size() + 44, fs::file_size(entry.path())) << entry.path();
    EXPECT_GT(wav->frames(), 0u);
    ++segments;
  }
  EXPECT_EQ(segments, 1u);
}

// As many captures as the server runs at once: one more is refused, one into a folder a
// running capture writes is refused, and SIGTERM still finalises them all in time.
TEST_F(CaptureProgramTest, CapturesBeyondTheBoundAreRefusedAndAllAreFinalisedInTime) {
  auto program = serve({kTestStrategies});
  for (long index = 0; index < Captures::kMaxRunning; ++index)
    ASSERT_FALSE(create_tone("c" + std::to_string(index)).empty()) << index;
  const testing::Reply beyond = post("/captures", tone_request("beyond"));
  EXPECT_EQ(beyond.status, 409);
  EXPECT_EQ(beyond.body, R"({"error":"too_many_captures"})");

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2800ms);
  EXPECT_EQ(program->standard_error().find("finalising took too long"), std::string::npos);
  for (long index = 0; index < Captures::kMaxRunning; ++index) {
    for (const auto& entry : fs::directory_iterator(root_ + "/c" + std::to_string(index) + "/tracks/remote")) {
      auto wav = read_wav(entry.path().string());
      ASSERT_TRUE(wav) << entry.path();
      EXPECT_EQ(wav->data.size() + 44, fs::file_size(entry.path())) << entry.path();
    }
  }
  EXPECT_TRUE(program->standard_output().ends_with("QUILLMARSH_AUDIO_STATE {\"recording\":0}\n"));
}

TEST_F(CaptureProgramTest, ASecondCaptureOfATrackFolderInUseIsRefused) {
  auto program = serve({kTestStrategies});
  const std::string id = create_tone("shared");
  ASSERT_FALSE(id.empty());
  const testing::Reply second = post("/captures", tone_request("shared"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"dir_in_use"})");
  EXPECT_EQ(post("/captures/" + id + "/stop").status, 200);
}

TEST_F(CaptureProgramTest, TestToneIsUnknownWithoutTheVariable) {
  auto program = serve();
  const testing::Reply refused = post("/captures", tone_request("c1"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":"unsupported_strategy"})");
  EXPECT_FALSE(fs::exists(root_ + "/c1/tracks"));
  EXPECT_EQ(post("/captures/whatever/stop").status, 404);
}

class RemoteProgramTest : public CaptureProgramTest {
 protected:
  std::string write_scenario(const std::string& text) const {
    const std::string path = root_ + "/scenario.json";
    std::ofstream(path) << text;
    return path;
  }
  std::string create(const std::string& body) const {
    auto created = post("/captures", body);
    EXPECT_EQ(created.status, 201) << created.body;
    auto reply = read_json_object(created.body);
    return reply && reply->contains("captureId") ? *reply->at("captureId").as_string() : "";
  }
  JsonArray events(const std::string& id) const {
    auto body = read_json_object(get("/captures/" + id + "/events?after=0").body);
    return body ? *body->at("events").as_array() : JsonArray{};
  }
  static std::vector<std::string> types(const JsonArray& events) {
    std::vector<std::string> listed;
    for (const JsonValue& event : events) listed.push_back(*event.as_object()->at("type").as_string());
    return listed;
  }
  std::string remote_request(const std::string& dir, const std::string& extra = "") const {
    return R"({"dir":")" + root_ + "/" + dir + R"(","segmentSeconds":1,)" + extra +
           R"("remote":{"strategy":"process-tap","match":{"bundleIds":["com.example.player"]}}})";
  }
};

TEST_F(RemoteProgramTest, ProcessTapBelowMacOS14_2WaitsThenFailsOnce) {
  {
    // This Linux build as shipped: no process does audio, so the capture waits.
    auto program = serve();
    const std::string id = create(remote_request("waiting"));
    std::this_thread::sleep_for(1500ms);
    const JsonArray listed = events(id);
    ASSERT_EQ(types(listed), std::vector<std::string>{"app_waiting"});
    EXPECT_EQ(listed[0].as_object()->at("match"),
              JsonValue(JsonObject{{"bundleIds", JsonArray{"com.example.player"}},
                                   {"bundlePrefixes", JsonArray{}},
                                   {"deferUntilIO", true}}));
    EXPECT_EQ(get("/permissions").body, R"({"microphone":"granted","systemAudio":"unknown"})");
  }
  // A scenario without "os" runs on this kernel's version: the tap is unavailable.
  const std::string scenario = write_scenario(R"({"processes": [{"id": 100, "pid": 4242,
      "bundleId": "com.example.player", "runningOutput": true}]})");
  auto program = serve({kTestStrategies, "QUILLMARSH_AUDIO_SCENARIO=" + scenario});
  const std::string id = create(remote_request("refused"));
  JsonArray listed;
  ASSERT_TRUE(eventually([&] {
    listed = events(id);
    return types(listed).size() >= 2;
  }));
  ASSERT_EQ(types(listed), (std::vector<std::string>{"tap_armed", "failed"}));
  JsonObject failed = *listed[1].as_object();
  EXPECT_EQ(failed, (JsonObject{{"seq", 2},
                                {"tNs", failed.at("tNs")},
                                {"type", "failed"},
                                {"track", "remote"},
                                {"reason", "tap_failed"},
                                {"detail", "process taps need macOS 14.2 or later"}}));
  EXPECT_EQ(get("/permissions").body, R"({"microphone":"granted","systemAudio":"denied"})");
  EXPECT_EQ(post("/captures/" + id + "/stop").status, 200);
  EXPECT_NE(program->wait_for_error_line("tap refused").find("[audio] tap refused: process taps need macOS 14.2 or later\n"),
            std::string::npos);
}

TEST_F(RemoteProgramTest, MicrophoneAndProcessTapWriteSegmentsOnSimulatedHardware) {
  const std::string scenario = write_scenario(R"({"os": "14.2.0",
      "inputs": [{"id": 2, "uid": "desk", "name": "Desk Mic", "transport": "bltn", "nominalRate": 48000,
                  "streams": [1], "signal": {"kind": "sine", "frequency": 440, "bufferFrames": 480}}],
      "defaultInput": 2,
      "processes": [{"id": 100, "pid": 4242, "bundleId": "com.example.player", "runningOutput": true,
                     "frequency": 660}]})");
  auto program = serve({kTestStrategies, "QUILLMARSH_AUDIO_SCENARIO=" + scenario});
  EXPECT_EQ(read_json_object(get("/capabilities").body)->at("microphone"), JsonValue(true));
  const auto started = std::chrono::steady_clock::now();
  const std::string id = create(remote_request("both", R"("mic":{},)"));
  std::this_thread::sleep_until(started + 3500ms);
  const testing::Reply stopped = post("/captures/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200);
  auto summary = read_json_object(stopped.body);
  ASSERT_TRUE(summary);
  const JsonArray events_listed = events(id);
  // When the track ran by its own events: the simulated hardware plays in real time from then
  // on, however long a slow machine took to start it.
  const auto track_seconds = [&events_listed](const std::string& track) {
    std::optional<double> from;
    std::optional<double> to;
    for (const JsonValue& event : events_listed) {
      const JsonObject& fields = *event.as_object();
      if (!fields.contains("track") || fields.at("track") != JsonValue(track)) continue;
      const double at = static_cast<double>(fields.at("tNs").as_integer().value_or(0)) * 1e-9;
      if (fields.at("type") == JsonValue("track_started")) from = at;
      if (fields.at("type") == JsonValue("track_stopped")) to = at;
    }
    return from && to ? *to - *from : 0.0;
  };
  for (const char* track : {"mic", "remote"}) {
    const JsonObject& counts = *summary->at("tracks").as_object()->at(track).as_object();
    EXPECT_GE(counts.at("segments").as_integer().value_or(0), 3) << track;
    const double seconds = track_seconds(track);
    EXPECT_GE(seconds, 3.0) << track;
    EXPECT_NEAR(static_cast<double>(counts.at("frames").as_integer().value_or(0)), seconds * 16000, 0.25 * 16000) << track;
    for (int index = 1; index <= 3; ++index) {
      auto wav = read_wav(root_ + "/both/tracks/" + track + "/00000" + std::to_string(index) + ".wav");
      ASSERT_TRUE(wav) << track << index;
      EXPECT_EQ(wav->frames(), 16000u) << track << index;
    }
  }
  const auto listed = types(events_listed);
  for (const char* type : {"track_started", "tap_armed", "app_started", "tap_format", "track_stopped"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), type), listed.end()) << type;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "track_stopped"), 2);
  EXPECT_NE(program->wait_for_error_line("started: mic+remote").find("started: mic+remote, 1 s segments"),
            std::string::npos);
}

}  // namespace
}  // namespace qmaudio
