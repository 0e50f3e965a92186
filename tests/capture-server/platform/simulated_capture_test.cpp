/*
 * Drives the simulated cameras and displays from JSON scenarios and checks what a capture client
 * would see: frames, clocks, idle samples, disconnection and loss of access. A scenario becomes a
 * SimulatedSystem, which hands out sessions and streams that deliver on queues while the test
 * thread waits for the effects. Results shared with those callbacks are atomics or are guarded by
 * a mutex. The last test checks that the Linux services offer neither kind of capture.
 */
#include "capture-server/platform/simulated/simulated_capture.h"

#include <gtest/gtest.h>

#include <atomic>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/video/media_clock.h"
#include "tests/capture-server/support/simulated_capture_rig.h"

namespace qmaudio {
namespace {

using testing::eventually;

// The text must be a valid JSON object, since the parsed value is dereferenced unchecked. If the
// scenario itself is refused, the reason is recorded first, then std::get throws and ends the test
// before it can use a missing system.
std::shared_ptr<platform::SimulatedSystem> scenario(const char* text) {
  auto made = platform::SimulatedSystem::from_scenario(*read_json_object(text));
  if (auto* error = std::get_if<std::string>(&made)) ADD_FAILURE() << *error;
  return std::get<std::shared_ptr<platform::SimulatedSystem>>(made);
}

TEST(SimulatedCapture, AScenarioCameraDeliversFramesOnItsOwnClockAndReportsItsDisconnection) {
  auto system = scenario(R"({
    "cameras": [{"uid": "c1", "name": "Cam", "deviceType": "AVCaptureDeviceTypeExternal",
                 "formats": [{"width": 64, "height": 48, "ranges": [[1, 30]]}],
                 "capture": {"clock": "offset", "clockOffsetMs": 3000}},
                {"uid": "c2", "deviceType": "AVCaptureDeviceTypeExternal", "capture": {"refusesInput": true}},
                {"uid": "c3", "deviceType": "AVCaptureDeviceTypeExternal", "capture": {"clock": "none"}}]})");
  // Opening fails with a text for a camera that refuses its input and for one the scenario does
  // not name. A camera without a clock still opens, and only its clock is empty.
  EXPECT_EQ(std::get<std::string>(system->openSession("c2")), "session refused the input");
  EXPECT_FALSE(std::get<std::shared_ptr<ICameraSession>>(system->openSession("c3"))->clock());
  EXPECT_TRUE(std::holds_alternative<std::string>(system->openSession("c9")));

  auto session = std::get<std::shared_ptr<ICameraSession>>(system->openSession("c1"));
  auto clock = session->clock();
  ASSERT_TRUE(clock);
  EXPECT_FALSE(clock->isHostTimeClock());
  std::atomic<int> frames{0};
  // The first flag starts true and is only ever cleared, so a single bad frame fails the test
  // however many good ones follow.
  std::atomic<bool> converted{true}, disconnected{false};
  ICameraSession::Output output;
  output.queue = make_serial_queue("test.camera.data");
  output.frame = [&](const CameraSample& sample) {
    // The host time is worked out through the camera's clock. The frame's raw value minus that
    // time must be exactly 3,000 ms, or 3,000,000,000 ns, so a conversion that ignored the offset
    // would give a difference of 0.
    const auto host = MediaClock::hostNs(sample.presentationTime, clock.get());
    // Three seconds ahead of the host clock on the camera's own.
    if (!host || !sample.image || sample.image->width() != 64 ||
        sample.presentationTime.value - static_cast<std::int64_t>(*host) != 3'000'000'000)
      converted = false;
    ++frames;
  };
  ASSERT_TRUE(session->addOutput(output));
  // A session takes one output; a second is turned down.
  EXPECT_FALSE(session->addOutput(output));
  // An empty optional means success here. A frame duration of 1/30 s is the fastest that the
  // format's range of 1 to 30 allows.
  EXPECT_EQ(session->lockFormat(0, MediaTime::make(1, 30)), std::nullopt);
  session->observe({[&] { disconnected = true; }, [](std::int64_t) {}});
  ASSERT_TRUE(session->startRunning());
  ASSERT_TRUE(eventually([&] { return frames >= 2; }));
  // The observer was registered before the start, so the disconnection reaches it while the
  // session is still running.
  system->disconnect_camera("c1");
  ASSERT_TRUE(eventually([&] { return disconnected.load(); }));
  // The callbacks refer to this test's locals, so the session is stopped before they go out of
  // scope.
  session->stopRunning();
  EXPECT_TRUE(converted);
}

TEST(SimulatedCapture, AScenarioDisplayPaintsItsWindowsSendsIdleFramesAndCanBeRevoked) {
  auto system = scenario(R"({
    "screenAccess": "granted",
    "displays": [{"id": 5, "width": 128, "height": 96, "pointWidth": 64, "pointHeight": 48}],
    "windows": [{"id": 1, "x": 8, "y": 8, "width": 16, "height": 16, "colour": [200, 100, 150],
                 "app": {"pid": 9, "name": "A"}, "title": "front"},
                {"id": 2, "x": 0, "y": 0, "width": 64, "height": 48, "colour": [90, 120, 130]}],
    "changes": [{"afterMs": 0, "revokeScreenAccess": true}]})");
  // The scripted change takes access away; the stream below gets it back first.
  ASSERT_TRUE(eventually([&] { return !system->preflight(); }));
  // Access is granted only after the scripted revocation has been seen; granted earlier, it could
  // be taken away again.
  system->set_screen_access(true);
  // The second argument lists the windows to leave out, none for now.
  const ScreenFilter filter = system->displayFilter({5, 128, 96, 64, 48}, {});
  // 128 pixels across 64 points gives a scale of 2.
  EXPECT_EQ(filter.pointPixelScale, 2.0);
  // Guards the samples and the error, which the callbacks write while this thread polls them.
  std::mutex lock;
  std::vector<ScreenSample> samples;
  std::optional<ScreenContentError> stopped;
  auto stream = system->makeStream(filter, {128, 96, MediaTime::make(1, 30), kPixelFormat420v, 8, true, false},
                                   [&](const ScreenContentError& error) {
                                     std::lock_guard guard(lock);
                                     stopped = error;
                                   });
  ASSERT_EQ(stream->addOutput(ScreenOutputType::screen, make_serial_queue("test.screen.data"),
                              [&](const ScreenSample& sample) {
                                std::lock_guard guard(lock);
                                samples.push_back(sample);
                              }),
            std::nullopt);
  std::atomic<bool> started{false};
  stream->startCapture([&](std::optional<ScreenContentError> error) { started = !error; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Two samples are needed: the first carries the painted picture, the second reports an unchanged
  // screen.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return samples.size() >= 2;
  }));
  // Taking access away in mid-stream must end the stream with an error, not just stop the frames.
  system->revoke_screen_access();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return stopped.has_value();
  }));
  // Held to the end of the test, so the picture reference taken from the samples below stays
  // valid.
  std::lock_guard guard(lock);
  EXPECT_EQ(stopped->code, kScreenUserDeclined);
  EXPECT_FALSE(system->preflight());
  ASSERT_GE(samples.size(), 2u);
  EXPECT_EQ(samples[0].status, 0);
  EXPECT_EQ(samples[1].status, 1);  // nothing changed
  // The front window covers points 8 to 24 both ways, which is pixels 16 to 48 at scale 2. Pixel
  // (20, 20) therefore shows its luma, 200.
  const NV12Image& picture = *samples[0].image;
  // The front window covers the back one; both at twice their point size.
  EXPECT_EQ(picture.luma()[20 * picture.lumaStride() + 20], 200);
  // Pixel (60, 60) is point (30, 30), beyond the front window but within the back one.
  EXPECT_EQ(picture.luma()[60 * picture.lumaStride() + 60], 90);
  // NV12 stores chroma at half resolution, as interleaved pairs of bytes. Row 10, pair 10 belongs
  // to luma pixel (20, 20), so the byte at 2 * 10 holds the window's second colour value and the
  // next byte its third.
  EXPECT_EQ(picture.chroma()[10 * picture.chromaStride() + 2 * 10], 100);
  EXPECT_EQ(picture.chroma()[10 * picture.chromaStride() + 2 * 10 + 1], 150);
  // Leaving the back window out shows the desktop there.
  platform::SimulatedScreenState state;
  // The state holds window 2 alone, and the filter below leaves that window out, so nothing is
  // painted over the desktop.
  state.content.windows = {ScreenWindow{2, 0, 0, 64, 48, 0, std::nullopt, std::nullopt}};
  const auto without = platform::SimulatedScreenStream::paint(system->displayFilter({5, 128, 96, 64, 48}, {2}), state,
                                                              128, 96, 0);
  EXPECT_EQ(without->luma()[60 * without->lumaStride() + 60], platform::kDesktopColour.y);
}

TEST(SimulatedCapture, MalformedCaptureScenariosAreRefused) {
  // Camera changes name a camera; they touch the sessions open when they fall due.
  scenario(R"({"changes": [{"afterMs": 0, "stopCamera": "c1"}, {"afterMs": 0, "cameraRuntimeError": "c1", "code": 5},
                           {"afterMs": 0, "disconnectCamera": "c1"}]})");
  // The flaws, in order: capture is not an object, the clock name is unknown, a colour has two
  // parts instead of three, a colour part exceeds 255, and a camera is named by a number.
  for (const char* text : {R"({"cameras": [{"uid": "c", "capture": 3}]})",
                           R"({"cameras": [{"uid": "c", "capture": {"clock": "sun"}}]})",
                           R"({"windows": [{"id": 1, "colour": [1, 2]}]})",
                           R"({"windows": [{"id": 1, "colour": [1, 2, 300]}]})",
                           R"({"changes": [{"afterMs": 1, "stopCamera": 5}]})"}) {
    // Calls from_scenario directly, because the scenario helper would count the expected refusal
    // as a test failure.
    auto refused = platform::SimulatedSystem::from_scenario(*read_json_object(text));
    EXPECT_TRUE(std::holds_alternative<std::string>(refused)) << text;
  }
}

TEST(LinuxSystem, CapturesNoCameraAndNoScreen) {
  SystemServices services = platform::make_linux_services();
  EXPECT_EQ(services.cameras->device("any"), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::string>(services.cameras->openSession("any")));
  auto stream = services.screen->makeStream(ScreenFilter{ScreenFilter::Display{}, 0, 0, 1}, {},
                                            [](const ScreenContentError&) {});
  // The returned optional holds an error here, so true means the output was refused, the opposite
  // of the accepted output in the display test.
  EXPECT_TRUE(stream->addOutput(ScreenOutputType::screen, make_serial_queue("test.none"), [](const ScreenSample&) {}));
}

}  // namespace
}  // namespace qmaudio
