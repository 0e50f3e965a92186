// Black-box tests of video monitors in the built program: a simulated camera, display and
// microphone recorded in two segments over HTTP, the finalising of a recording at SIGTERM,
// the monitor routes' refusals, and the shipped build's refusal of system sound.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "capture-server/src/json/json_reader.h"
#include "tests/capture-server/support/eventually.h"
#include "tests/capture-server/support/loopback_client.h"
#include "tests/capture-server/support/program_runner.h"

namespace qmaudio {
namespace {

using testing::eventually;
using testing::get_request;
using testing::post_request;
using testing::round_trip;

class VideoProgramTest : public testing::ProgramTest {
 protected:
  testing::Reply post(const std::string& path, const std::string& body = "") const {
    return round_trip(port_, post_request(path, token_, body));
  }
  testing::Reply call(const std::string& method, const std::string& path) const {
    return round_trip(port_, get_request(path, token_, method));
  }
  std::unique_ptr<testing::Program> serveScenario() {
    const std::string path = root_ + "/scenario.json";
    std::ofstream(path) << R"({
      "cameras": [{"uid": "c1", "name": "Cam", "deviceType": "AVCaptureDeviceTypeExternal",
                   "formats": [{"width": 64, "height": 48, "ranges": [[1, 30]]}]}],
      "screenAccess": "granted",
      "displays": [{"id": 5, "width": 128, "height": 96, "pointWidth": 64, "pointHeight": 48}],
      "windows": [{"id": 1, "x": 8, "y": 8, "width": 16, "height": 16, "colour": [200, 100, 150],
                   "app": {"pid": 9, "name": "A"}, "title": "front"}],
      "inputs": [{"id": 2, "uid": "desk", "name": "Desk Mic", "transport": "bltn", "nominalRate": 48000,
                  "streams": [1], "signal": {"kind": "sine", "frequency": 440, "bufferFrames": 480}}],
      "defaultInput": 2})";
    return serve({"QUILLMARSH_AUDIO_TEST_STRATEGIES=1", "QUILLMARSH_AUDIO_SCENARIO=" + path});
  }
  std::string body(const std::string& dir, const std::string& sources) const {
    return R"({"dir":")" + root_ + "/" + dir + R"(","sources":[)" + sources + "]}";
  }
};

const char* const kThreeSources =
    R"({"kind":"camera","uid":"c1"},{"kind":"screen","displayId":5},{"kind":"microphone","uid":"desk"})";

std::string header(const testing::Reply& reply, const std::string& name) {
  const auto at = reply.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "(absent)";
  const auto start = at + name.size() + 4;
  return reply.head.substr(start, reply.head.find("\r\n", start) - start);
}

TEST_F(VideoProgramTest, RecordsTwoSegmentsOfCameraScreenAndMicrophone) {
  auto program = serveScenario();
  std::filesystem::create_directory(root_ + "/v");
  const auto created = post("/video-monitors", body("v", kThreeSources));
  ASSERT_EQ(created.status, 201) << created.body;
  auto reply = read_json_object(created.body).value();
  const std::string id = *reply.at("id").as_string();
  EXPECT_EQ(reply.at("sources"),
            JsonValue(JsonArray{JsonObject{{"name", "camera"}, {"kind", "camera"}, {"file", "camera.mp4"}},
                                JsonObject{{"name", "screen"}, {"kind", "screen"}, {"file", "screen.mp4"}},
                                JsonObject{{"name", "mic"}, {"kind", "microphone"}, {"file", "mic.wav"}}}));
  EXPECT_EQ(post("/video-monitors", body("v", kThreeSources)).body, R"({"error":"exists","file":"capture.json"})")
      << "one open monitor per directory";

  const std::string path = "/video-monitors/" + id;
  ASSERT_TRUE(eventually([&] { return read_json_object(call("GET", path).body)->at("ready") == JsonValue(true); }));
  EXPECT_TRUE(eventually([&] { return call("GET", path + "/frames/screen").status == 200; }));
  const auto frame = call("GET", path + "/frames/screen");
  EXPECT_EQ(header(frame, "Content-Type"), "image/jpeg");
  EXPECT_NE(header(frame, "x-frame-at-ns"), "(absent)");
  const auto micFrame = call("GET", path + "/frames/mic");
  EXPECT_EQ(micFrame.status, 204);
  EXPECT_EQ(header(micFrame, "cache-control"), "no-store");

  // A busy machine may starve a source for a moment; a client then tries again, as here.
  auto start = [&] {
    testing::Reply started_reply;
    EXPECT_TRUE(eventually([&] {
      started_reply = post(path + "/start");
      return started_reply.status == 200;
    })) << started_reply.body;
    return read_json_object(started_reply.body).value_or(JsonObject{});
  };
  const auto started = start();
  EXPECT_EQ(started.at("segment"), JsonValue(1));
  EXPECT_TRUE(started.contains("t0Ns"));
  // Each source records once its segment's first sample is written.
  auto allRecording = [&] {
    auto view = read_json_object(call("GET", path).body).value();
    for (const auto& source : *view.at("sources").as_array())
      if (source.as_object()->at("state") != JsonValue("recording")) return false;
    return true;
  };
  EXPECT_TRUE(eventually(allRecording));
  const auto cut = post(path + "/cut");
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(read_json_object(cut.body)->at("segment"), JsonValue(1));
  EXPECT_EQ(start()["segment"], JsonValue(2));
  EXPECT_TRUE(eventually(allRecording));
  EXPECT_EQ(call("DELETE", path).body, R"({"error":"already_started"})");
  const auto stopped = post(path + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(read_json_object(stopped.body)->at("stopReason"), JsonValue("requested"));
  EXPECT_EQ(call("GET", path + "/frames/screen").status, 204) << "no frames after the stop";

  for (const char* file : {"camera.mp4", "camera-s2.mp4", "screen.mp4", "screen-s2.mp4", "mic.wav", "mic-s2.wav"}) {
    struct stat info {};
    ASSERT_EQ(::stat((root_ + "/v/" + file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    EXPECT_GT(info.st_size, 0) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "/v/segment-1.json"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/v/capture.json"));
  EXPECT_NE(program->wait_for_output_line("QUILLMARSH_AUDIO_STATE {\"recording\":0}\n").find("\"recording\":0"),
            std::string::npos);
}

TEST_F(VideoProgramTest, ShutdownFinalisesARecordingMonitor) {
  using namespace std::chrono_literals;
  auto program = serveScenario();
  std::filesystem::create_directory(root_ + "/t");
  const auto created = post("/video-monitors", body("t", R"({"kind":"screen","displayId":5})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = *read_json_object(created.body)->at("id").as_string();
  const std::string path = "/video-monitors/" + id;
  testing::Reply started;
  ASSERT_TRUE(eventually([&] {
    started = post(path + "/start");
    return started.status == 200;
  })) << started.body;
  program->wait_for_output_line("QUILLMARSH_AUDIO_STATE {\"recording\":1}\n");

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->wait_exit(10s), 0);
  EXPECT_NE(program->standard_error().find("SIGTERM; finalising 0 capture(s) and 1 video recording(s)\n"),
            std::string::npos)
      << program->standard_error();
  std::ifstream in(root_ + "/t/capture.json");
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto summary = read_json_object(bytes.str());
  ASSERT_TRUE(summary) << bytes.str();
  EXPECT_EQ(summary->at("stopReason"), JsonValue("shutdown"));
  EXPECT_NE(program->standard_output().find("QUILLMARSH_AUDIO_STATE {\"recording\":0}\n"), std::string::npos);
}

TEST_F(VideoProgramTest, MonitorRoutesRefuseBeforeAndAfterLookingUp) {
  auto program = serveScenario();
  EXPECT_EQ(call("PUT", "/video-monitors/x").status, 405);
  EXPECT_EQ(call("GET", "/video-monitors/x/start").status, 405);
  EXPECT_EQ(call("GET", "/video-monitors/x").status, 404);

  std::filesystem::create_directory(root_ + "/w");
  const auto created = post("/video-monitors", body("w", R"({"kind":"camera","uid":"c1"})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/video-monitors/" + *read_json_object(created.body)->at("id").as_string();
  EXPECT_EQ(call("GET", path + "/frames").status, 404);
  EXPECT_EQ(call("GET", path + "/frames/nobody").status, 404);
  EXPECT_EQ(post(path + "/cut").body, R"({"error":"not_recording"})");
  EXPECT_EQ(post(path + "/stop").body, R"({"error":"not_started"})");
  EXPECT_EQ(call("DELETE", path).status, 204);
  EXPECT_EQ(call("DELETE", path).status, 404);
  EXPECT_EQ(post("/video-monitors", body("missing", R"({"kind":"camera","uid":"c1"})")).body,
            R"({"error":"not_a_directory"})");
}

TEST_F(VideoProgramTest, TheShippedBuildRefusesSystemSound) {
  auto program = serve();
  std::filesystem::create_directory(root_ + "/s");
  EXPECT_EQ(post("/video-monitors", body("s", R"({"kind":"system"})")).body, R"({"error":"system_unavailable"})");
  const auto sources = read_json_object(call("GET", "/video-sources").body).value();
  EXPECT_EQ(sources.at("microphones"), JsonValue(JsonArray{}));
  EXPECT_TRUE(sources.contains("displays"));
}

}  // namespace
}  // namespace qmaudio
