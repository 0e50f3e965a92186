#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/permissions/mic_authorization.h"
#include "capture-server/src/routes/router.h"
#include "tests/capture-server/support/scripted_recorder.h"
#include "tests/capture-server/support/scripted_strategy.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;

// Holds the arguments of the latest synthesize call, so a test can check what the router passed
// on. The numbers start at 0, which differs from the values the router is expected to send.
struct SynthesisCall {
  std::string text, voice, output;
  double rate = 0, timeout = 0;
};

// GoogleTest makes a new fixture object for each test, so the directory and the simulated system
// are never shared between tests.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/qma-router-XXXXXX";
    // Resolved to its real path, so that the root itself holds no symbolic link when paths are
    // compared with it.
    root_ = fs::canonical(::mkdtemp(pattern)).string();
    system_ = std::make_shared<platform::SimulatedSystem>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // By default there is no capture registry, no video registry and no service, which is the barest
  // router; a test passes in just the parts it needs. The config is moved into the router, so
  // later changes to a test's own RouteServices do not reach it.
  Router make(RouteServices services = {}, OSVersion os = {14, 2, 0}, std::shared_ptr<Captures> captures = nullptr,
              std::shared_ptr<VideoCaptures> videoCaptures = nullptr) {
    RouterConfig config;
    config.captures = std::move(captures);
    config.videoCaptures = std::move(videoCaptures);
    config.version = "0.5.3";
    config.root = root_;
    config.micStatus = [] { return std::string("not_determined"); };
    config.inputDevices = std::make_shared<CoreAudioInputs>(system_->audio());
    config.audioHardware = system_->audio();
    config.workspace = system_;
    config.os = os;
    config.selfExecutable = "/proc/self/exe";
    config.services = std::move(services);
    return Router(std::move(config));
  }

  // Query parameters go in already split into names and values, so the tests need no URL encoding.
  static HTTPRequest request(std::string method, std::string path, std::string body = {},
                             std::map<std::string, std::string> query = {}) {
    HTTPRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.query = std::move(query);
    return r;
  }

  // Keys come out in alphabetical order, and the expected strings in this file are written that
  // way.
  static std::string body_of(const HTTPResponse& response) { return write_json(JsonValue(response.json)).value(); }

  // The lambda keeps a reference to call, so the test must declare call before the router and keep
  // it alive; the outcome is copied.
  RouteServices synthesis_services(SynthesisCall& call, std::variant<SynthesisResult, SynthesisFailure> outcome) {
    RouteServices services;
    services.synthesize = [&call, outcome](const std::string& text, const std::string& voice, double rate,
                                           const std::string& output, double timeout) {
      // The fields are filled in the struct's order, which differs from the parameter order:
      // output comes before rate here.
      call = {text, voice, output, rate, timeout};
      return outcome;
    };
    return services;
  }

  std::string root_;
  std::shared_ptr<platform::SimulatedSystem> system_;
};

TEST_F(RouterTest, DispatchByMethodAndPath) {
  Router router = make();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // A known path with the wrong method gives 405 and an unknown path gives 404. Empty segments are
  // dropped, so "//health//" is "/health", and methods are case-sensitive, so "get" is refused. A
  // wrong method is noticed before the id is looked up: GET on "/captures/abc/stop" is 405
  // although no such capture exists. A null body means that the status alone is checked.
  const Case cases[] = {
      {"GET", "/health", 200, R"({"ok":true,"version":"0.5.3"})"},
      {"GET", "/health/", 200, nullptr},
      {"GET", "health", 200, nullptr},
      {"GET", "//health//", 200, nullptr},
      {"HEAD", "/health", 405, R"({"error":"method_not_allowed"})"},
      {"get", "/health", 405, nullptr},
      {"GET", "/nothing", 404, R"({"error":"not_found"})"},
      {"GET", "/", 404, nullptr},
      {"GET", "/video-sources/screen-access", 404, nullptr},
      {"GET", "/video-sources/open-settings", 405, nullptr},
      {"GET", "/video-sources/request-access", 405, nullptr},
      {"GET", "/synthesize", 405, nullptr},
      {"DELETE", "/captures", 405, nullptr},
      {"POST", "/captures/abc/events", 405, nullptr},
      {"GET", "/captures/abc/stop", 405, nullptr},
      {"GET", "/captures/abc/other", 404, nullptr},
      {"POST", "/captures/unknown-id/stop", 404, R"({"error":"not_found"})"},
      {"GET", "/captures/unknown-id/events", 404, nullptr},
      {"PUT", "/video-monitors/no-such-id", 405, nullptr},
      {"GET", "/video-monitors/id/start", 405, nullptr},
      {"GET", "/video-monitors/id/frames", 404, nullptr},
      {"GET", "/video-monitors/id/other", 404, nullptr},
      {"GET", "/video-monitors/no-such-id", 404, nullptr},
      {"DELETE", "/video-monitors/no-such-id", 404, nullptr},
      {"POST", "/video-monitors/id/sources/cam/stop", 404, nullptr},
      {"GET", "/video-monitors/id/sources/cam/stop", 405, nullptr},
      {"GET", "/video-monitors", 405, nullptr},
  };
  for (const Case& c : cases) {
    HTTPResponse response = router.handle(request(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (c.body) {
      EXPECT_EQ(body_of(response), c.body) << c.method << " " << c.path;
    }
  }
}

// These routes exist but have nothing behind them in a bare router. They answer 501 so that a
// client can tell this from a wrong path or a bad body.
TEST_F(RouterTest, RoutesOfSubsystemsNotInThisBuildDoNotClaimSuccess) {
  Router router = make();
  for (const char* path : {"/captures", "/video-sources/screen-access", "/video-monitors"}) {
    HTTPResponse response = router.handle(request("POST", path, "{}"));
    EXPECT_EQ(response.status, 501) << path;
    EXPECT_EQ(body_of(response), R"({"error":"not_implemented"})");
  }
  EXPECT_EQ(router.handle(request("GET", "/video-sources")).status, 501);
}

TEST_F(RouterTest, CapabilitiesFollowTheSystemAndWhatIsWiredIn) {
  // System audio depends on the version alone: 14.1.9 is too old, while 14.2.0 and 15.0.0 qualify.
  // A Linux kernel version such as 6.8.0 falls below the limit as well.
  EXPECT_EQ(body_of(make({}, {14, 1, 9}).capabilities()),
            R"({"decode":false,"decodeRates":[16000,24000],"microphone":false,"os":"14.1.9",)"
            R"("synthesize":false,"systemAudio":false,"video":false})");
  // Providing the function is what turns the claim on; no other setting is changed for decode and
  // synthesize.
  RouteServices services;
  services.decode = [](const std::string&, const std::string&, int) { return DecodeResult{1, 16000}; };
  services.synthesize = [](const std::string&, const std::string&, double, const std::string&, double) {
    return SynthesisResult{1, 22050};
  };
  JsonObject capabilities = make(services, {14, 2, 0}).capabilities().json;
  EXPECT_EQ(capabilities.at("systemAudio"), JsonValue(true));
  EXPECT_EQ(capabilities.at("decode"), JsonValue(true));
  EXPECT_EQ(capabilities.at("synthesize"), JsonValue(true));
  EXPECT_EQ(make({}, {15, 0, 0}).capabilities().json.at("systemAudio"), JsonValue(true));
  EXPECT_EQ(make({}, {6, 8, 0}).capabilities().json.at("systemAudio"), JsonValue(false));
}

// A client plans on what capabilities claims: "microphone" only while a capture with a
// microphone track can be created, "video" only while creating a video monitor does not
// answer 501.
TEST_F(RouterTest, CapabilitiesClaimCapturesAndVideoExactlyWhenTheirRoutesWork) {
  // A registry can exist without a microphone factory. That is the middle case, where captures are
  // possible but a microphone track is not.
  auto with_mic = [](bool mic) {
    Captures::Config config;
    config.micStatus = [] { return std::string("granted"); };
    if (mic)
      config.makeMic = [](const std::optional<std::string>&) { return std::make_shared<testing::ScriptedStrategy>(); };
    return std::make_shared<Captures>(std::move(config));
  };
  const std::shared_ptr<Captures> registries[] = {nullptr, with_mic(false), with_mic(true)};
  int dir = 0;
  for (const auto& captures : registries) {
    Router router = make({}, {14, 2, 0}, captures);
    const JsonObject capabilities = router.capabilities().json;
    // Each turn uses a new directory (mic-0, mic-1, mic-2), so nothing left by one capture can
    // affect the next.
    const std::string body = R"({"dir":")" + root_ + "/mic-" + std::to_string(dir++) + R"(","mic":{}})";
    HTTPResponse created = router.handle(request("POST", "/captures", body));
    const bool mic_works = created.status == 201;
    // Stops the capture that was just made, so none is still running when the router goes away.
    if (mic_works) router.handle(request("POST", "/captures/" + *created.json.at("captureId").as_string() + "/stop"));
    // The claim is compared with what the route really did, not with a fixed value, so the two
    // cannot drift apart unnoticed.
    EXPECT_EQ(capabilities.at("microphone"), JsonValue(mic_works)) << "registry " << dir;
    // Any answer other than 501 would count as working, even a refusal of the empty body. No video
    // registry is passed in, so the claim must be false in all three turns.
    const bool video_works = router.handle(request("POST", "/video-monitors", "{}")).status != 501;
    EXPECT_EQ(capabilities.at("video"), JsonValue(video_works));
  }
}

// A registry whose "scripted" remote strategy and microphone are test strategies, under a
// given microphone word.
std::shared_ptr<Captures> scripted_captures(std::string word, bool with_mic = true) {
  Captures::Config config;
  // The word is captured by value because the lambda outlives this function's parameter.
  config.micStatus = [word] { return word; };
  if (with_mic)
    config.makeMic = [](const std::optional<std::string>&) { return std::make_shared<testing::ScriptedStrategy>(); };
  // Gives three outcomes by name: a strategy that works, one that fails to start with a message,
  // and null for a name it does not know, which the route turns into 422.
  config.makeRemote = [](const std::string& name, const ProcessMatch&) -> std::shared_ptr<CaptureStrategy> {
    if (name == "scripted") return std::make_shared<testing::ScriptedStrategy>();
    if (name == "broken") return std::make_shared<testing::ScriptedStrategy>("the tap refused");
    return nullptr;
  };
  return std::make_shared<Captures>(std::move(config));
}

TEST_F(RouterTest, CreateCaptureAnswersEachRefusalWithItsStatus) {
  fs::create_directory(root_ + "/taken");
  std::ofstream(root_ + "/file") << "x";
  // Lies beside the root, so TearDown does not remove it; the test does so itself at its end.
  const std::string outside = root_ + "-outside";
  fs::create_directory(outside);
  // The link's own path is inside the root but leads outside it, so a check on the text of the
  // path alone would let it through.
  fs::create_directory_symlink(outside, root_ + "/linked");
  const std::string remote = R"("remote":{"strategy":"scripted","match":{"bundleIds":["x"]}})";
  struct Case {
    const char* word;
    std::string body;
    int status;
    const char* error;
  };
  // 400 covers a body that makes no sense: empty, not an object, with neither track, or a
  // directory that is a plain file. 403 covers places outside the root, and also a missing parent,
  // since only the last part of the path may be new. 409 is a denied microphone, 422 an unknown
  // strategy, and 500 a strategy that failed to start.
  const std::vector<Case> cases{
      {"granted", "", 400, "bad_request"},
      {"granted", "[]", 400, "bad_request"},
      {"granted", R"({"dir":")" + root_ + R"(/a"})", 400, "bad_request"},
      {"granted", R"({"dir":")" + root_ + R"(/file",)" + remote + "}", 400, "bad_request"},
      {"granted", R"({"dir":"/etc/c1",)" + remote + "}", 403, "outside_root"},
      {"granted", R"({"dir":")" + root_ + R"(/missing/c1",)" + remote + "}", 403, "outside_root"},
      {"granted", R"({"dir":")" + root_ + R"(/linked",)" + remote + "}", 403, "outside_root"},
      {"granted", R"({"dir":")" + root_ + R"(/nul\u0000x",)" + remote + "}", 403, "outside_root"},
      {"denied", R"({"dir":")" + root_ + R"(/d1","mic":{},)" + remote + "}", 409, "microphone_denied"},
      {"granted", R"({"dir":")" + root_ + R"(/d2","remote":{"strategy":"process-tap","match":{"bundleIds":["x"]}}})",
       422, "unsupported_strategy"},
      {"granted", R"({"dir":")" + root_ + R"(/d3","remote":{"strategy":"broken","match":{"bundleIds":["x"]}}})", 500,
       "capture_failed"},
  };
  for (const Case& c : cases) {
    // A new router for each case, because the microphone word is fixed when the registry is built.
    Router router = make({}, {14, 2, 0}, scripted_captures(c.word));
    ::testing::internal::CaptureStderr();
    HTTPResponse response = router.handle(request("POST", "/captures", c.body));
    // Must be collected in every turn: GoogleTest allows one stderr capture at a time and aborts
    // on a second.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.json.at("error"), JsonValue(c.error)) << c.body;
    // The reason for the failure goes to the log, while the client gets the general word
    // "capture_failed".
    if (c.status == 500) {
      EXPECT_NE(log.find("[audio] capture could not start: the tap refused\n"), std::string::npos);
    }
  }
  // Nothing was written through the link, and the missing parent was not created on the way to the
  // refusal.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root_ + "/missing"));
  // The route makes the capture directory itself, private; a refused strategy adds nothing.
  struct stat info{};
  ASSERT_EQ(::stat((root_ + "/d2").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds. The d2 request was answered 422,
  // yet its directory exists: it is made before the strategy is known to be unavailable.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(root_ + "/d2"));

  // Until this build has a microphone strategy, a microphone track is refused, not left silent.
  Router no_mic = make({}, {14, 2, 0}, scripted_captures("granted", false));
  ::testing::internal::CaptureStderr();
  HTTPResponse refused = no_mic.handle(request("POST", "/captures", R"({"dir":")" + root_ + R"(/m","mic":{}})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] capture could not start: microphone capture is not available in this build\n");
  EXPECT_EQ(body_of(refused), R"({"error":"capture_failed"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_FALSE(fs::exists(root_ + "/m/tracks"));
  fs::remove_all(outside);
}

TEST_F(RouterTest, CaptureStopAndEventsFollowTheRegistry) {
  Router router = make({}, {14, 2, 0}, scripted_captures("not_determined"));
  ::testing::internal::CaptureStderr();
  // A microphone status of "not_determined" does not stop a capture from being created; "denied"
  // does, as the refusal test shows.
  HTTPResponse created =
      router.handle(request("POST", "/captures", R"({"dir":")" + root_ + R"(/c1","mic":{"deviceUid":"u"}})"));
  ASSERT_EQ(created.status, 201);
  const std::string id = *created.json.at("captureId").as_string();
  const std::string base = "/captures/" + id;

  HTTPResponse all = router.handle(request("GET", base + "/events"));
  EXPECT_EQ(all.status, 200);
  // A reference into the response above, which therefore has to stay alive as long as events is
  // used.
  const JsonArray& events = *all.json.at("events").as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].as_object()->at("type"), JsonValue("track_started"));
  EXPECT_EQ(events[0].as_object()->at("seq"), JsonValue(1));
  // "next" is the number of the last event delivered, and the client sends it back as "after". One
  // event with seq 1 gives next 1, and asking after 1 then gives an empty list and next 1 again.
  EXPECT_EQ(all.json.at("next"), JsonValue(1));
  EXPECT_EQ(body_of(router.handle(request("GET", base + "/events", {}, {{"after", "+1"}, {"wait", "0"}}))),
            R"({"events":[],"next":1})");
  // A position beyond the last event is returned unchanged, so next never moves backwards for a
  // client.
  EXPECT_EQ(router.handle(request("GET", base + "/events", {}, {{"after", "7"}})).json.at("next"), JsonValue(7));

  struct Query {
    const char* name;
    const char* value;
  };
  // "after" must be a whole number of 0 or more with nothing behind it. "wait" must be whole as
  // well, and 26 is already too long. An empty value is refused, not read as 0.
  for (const Query& q : {Query{"after", "-1"}, Query{"after", ""}, Query{"after", "1x"}, Query{"wait", "26"},
                         Query{"wait", "-1"}, Query{"wait", "abc"}, Query{"wait", "2.5"}})
    EXPECT_EQ(router.handle(request("GET", base + "/events", {}, {{q.name, q.value}})).status, 400)
        << q.name << "=" << q.value;

  HTTPResponse stopped = router.handle(request("POST", base + "/stop"));
  EXPECT_EQ(stopped.status, 200);
  // The scripted microphone delivered no audio, so the track is still listed, with zero counts.
  EXPECT_EQ(body_of(stopped), R"({"tracks":{"mic":{"frames":0,"segments":0}}})");
  // A second stop gives the same summary, so a client that lost the first answer can simply ask
  // again.
  EXPECT_EQ(body_of(router.handle(request("POST", base + "/stop"))), body_of(stopped));
  // Still readable after the stop.
  EXPECT_EQ(router.handle(request("GET", base + "/events")).status, 200);
  EXPECT_EQ(router.handle(request("GET", "/captures/other/events")).status, 404);
  EXPECT_EQ(router.handle(request("POST", "/captures/other/stop")).status, 404);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RouterTest, SourcesListInputsAndRegularApplicationsByBundle) {
  // Packs the four characters into one number, first character highest. The answer shows it as
  // "usb", without the trailing blank.
  constexpr std::uint32_t usb = ('u' << 24) | ('s' << 16) | ('b' << 8) | ' ';
  // The second device has no name, so its uid stands in for it, and its transport of 0 is shown as
  // the text "0".
  system_->set_devices({{7, {1}, "mic-uid", "Desk Mic", usb, 48000.0}, {9, {2}, "other", std::nullopt, 0u, 44100.0}});
  system_->set_default_input(9);
  // Only regular applications with a bundle id and a nonzero pid are listed. The two entries of
  // com.b.player become one, with the first name and both pids, and a missing name is replaced by
  // the bundle id. The player is given first but listed second, so the answer is sorted and does
  // not keep this order.
  system_->set_applications({
      {40, "com.b.player", "Player", activation_regular},
      {41, "com.a.browser", "Browser", activation_regular},
      {42, "com.b.player", "Player Helper", activation_regular},
      {43, "com.c.agent", "Agent", activation_accessory},
      {44, "com.d.hidden", "Hidden", activation_prohibited},
      {45, std::nullopt, "No Bundle", activation_regular},
      {0, "com.e.zero", "Zero", activation_regular},
      {46, "com.f.unnamed", std::nullopt, activation_regular},
  });
  EXPECT_EQ(body_of(make().handle(request("GET", "/sources"))),
            R"({"applications":[{"bundleId":"com.a.browser","name":"Browser","pids":[41]},)"
            R"({"bundleId":"com.b.player","name":"Player","pids":[40,42]},)"
            R"({"bundleId":"com.f.unnamed","name":"com.f.unnamed","pids":[46]}],)"
            R"("inputs":[{"isDefault":false,"name":"Desk Mic","transport":"usb","uid":"mic-uid"},)"
            R"({"isDefault":true,"name":"other","transport":"0","uid":"other"}]})");

  system_->set_default_input(0);  // a default id of 0 means there is none
  // auto copies the value out of the temporary response, so the loop does not read from an object
  // that is already gone.
  auto inputs = make().handle(request("GET", "/sources")).json.at("inputs");
  for (const JsonValue& input : *inputs.as_array()) EXPECT_EQ(input.as_object()->at("isDefault"), JsonValue(false));
}

TEST_F(RouterTest, PermissionsAndVoices) {
  // Without a function to ask, system audio is reported as "unknown", not as granted or denied.
  EXPECT_EQ(body_of(make().handle(request("GET", "/permissions"))),
            R"({"microphone":"not_determined","systemAudio":"unknown"})");
  RouteServices refused;
  refused.system_audio_refused = [] { return true; };
  EXPECT_EQ(make(refused).handle(request("GET", "/permissions")).json.at("systemAudio"), JsonValue("denied"));

  RouteServices voices;
  // The two sources return different lists, so the answer shows which of them was used.
  voices.voices = [] { return JsonArray{JsonObject{{"id", "in-process"}}}; };
  voices.voices_in_new_process = [](const std::string&) { return std::optional<JsonArray>(JsonArray{"child"}); };
  Router router = make(voices);
  // Only the value "1" asks for a new process; "true" is treated like a missing parameter and gets
  // the list of this process.
  EXPECT_EQ(body_of(router.handle(request("GET", "/voices", {}, {{"fresh", "1"}}))), R"({"fresh":true,"voices":["child"]})");
  EXPECT_EQ(body_of(router.handle(request("GET", "/voices", {}, {{"fresh", "true"}}))),
            R"({"fresh":false,"voices":[{"id":"in-process"}]})");
  // An empty optional means that the new process gave no list. The request still succeeds, and
  // "fresh" is false so that the client knows.
  voices.voices_in_new_process = [](const std::string&) { return std::optional<JsonArray>(); };
  EXPECT_EQ(make(voices).handle(request("GET", "/voices", {}, {{"fresh", "1"}})).json.at("fresh"), JsonValue(false));
  EXPECT_EQ(body_of(make().handle(request("GET", "/voices"))), R"({"fresh":false,"voices":[]})");
}

TEST_F(RouterTest, SynthesizeChecksItsBody) {
  SynthesisCall call;
  Router router = make(synthesis_services(call, SynthesisResult{22050, 22050}));
  std::string out = root_ + "/speech.wav";
  // Members are appended inside the object, so each string passed in has to begin with a comma.
  auto body = [&](const std::string& members) { return "{\"voice\":\"v1\",\"output\":\"" + out + "\"" + members + "}"; };
  // The text limit counts UTF-16 units. Counted in characters this text would be exactly 2000 and
  // pass; as 1999 + 2 = 2001 units it must be refused.
  std::string units2000(1999, 'a');
  units2000 += "\xf0\x9f\x98\x80";  // one more character, two UTF-16 units: 2001
  struct Case {
    std::string body;
    int status;
  };
  // Text needs at least one character that is not blank. The rate must be a real number from 0.5
  // to 2, both included; true, "1" and null are refused, not converted. The file extension is
  // checked without regard to case. A malformed request gives 400, while a well-formed path that
  // leaves the root, has a missing parent or holds a zero byte gives 403.
  const Case cases[] = {
      {body(",\"text\":\"" + std::string(2000, 'a') + "\""), 200},
      {body(",\"text\":\"" + std::string(2001, 'a') + "\""), 400},
      {body(",\"text\":\"" + units2000 + "\""), 400},
      {body(",\"text\":\" \\n\\t \\r\""), 400},
      {body(",\"text\":\"hi\",\"rate\":true"), 400},
      {body(",\"text\":\"hi\",\"rate\":\"1\""), 400},
      {body(",\"text\":\"hi\",\"rate\":null"), 400},
      {body(",\"text\":\"hi\",\"rate\":2"), 200},
      {body(",\"text\":\"hi\",\"rate\":0.5"), 200},
      {body(",\"text\":\"hi\",\"rate\":2.0001"), 400},
      {body(",\"text\":\"hi\",\"rate\":0.49"), 400},
      {body(",\"text\":5"), 400},
      {"{\"text\":\"hi\",\"voice\":\"\",\"output\":\"" + out + "\"}", 400},
      {"{\"text\":\"hi\",\"voice\":\"v1\",\"output\":\"" + root_ + "/speech.mp3\"}", 400},
      {"{\"text\":\"hi\",\"voice\":\"v1\",\"output\":\"" + root_ + "/SPEECH.WAV\"}", 200},
      {"{\"text\":\"hi\",\"voice\":\"v1\",\"output\":\"/tmp/elsewhere.wav\"}", 403},
      {"{\"text\":\"hi\",\"voice\":\"v1\",\"output\":\"" + root_ + "/missing/x.wav\"}", 403},
      {"{\"text\":\"hi\",\"voice\":\"v1\",\"output\":\"" + root_ + "/x\\u0000.wav\"}", 403},
      {"[]", 400},
      {"", 400},
      {"{not json", 400},
  };
  // Some bodies are over 2000 characters long, so a failure message shows only the first 120.
  for (const Case& c : cases) EXPECT_EQ(router.synthesize(c.body).status, c.status) << c.body.substr(0, 120);

  HTTPResponse response = router.synthesize(body(",\"text\":\"  hello  \",\"rate\":1.5"));
  // 22050 frames at 22050 per second last 1000 ms.
  EXPECT_EQ(body_of(response), R"({"durationMs":1000,"frames":22050,"sampleRate":22050,"voice":"v1"})");
  EXPECT_EQ(call.text, "  hello  ");  // the untrimmed text is spoken
  EXPECT_EQ(call.voice, "v1");
  EXPECT_EQ(call.output, out);
  EXPECT_EQ(call.rate, 1.5);
  EXPECT_EQ(call.timeout, 120.0);
  router.synthesize(body(",\"text\":\"hi\""));
  // The rate is 1.0 when the body gives none.
  EXPECT_EQ(call.rate, 1.0);
}

TEST_F(RouterTest, SynthesizeMapsFailures) {
  SynthesisCall call;
  std::string ok = "{\"text\":\"hi\",\"voice\":\"v\",\"output\":\"" + root_ + "/a.wav\"}";
  EXPECT_EQ(body_of(make(synthesis_services(call, SynthesisFailure::voiceNotFound)).synthesize(ok)),
            R"({"error":"voice_not_found"})");
  EXPECT_EQ(body_of(make(synthesis_services(call, SynthesisFailure::failed)).synthesize(ok)),
            R"({"error":"synthesis_failed"})");
  // Without a voice engine no voice exists.
  EXPECT_EQ(make().synthesize(ok).status, 404);
  // 1 frame at 3 per second is 333.3 ms, given as 333. A sample rate of 0 gives 0 and must not
  // lead to a division by it.
  EXPECT_EQ(SynthesisResult({1, 3}).durationMs(), 333);
  EXPECT_EQ(SynthesisResult({1, 0}).durationMs(), 0);
}

TEST_F(RouterTest, DecodeChecksItsBodyAndPaths) {
  int asked_rate = 0;
  std::string asked_input;
  RouteServices services;
  // The return type is spelled out because the returns have different types, from which a lambda
  // cannot deduce one. The ending of the input name picks the outcome.
  services.decode = [&](const std::string& input, const std::string&, int rate) -> std::variant<DecodeResult, DecodeFailure> {
    asked_rate = rate;
    asked_input = input;
    if (input.ends_with("bad.bin")) return DecodeFailure::unsupported;
    if (input.ends_with("broken.m4a")) return DecodeFailure::unreadable;
    return DecodeResult{24000, static_cast<double>(rate)};
  };
  Router router = make(services);
  auto body = [&](const std::string& input, const std::string& extra = "") {
    return "{\"input\":\"" + input + "\",\"output\":\"" + root_ + "/out.wav\"" + extra + "}";
  };
  // No rate is given, so 16000 is used: 24000 frames / 16000 = 1.5 seconds. At 24000 the same
  // frames last 1 second, written without a fraction.
  EXPECT_EQ(body_of(router.decode(body(root_ + "/in.m4a"))), R"({"durationS":1.5,"frames":24000})");
  EXPECT_EQ(asked_rate, 16000);
  EXPECT_EQ(asked_input, root_ + "/in.m4a");
  EXPECT_EQ(body_of(router.decode(body(root_ + "/in.m4a", ",\"sampleRate\":24000"))), R"({"durationS":1,"frames":24000})");
  // 24000.0 is the same number as 24000 and is accepted. 22050 is a valid number but not one of
  // the two rates that capabilities lists, and a rate in quotes is refused.
  EXPECT_EQ(router.decode(body(root_ + "/in.m4a", ",\"sampleRate\":24000.0")).status, 200);
  EXPECT_EQ(router.decode(body(root_ + "/in.m4a", ",\"sampleRate\":22050")).status, 400);
  EXPECT_EQ(router.decode(body(root_ + "/in.m4a", ",\"sampleRate\":\"16000\"")).status, 400);
  EXPECT_EQ(router.decode("{\"input\":\"" + root_ + "/in.m4a\",\"output\":\"" + root_ + "/out.mp3\"}").status, 400);
  EXPECT_EQ(router.decode("{\"output\":\"" + root_ + "/out.wav\"}").status, 400);
  // The input is held to the root just as the output is; otherwise a request could have any
  // readable file decoded into the root.
  EXPECT_EQ(router.decode(body("/etc/passwd")).status, 403);
  EXPECT_EQ(router.decode("{\"input\":\"" + root_ + "/in.m4a\",\"output\":\"/tmp/out.wav\"}").status, 403);
  EXPECT_EQ(body_of(router.decode(body(root_ + "/bad.bin"))), R"({"error":"unsupported_format"})");
  EXPECT_EQ(body_of(router.decode(body(root_ + "/broken.m4a"))), R"({"error":"unreadable"})");
  // Without a decoder no format can be read.
  EXPECT_EQ(make().decode(body(root_ + "/in.m4a")).status, 415);
}

TEST_F(RouterTest, PermissionRequestsAndSettingsPanes) {
  // The two kinds start differently on purpose: the microphone can still be asked for and will be
  // refused, while the camera is already restricted.
  system_->set_status(MediaType::audio, authorization_not_determined);
  system_->set_status(MediaType::video, authorization_restricted);
  system_->set_request_answer(MediaType::audio, false);
  // Built by hand because make() sets no access object, and these routes need one.
  RouterConfig config;
  config.version = "0.5.3";
  config.root = root_;
  config.micStatus = [] { return std::string("granted"); };
  // The lambda holds its own shared pointer to the system, so the system lives at least as long as
  // the router that may call it.
  config.access = std::make_shared<PrivacyAccess>(
      std::make_shared<SystemMicAuthorization>(system_), std::make_shared<SystemCameraAuthorization>(system_),
      [system = system_](const std::string& location) { return system->open_location(location); });
  Router router(std::move(config));

  HTTPResponse asked = router.handle(request("POST", "/video-sources/request-access", R"({"kinds":["microphone","camera"]})"));
  EXPECT_EQ(asked.status, 200);
  // A refusal by the user is still a successful request: the answer is 200 and gives the resulting
  // status of each kind asked for.
  EXPECT_EQ(body_of(asked), R"({"camera":"restricted","microphone":"denied"})");
  // An empty list, an unknown kind, an empty body and a list in place of an object are all
  // refused.
  for (const char* body : {R"({"kinds":[]})", R"({"kinds":["screen"]})", "", "[]"}) {
    HTTPResponse refused = router.handle(request("POST", "/video-sources/request-access", body));
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(body_of(refused), R"({"error":"bad_request"})");
  }

  EXPECT_EQ(body_of(router.handle(request("POST", "/video-sources/open-settings", R"({"pane":"screen"})"))),
            R"({"opened":true})");
  // A pane that could not be opened is no error either; the answer says opened false.
  system_->set_open_result(false);
  EXPECT_EQ(body_of(router.handle(request("POST", "/video-sources/open-settings", R"({"pane":"camera"})"))),
            R"({"opened":false})");
  EXPECT_EQ(router.handle(request("POST", "/video-sources/open-settings", R"({"pane":"dock"})")).status, 400);
  // Two locations, for the screen and the camera: a failed attempt is recorded too, while the
  // unknown pane "dock" never reached the system.
  EXPECT_EQ(system_->opened_locations().size(), 2u);
}

// Reading a monitor's frames counts as reading it: the sweep closes only monitors nobody reads.
TEST_F(RouterTest, ReadingAFrameKeepsAMonitorOpen) {
  constexpr std::uint64_t kCreated = 1000'000'000'000;
  // Time moves only when the test advances it, so half a minute of idling takes no real time and
  // the results are exact.
  auto time = std::make_shared<platform::ManualTimeSource>(kCreated);
  auto registry = VideoCaptures::make(
      [](const VideoCaptureSpec::Source&, std::shared_ptr<SourceStats> stats,
         const std::string& file) -> std::shared_ptr<VideoSourceRecorder> {
        return testing::ScriptedRecorder::make(std::move(stats), file);
      },
      time);
  Router router = make({}, {14, 2, 0}, nullptr, registry);
  // Makes a monitor with one camera in a directory of its own. std::get throws if the registry
  // returned anything but a capture, which fails the test at that point.
  auto monitorIn = [&](const std::string& dir) {
    fs::create_directory(root_ + "/" + dir);
    VideoCaptureSpec spec;
    spec.dir = root_ + "/" + dir;
    spec.sources = {VideoCaptureSpec::Source{VideoCaptureSpec::Camera{"cam-1", {}, {}, {}}}};
    return std::get<std::shared_ptr<VideoCapture>>(registry->create(spec));
  };
  auto read = monitorIn("read");
  auto unread = monitorIn("unread");

  time->advance(std::chrono::seconds(25));
  HTTPResponse frame = router.handle(request("GET", "/video-monitors/" + read->id + "/frames/camera"));
  // The scripted recorder has produced no picture, so the answer is 204 with no content. The
  // request still counts as a read, and the no-store header is sent even then.
  EXPECT_EQ(frame.status, 204) << "no frame yet";
  EXPECT_EQ(frame.headers["cache-control"], "no-store");
  // Only the monitor that was asked for moves to second 1025; the other still shows its creation
  // time, second 1000.
  EXPECT_EQ(read->lastReadNs(), kCreated + 25'000'000'000);
  EXPECT_EQ(unread->lastReadNs(), kCreated);

  time->advance(std::chrono::seconds(10));
  // At second 1035 the unread monitor has been idle for 35 seconds and is closed and gone from the
  // registry. The other was read 10 seconds ago and stays.
  EXPECT_EQ(registry->byID(unread->id), nullptr);
  EXPECT_TRUE(unread->closed());
  EXPECT_EQ(registry->byID(read->id), read);
  EXPECT_FALSE(read->closed());
}

// An unset root allows no path at all rather than every path. The router here has no voice engine
// or decoder either, which would give 404 and 415, so the 403 shows that paths are checked first.
TEST_F(RouterTest, NoRootRefusesEveryPath) {
  RouterConfig config;
  config.version = "0.5.3";
  config.micStatus = [] { return std::string("granted"); };
  Router router(std::move(config));
  EXPECT_EQ(router.synthesize("{\"text\":\"hi\",\"voice\":\"v\",\"output\":\"/tmp/a.wav\"}").status, 403);
  EXPECT_EQ(router.decode("{\"input\":\"/tmp/a.m4a\",\"output\":\"/tmp/a.wav\"}").status, 403);
}

}  // namespace
}  // namespace qmaudio
