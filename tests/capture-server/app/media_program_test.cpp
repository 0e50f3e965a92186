// Black-box tests of the built program's system voices, decoding, sources and
// permission routes, over loopback only.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "capture-server/src/json/json_reader.h"
#include "tests/capture-server/support/loopback_client.h"
#include "tests/capture-server/support/program_runner.h"
#include "tests/capture-server/support/wav_files.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using testing::get_request;
using testing::post_request;
using testing::ProgramTest;
using testing::round_trip;

// Runs a tool to make a test input; its exit status.
int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

class MediaProgramTest : public ProgramTest {
 protected:
  testing::Reply post(const std::string& path, const std::string& body) {
    return round_trip(port_, post_request(path, token_, body));
  }
  testing::Reply get(const std::string& path) { return round_trip(port_, get_request(path, token_)); }
  JsonObject get_object(const std::string& path) {
    auto reply = get(path);
    EXPECT_EQ(reply.status, 200) << path;
    return read_json_object(reply.body).value_or(JsonObject{});
  }

  std::string pick_voice() {
    JsonObject listed = get_object("/voices");
    const JsonArray* voices = listed["voices"].as_array();
    if (!voices || voices->empty()) return {};
    for (const JsonValue& voice : *voices)
      if (voice.as_object()->at("language") == JsonValue("en-gb")) return *voice.as_object()->at("id").as_string();
    return *voices->front().as_object()->at("id").as_string();
  }

  std::int64_t synthesize_frames(const std::string& voice, const std::string& output, const std::string& extra = "") {
    auto reply = post("/synthesize", "{\"text\":\"hello there, how are you\",\"voice\":" + quoted(voice) +
                                         ",\"output\":" + quoted(output) + extra + "}");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return read_json_object(reply.body).value_or(JsonObject{})["frames"].as_integer().value_or(-1);
  }
};

TEST_F(MediaProgramTest, SpeaksWithASystemVoice) {
  auto program = serve();
  const std::string voice = pick_voice();
  ASSERT_FALSE(voice.empty());

  const std::string output = root_ + "/a.wav";
  auto reply = post("/synthesize", "{\"text\":\"hello\",\"voice\":" + quoted(voice) + ",\"output\":" + quoted(output) + "}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = read_json_object(reply.body);
  ASSERT_TRUE(answer);
  const std::int64_t frames = answer->at("frames").as_integer().value_or(-1);
  const std::int64_t rate = answer->at("sampleRate").as_integer().value_or(-1);
  EXPECT_EQ(answer->at("voice"), JsonValue(voice));
  EXPECT_EQ(answer->at("durationMs").as_integer(), std::llround(frames * 1000.0 / rate));
  auto wav = testing::read_wav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->format, 1);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->bits, 16);
  EXPECT_EQ(static_cast<std::int64_t>(wav->rate), rate);
  EXPECT_EQ(static_cast<std::int64_t>(wav->frames()), frames);
  EXPECT_GT(frames, rate / 10);
  EXPECT_EQ(fs::file_size(output), 44 + 2 * static_cast<std::uintmax_t>(frames));
  EXPECT_FALSE(fs::exists(output + ".partial"));
  EXPECT_NE(program->wait_for_error_line("[audio] synthesized ").find("[audio] synthesized " + std::to_string(frames) +
                                                                      " frames at " + std::to_string(rate) + " Hz ("),
            std::string::npos);

  // Faster speech is shorter.
  const std::int64_t slow = synthesize_frames(voice, root_ + "/slow.wav", ",\"rate\":0.5");
  const std::int64_t normal = synthesize_frames(voice, root_ + "/normal.wav");
  const std::int64_t fast = synthesize_frames(voice, root_ + "/fast.wav", ",\"rate\":2");
  EXPECT_GT(slow, normal * 3 / 2);
  EXPECT_LT(fast, normal * 2 / 3);

  EXPECT_EQ(post("/synthesize", "{\"text\":\"hello\",\"voice\":\"no-such-voice\",\"output\":" + quoted(output) + "}").body,
            R"({"error":"voice_not_found"})");

  JsonObject fresh = get_object("/voices?fresh=1");
  EXPECT_EQ(fresh["fresh"], JsonValue(true));
  EXPECT_EQ(fresh["voices"], get_object("/voices")["voices"]);
  EXPECT_EQ(get_object("/voices?fresh=true")["fresh"], JsonValue(false));
}

// Libraries mapped into a running process, by file name.
std::string mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return std::string((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
}

// The decoding and speech libraries weigh more than everything else the server loads: they
// come in when a route first needs them, and a voices child never maps the decoding ones.
TEST_F(MediaProgramTest, DecodingAndSpeechLibrariesAreLoadedOnFirstUse) {
  auto program = serve();
  EXPECT_EQ(mapped_files(program->pid()).find("libavcodec"), std::string::npos);
  EXPECT_EQ(mapped_files(program->pid()).find("libespeak-ng"), std::string::npos);

  const std::string input = root_ + "/tone.wav";
  ASSERT_EQ(run_tool({"sox", "-n", "-r", "16000", "-c", "1", input, "synth", "0.1", "sine", "440"}), 0);
  EXPECT_EQ(post("/decode", "{\"input\":" + quoted(input) + ",\"output\":" + quoted(root_ + "/o.wav") + "}").status,
            200);
  EXPECT_NE(mapped_files(program->pid()).find("libavcodec"), std::string::npos);
  EXPECT_EQ(mapped_files(program->pid()).find("libespeak-ng"), std::string::npos);
  get_object("/voices");
  EXPECT_NE(mapped_files(program->pid()).find("libespeak-ng"), std::string::npos);

  // The dynamic loader names every object it maps into the child that lists the voices.
  testing::Program voices({"voices"}, {"LD_DEBUG=files"});
  EXPECT_EQ(voices.wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_NE(voices.standard_error().find("libespeak-ng"), std::string::npos);
  EXPECT_EQ(voices.standard_error().find("libavcodec"), std::string::npos);
  EXPECT_TRUE(voices.standard_output().starts_with("{\"voices\":[{")) << voices.standard_output().substr(0, 100);
}

TEST_F(MediaProgramTest, DecodesAudioFilesToMonoWav) {
  auto program = serve();
  const std::string input = root_ + "/stereo.flac";
  ASSERT_EQ(run_tool({"sox", "-n", "-r", "44100", "-c", "2", input, "synth", "2", "sine", "440"}), 0)
      << "sox makes the test input";
  const std::string output = root_ + "/decoded.wav";
  auto reply = post("/decode", "{\"input\":" + quoted(input) + ",\"output\":" + quoted(output) + "}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = read_json_object(reply.body);
  ASSERT_TRUE(answer);
  const std::int64_t frames = answer->at("frames").as_integer().value_or(-1);
  EXPECT_NEAR(static_cast<double>(frames), 32000.0, 320.0);
  EXPECT_NEAR(answer->at("durationS").as_double().value_or(0), frames / 16000.0, 1e-9);
  auto wav = testing::read_wav(output);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->rate, 16000u);
  EXPECT_EQ(static_cast<std::int64_t>(wav->frames()), frames);
  EXPECT_FALSE(fs::exists(output + ".partial"));

  auto at24 = read_json_object(
      post("/decode", "{\"input\":" + quoted(input) + ",\"output\":" + quoted(output) + ",\"sampleRate\":24000}").body);
  ASSERT_TRUE(at24);
  EXPECT_NEAR(static_cast<double>(at24->at("frames").as_integer().value_or(0)), 48000.0, 480.0);

  const std::string link = root_ + "/link.flac";
  ASSERT_EQ(::symlink(input.c_str(), link.c_str()), 0);
  const std::string text = root_ + "/notes.txt";
  std::ofstream(text) << "just words\n";
  const std::string empty = root_ + "/empty.wav";
  std::ofstream(empty).close();
  fs::create_directory(root_ + "/folder");
  const std::pair<std::string, std::string> refusals[] = {
      {link, R"({"error":"outside_root"})"},
      {text, R"({"error":"unsupported_format"})"},
      {empty, R"({"error":"unreadable"})"},
      {root_ + "/folder", R"({"error":"unreadable"})"},
      {"/etc/hostname", R"({"error":"outside_root"})"},
  };
  for (const auto& [path, body] : refusals) {
    auto refused = post("/decode", "{\"input\":" + quoted(path) + ",\"output\":" + quoted(root_ + "/r.wav") + "}");
    EXPECT_EQ(refused.body, body) << path;
  }
  EXPECT_EQ(post("/decode", "{\"input\":" + quoted(text) + ",\"output\":" + quoted(root_ + "/r.wav") + "}").status, 415);
  EXPECT_EQ(post("/decode", "{\"input\":" + quoted(empty) + ",\"output\":" + quoted(root_ + "/r.wav") + "}").status, 422);
  EXPECT_FALSE(fs::exists(root_ + "/r.wav"));
}

TEST_F(MediaProgramTest, JobsWritingOneOutputNeverLeaveAMixedFile) {
  auto program = serve();
  const std::string voice = pick_voice();
  const std::string input = root_ + "/in.wav";
  std::vector<float> samples(2 * 44100, 0.25f);
  testing::write_wav(input, 2, 44100, samples, false);
  const std::string output = root_ + "/shared.wav";
  for (int round = 0; round < 4; ++round) {
    auto decoding = std::async(std::launch::async, [&] {
      return post("/decode", "{\"input\":" + quoted(input) + ",\"output\":" + quoted(output) + "}");
    });
    auto speaking = std::async(std::launch::async, [&] {
      return post("/synthesize", "{\"text\":\"a shared output\",\"voice\":" + quoted(voice) + ",\"output\":" +
                                     quoted(output) + "}");
    });
    auto decoded = decoding.get();
    auto spoken = speaking.get();
    ASSERT_EQ(decoded.status, 200);
    ASSERT_EQ(spoken.status, 200);
    auto decoded_frames = read_json_object(decoded.body)->at("frames").as_integer();
    auto spoken_answer = read_json_object(spoken.body);
    auto wav = testing::read_wav(output);
    ASSERT_TRUE(wav);
    // Whichever job finished last, the file is exactly that job's complete result.
    EXPECT_EQ(fs::file_size(output), 44 + wav->data.size());
    const bool is_decoded = wav->rate == 16000u && static_cast<std::int64_t>(wav->frames()) == decoded_frames;
    const bool is_spoken = static_cast<std::int64_t>(wav->rate) == spoken_answer->at("sampleRate").as_integer() &&
                           static_cast<std::int64_t>(wav->frames()) == spoken_answer->at("frames").as_integer();
    EXPECT_TRUE(is_decoded || is_spoken) << round;
    EXPECT_FALSE(fs::exists(output + ".partial"));
  }
}

TEST_F(MediaProgramTest, ScenarioDevicesAndPermissions) {
  std::string scenario = root_ + "/scenario.json";
  std::ofstream(scenario) << R"({"microphone": "not_determined", "camera": "denied",
      "answers": {"microphone": true}, "answerDelayMs": 50, "openSettings": true,
      "inputs": [{"id": 3, "uid": "desk", "name": "Desk Mic", "transport": "bltn", "nominalRate": 48000, "streams": [1]},
                 {"id": 4, "uid": "app.quillmarsh.audio.tap.9", "name": "Own tap", "streams": [2]},
                 {"id": 5, "uid": "usb-interface", "transport": "usb ", "nominalRate": 44100, "streams": [1, 1]}],
      "defaultInput": 5})";
  auto program = serve({"QUILLMARSH_AUDIO_TEST_STRATEGIES=1", "QUILLMARSH_AUDIO_SCENARIO=" + scenario});
  EXPECT_EQ(get("/sources").body,
            R"({"applications":[],"inputs":[{"isDefault":false,"name":"Desk Mic","transport":"built-in","uid":"desk"},)"
            R"({"isDefault":true,"name":"usb-interface","transport":"usb","uid":"usb-interface"}]})");
  EXPECT_EQ(get("/permissions").body, R"({"microphone":"not_determined","systemAudio":"unknown"})");

  auto asked = post("/video-sources/request-access", R"({"kinds":["microphone","camera"]})");
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, R"({"camera":"denied","microphone":"granted"})");
  EXPECT_EQ(get("/permissions").body, R"({"microphone":"granted","systemAudio":"unknown"})");
  EXPECT_EQ(post("/video-sources/request-access", R"({"kinds":["screen"]})").body, R"({"error":"bad_request"})");

  EXPECT_EQ(post("/video-sources/open-settings", R"({"pane":"system"})").body, R"({"opened":true})");
  EXPECT_EQ(post("/video-sources/open-settings", R"({"pane":"dock"})").status, 400);
}

TEST_F(MediaProgramTest, DefaultLinuxBuildListsNoMicrophones) {
  auto program = serve();
  EXPECT_EQ(get("/sources").body, R"({"applications":[],"inputs":[]})");
  EXPECT_EQ(get("/permissions").body, R"({"microphone":"granted","systemAudio":"unknown"})");
  JsonObject capabilities = get_object("/capabilities");
  EXPECT_EQ(capabilities["decode"], JsonValue(true));
  EXPECT_EQ(capabilities["synthesize"], JsonValue(true));
  EXPECT_EQ(capabilities["microphone"], JsonValue(true));
  EXPECT_EQ(capabilities["video"], JsonValue(true));
  EXPECT_EQ(post("/video-sources/request-access", R"({"kinds":["camera"]})").body, R"({"camera":"granted"})");
  // No settings pane handles the privacy locations here.
  EXPECT_EQ(post("/video-sources/open-settings", R"({"pane":"microphone"})").body, R"({"opened":false})");
}

}  // namespace
}  // namespace qmaudio
