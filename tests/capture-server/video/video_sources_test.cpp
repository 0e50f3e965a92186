/*
 * Checks what the server reports about cameras, system sound and screens, comparing the listings
 * as JSON text. Most tests configure a simulated system, build the sources on top of it and
 * compare both the answer and how often the system was asked. The pure steps, such as merging
 * formats or naming a transport, are called directly with small tables. The screen tests cover
 * refusal, errors, late answers and simultaneous requests, and the last test runs on the Linux
 * services.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/video/video_sources.h"

namespace qmaudio {
namespace {

using platform::SimulatedSystem;
using platform::simulated_range;
using Format = CameraFormatChoice::Format;

// Comparing compact text checks names, order, number formatting and absent members all at once.
// Members come out in alphabetical order, so expected strings must be written that way.
std::string text(const JsonValue& value) { return write_json(value).value(); }

// Packs four characters with the first in the highest byte: "usb " becomes 0x75736220. The
// trailing space is part of the code, and the array of five is those four characters plus the
// terminating null.
std::uint32_t code(const char (&four)[5]) {
  return (std::uint32_t(four[0]) << 24) | (std::uint32_t(four[1]) << 16) | (std::uint32_t(four[2]) << 8) |
         std::uint32_t(four[3]);
}

// One simulated system plays all three services: cameras, screen content and screen access.
VideoSources sources_of(SimulatedSystem& system) { return VideoSources(system, system, system); }

TEST(VideoSources, FormatEntries) {
  const struct {
    const char* label;
    // Each choice is width, height, highest rate, lowest rate. Choices of one size merge into the
    // widest span: rates 15 to 30 and 5 to 25 give 5 to 30. A zero width, height or highest rate
    // drops the choice.
    std::vector<Format> choices;
    // Entries run from the largest area down, and on a tie the wider comes first: 1920x1080 and
    // 1080x1920 both have 2,073,600 pixels. Rates are rounded to hundredths, so 0.125 becomes
    // 0.13.
    std::string expected;
  } cases[] = {
      {"one size widened", {{1920, 1080, 30, 1}, {1920, 1080, 60, 1}},
       R"([{"height":1080,"maxFps":60,"minFps":1,"width":1920}])"},
      {"minimum widened", {{640, 480, 30, 15}, {640, 480, 25, 5}},
       R"([{"height":480,"maxFps":30,"minFps":5,"width":640}])"},
      {"area, then width",
       {{1280, 720, 60, 1}, {1080, 1920, 30, 1}, {1920, 1080, 30, 1}},
       R"([{"height":1080,"maxFps":30,"minFps":1,"width":1920},{"height":1920,"maxFps":30,"minFps":1,"width":1080},)"
       R"({"height":720,"maxFps":60,"minFps":1,"width":1280}])"},
      {"unusable left out", {{1920, 1080, 0, 0}, {0, 720, 30, 1}, {1280, 0, 30, 1}, {640, 480, 29.97, 7.5}},
       R"([{"height":480,"maxFps":29.97,"minFps":7.5,"width":640}])"},
      {"hundredths", {{640, 480, 29.97002997, 0.125}}, R"([{"height":480,"maxFps":29.97,"minFps":0.13,"width":640}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(VideoSources::formats(c.choices)), c.expected) << c.label;

  std::vector<Format> many;
  // Sizes go in smallest first and the list is limited to 24. Because 480x270, the thirtieth,
  // leads the result, sorting must come before the cut; keeping the first 24 would put 384x216 in
  // front.
  for (int i = 1; i <= 30; ++i) many.push_back({16 * i, 9 * i, 30, 1});
  JsonArray listed = VideoSources::formats(many);
  ASSERT_EQ(listed.size(), 24u);
  EXPECT_EQ(text(listed.front()), R"({"height":270,"maxFps":30,"minFps":1,"width":480})");
}

TEST(VideoSources, ChoiceFormatsKeepTheDeviceOrder) {
  CameraDevice device;
  // All ranges of a device format fold into one choice: 1 to 30 and 5 to 60 give 1 to 60. A format
  // without ranges gets 0 for both rates, which the listing later leaves out.
  device.formats = {{1920, 1080, {simulated_range(1, 30), simulated_range(5, 60)}}, {640, 480, {}}};
  const auto choices = VideoSources::choiceFormats(device);
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].maxFps, 60);
  EXPECT_EQ(choices[0].minFps, 1);
  EXPECT_EQ(choices[1].maxFps, 0);
  EXPECT_EQ(choices[1].minFps, 0);
}

TEST(VideoSources, Transports) {
  const struct {
    const char* type;
    const char* transport;
    bool claims_continuity;
    // The continuity claim and the device type outrank the transport code: a built-in camera
    // reporting "usb " is still "builtIn". Only external cameras without the claim are judged by
    // their code, and a code with no name of its own gives "unknown".
    std::string expected;
  } cases[] = {
      {kCameraTypeExternal, "usb ", false, "usb"},
      {kCameraTypeExternal, "virt", false, "virtual"},
      {kCameraTypeExternal, "bltn", false, "builtIn"},
      {kCameraTypeExternal, "ccwd", false, "continuity"},
      {kCameraTypeExternal, "ccwl", false, "continuity"},
      {kCameraTypeExternal, "pci ", false, "unknown"},
      {kCameraTypeExternal, "usb ", true, "continuity"},
      {kCameraTypeDeskView, "usb ", false, "continuity"},
      {kCameraTypeContinuity, "virt", false, "continuity"},
      {kCameraTypeBuiltInWideAngle, "usb ", false, "builtIn"},
  };
  for (const auto& c : cases) {
    CameraDevice device;
    device.deviceType = c.type;
    // Views the string as the five-character array that the packing function takes, so each
    // transport in the table must be exactly four characters long.
    device.transportType = code(reinterpret_cast<const char(&)[5]>(*c.transport));
    device.continuityCamera = c.claims_continuity;
    EXPECT_EQ(VideoSources::transport(device), c.expected) << c.type << " " << c.transport;
  }
}

TEST(VideoSources, CamerasFromAScenario) {
  // Desk View has a format without ranges and no position, so its formats come out empty and the
  // position member is absent. The third device does not appear in the expected list at all.
  auto scenario = read_json_object(R"({"cameras":[
      {"uid":"cam-1","name":"FaceTime","deviceType":"AVCaptureDeviceTypeBuiltInWideAngleCamera","model":"M1",
       "transport":"bltn","position":"front","formats":[{"width":1280,"height":720,"ranges":[[1,29.97]]}]},
      {"uid":"desk","name":"Desk View","deviceType":"AVCaptureDeviceTypeDeskViewCamera","model":"D",
       "transport":"usb ","formats":[{"width":1920,"height":1080,"ranges":[]}]},
      {"uid":"scanner","deviceType":"AVCaptureDeviceTypeExternalUnknown"}]})");
  auto loaded = SimulatedSystem::from_scenario(*scenario);
  // Throws if loading returned the other alternative, so a broken scenario ends the test here
  // instead of giving an empty listing.
  auto system = std::get<std::shared_ptr<SimulatedSystem>>(loaded);
  EXPECT_EQ(text(sources_of(*system).cameras()),
            R"([{"deviceType":"AVCaptureDeviceTypeBuiltInWideAngleCamera","formats":[{"height":720,"maxFps":29.97,)"
            R"("minFps":1,"width":1280}],"model":"M1","name":"FaceTime","position":"front","transport":"builtIn",)"
            R"("uid":"cam-1"},{"deviceType":"AVCaptureDeviceTypeDeskViewCamera","formats":[],"model":"D",)"
            R"("name":"Desk View","transport":"continuity","uid":"desk"}])");
}

TEST(VideoSources, SystemSoundByVersion) {
  // Versions compare major, then minor: 14.1.9 is still too old for the 14.2 limit whatever its
  // patch number, while 15.0.0 passes although its minor number is smaller.
  EXPECT_EQ(text(VideoSources::systemSound({14, 1, 9})), R"({"available":false,"reason":"macos_too_old"})");
  EXPECT_EQ(text(VideoSources::systemSound({14, 2, 0})), R"({"available":true})");
  EXPECT_EQ(text(VideoSources::systemSound({15, 0, 0})), R"({"available":true})");
}

ShareableContent desktop() {
  ShareableContent content;
  // The second display has no pixel size, so its listing falls back to the point size, 1920 by
  // 1080.
  content.displays = {{1, 2880, 1800, 1440, 900}, {7, std::nullopt, std::nullopt, 1920, 1080}};
  const ScreenApplication notes{"Notes", "com.example.notes", 42};
  // Only the first and last windows qualify. The others are narrower or lower than 50, on a layer
  // other than 0, or without an application. A height of 49.9 is not rounded up to pass, and 50 by
  // 50 is just enough.
  content.windows = {
      {10, 0, 0, 800.9, 600.5, 0, notes, std::string("Shopping")},
      {11, 0, 0, 49, 600, 0, notes, std::string("Narrow")},
      {12, 0, 0, 800, 49.9, 0, notes, std::string("Flat")},
      {13, 0, 0, 800, 600, 25, notes, std::string("Menu bar")},
      {14, 0, 0, 800, 600, 0, std::nullopt, std::string("Orphan")},
      {15, 0, 0, 50, 50, 0, notes, std::nullopt},
  };
  return content;
}

TEST(VideoSources, ScreenContentWithAccess) {
  auto system = std::make_shared<SimulatedSystem>();
  system->set_screen_access(true);
  // The second argument is the main display's id, which is why display 7 and not the first one is
  // listed with isMain true.
  system->set_screen_content(desktop(), 7);
  auto listing = sources_of(*system).screenContent(std::chrono::seconds(5));
  EXPECT_EQ(listing.permission, "granted");
  EXPECT_EQ(text(listing.displays),
            R"([{"height":1800,"id":1,"isMain":false,"pointHeight":900,"pointWidth":1440,"width":2880},)"
            R"({"height":1080,"id":7,"isMain":true,"pointHeight":1080,"pointWidth":1920,"width":1920}])");
  // Sizes are cut to whole numbers, 800.9 by 600.5 becoming 800 by 600, and a missing title is
  // listed as an empty string rather than left out.
  EXPECT_EQ(text(listing.windows),
            R"([{"app":"Notes","bundleId":"com.example.notes","height":600,"id":10,"pid":42,"title":"Shopping",)"
            R"("width":800},{"app":"Notes","bundleId":"com.example.notes","height":50,"id":15,"pid":42,"title":"",)"
            R"("width":50}])");
}

TEST(VideoSources, ScreenContentWithoutAnAnswer) {
  const struct {
    const char* label;
    bool access;
    std::optional<ScreenContentError> error;
    std::chrono::milliseconds delay;
    std::string permission;
    // Tells apart two cases with the same permission: "denied" without any query when access is
    // missing, and "denied" because the query itself was declined.
    int queries;
  } cases[] = {
      {"no access: not asked", false, std::nullopt, std::chrono::milliseconds(0), "denied", 0},
      {"declined", true, ScreenContentError{-3801, "declined"}, std::chrono::milliseconds(0), "denied", 1},
      {"other failure", true, ScreenContentError{-3802, "no displays"}, std::chrono::milliseconds(0), "unknown", 1},
      {"late", true, std::nullopt, std::chrono::milliseconds(400), "unknown", 1},
  };
  for (const auto& c : cases) {
    // A new system for each row starts the query count at zero.
    auto system = std::make_shared<SimulatedSystem>();
    system->set_screen_access(c.access);
    system->set_screen_content(desktop(), 1);
    system->set_screen_content_error(c.error);
    system->set_content_delay(c.delay);
    // The time-out scaled down from the listing's 5 s; the query takes longer still.
    auto listing = sources_of(*system).screenContent(std::chrono::milliseconds(100));
    EXPECT_EQ(listing.permission, c.permission) << c.label;
    EXPECT_TRUE(listing.displays.empty()) << c.label;
    EXPECT_TRUE(listing.windows.empty()) << c.label;
    EXPECT_EQ(system->content_queries(), c.queries) << c.label;
  }
  // The late answer is due 400 ms after its query, of which the listing waited 100 ms. The pause
  // keeps the process running until that answer arrives, after the row's own objects have gone out
  // of scope.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late answer lands on nobody
}

TEST(VideoSources, ScreenContentQueryOverFiveSecondsFromAScenario) {
  // The delay of 6 s exceeds the full 5 s limit, so this test really takes about five seconds.
  auto scenario = read_json_object(R"({"screenAccess":"granted","contentDelayMs":6000,
      "displays":[{"id":1,"width":100,"height":100,"pointWidth":100,"pointHeight":100}]})");
  auto system = std::get<std::shared_ptr<SimulatedSystem>>(SimulatedSystem::from_scenario(*scenario));
  // The steady clock does not jump when the system time is adjusted, so the lower bound on the
  // wait holds.
  const auto start = std::chrono::steady_clock::now();
  auto listing = sources_of(*system).screenContent(std::chrono::seconds(5));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(listing.permission, "unknown");
  EXPECT_TRUE(listing.displays.empty());
}

TEST(VideoSources, ScreenAccessIsRequestedOncePerProcess) {
  const struct {
    const char* label;
    bool access;
    bool answer;
    // When access already exists nothing is asked, and the restartNeeded member is missing rather
    // than false.
    std::string first;
    int requests;
  } cases[] = {
      {"already granted", true, false, R"({"asked":false,"screenPermission":"granted"})", 0},
      {"denied", false, false, R"({"asked":true,"restartNeeded":true,"screenPermission":"denied"})", 1},
      {"granted by the user", false, true, R"({"asked":true,"restartNeeded":false,"screenPermission":"granted"})", 1},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<SimulatedSystem>();
    system->set_screen_access(c.access);
    system->set_screen_request_answer(c.answer);
    // The memory of having asked cannot be a process-wide static: the last two rows run in one
    // process and each expects its own request to reach the system.
    VideoSources sources = sources_of(*system);
    EXPECT_EQ(text(sources.requestScreenAccess()), c.first) << c.label;
    EXPECT_EQ(system->screen_requests(), c.requests) << c.label;
  }

  // Eight requests at once: exactly one asks the system; the others need a restart.
  auto system = std::make_shared<SimulatedSystem>();
  // All eight threads share this one object, so it has to decide by itself which caller gets to
  // ask.
  VideoSources sources = sources_of(*system);
  // Sized before the threads start, so no element moves while they run. Each thread writes only
  // its own element and needs no lock.
  std::vector<std::string> answers(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = text(sources.requestScreenAccess()); });
  // Joining makes the threads' writes visible here; the answers may not be read earlier.
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(system->screen_requests(), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(),
                       R"({"asked":true,"restartNeeded":true,"screenPermission":"denied"})"),
            1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(),
                       R"({"asked":false,"restartNeeded":true,"screenPermission":"denied"})"),
            7);
  // A later call on the same object behaves like the seven losers: nothing is asked again, and the
  // request count stays at 1.
  EXPECT_EQ(text(sources.requestScreenAccess()), R"({"asked":false,"restartNeeded":true,"screenPermission":"denied"})");
  EXPECT_EQ(system->screen_requests(), 1);
}

TEST(VideoSources, LinuxListsNothingAndRefusesTheScreen) {
  // These are the platform's own services, not simulated ones. The screen request still counts as
  // asked, although access stays denied.
  SystemServices services = platform::make_linux_services();
  VideoSources sources(*services.cameras, *services.screen, *services.screen_access);
  EXPECT_TRUE(sources.cameras().empty());
  auto listing = sources.screenContent(std::chrono::seconds(5));
  EXPECT_EQ(listing.permission, "denied");
  EXPECT_TRUE(listing.displays.empty() && listing.windows.empty());
  EXPECT_EQ(text(sources.requestScreenAccess()), R"({"asked":true,"restartNeeded":true,"screenPermission":"denied"})");
}

}  // namespace
}  // namespace qmaudio
