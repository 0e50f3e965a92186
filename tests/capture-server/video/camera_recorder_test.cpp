/*
 * Drives a camera recorder against a simulated capture system whose clock the tests move, and
 * checks what it leaves behind: the state, reason, info and counters in the shared stats, the
 * movie file, and its lines on stderr. The usual path is to make a recorder, open it, arm writing
 * from a start time, move the clock by whole frames, then cut or stop. Opening and preparing the
 * file are not finished when the calls return, so tests wait for a state or a file before going
 * on. Stats fields are read under the stats' own lock.
 */
#include "capture-server/src/video/camera_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/capture-server/support/movie_reader.h"
#include "tests/capture-server/support/simulated_capture_rig.h"

namespace qmaudio {
namespace {

using platform::SimulatedCameraBehaviour;
using testing::eventually;
using testing::kFrameNs;

CameraFormatDescription format(int width, int height, double minFps, double maxFps) {
  return {width, height, {platform::simulated_range(minFps, maxFps)}};
}

// Lets a table row name just the field it changes; the others keep their defaults.
SimulatedCameraBehaviour behaving(const std::function<void(SimulatedCameraBehaviour&)>& set) {
  SimulatedCameraBehaviour behaviour;
  set(behaviour);
  return behaviour;
}

// The uid is fixed, so a recorder asked for another one finds no device.
CameraDevice camera(std::vector<CameraFormatDescription> formats) {
  CameraDevice device;
  device.uid = "cam-1";
  device.name = "Desk Camera";
  device.deviceType = kCameraTypeExternal;
  // The recorder's info shows this code as "usb", without the trailing blank.
  device.transportType = 0x75736220;  // "usb "
  device.formats = std::move(formats);
  return device;
}

class CameraRecorderTest : public ::testing::Test {
 protected:
  // The default wish of 320x240 is neither the first nor the largest format, so taking either by
  // mistake would show.
  CameraRecorderTest() { rig.system->set_cameras({camera({format(640, 480, 1, 30), format(320, 240, 1, 30)})}); }

  std::shared_ptr<CameraRecorder> make(VideoCaptureSpec::Camera source = {"cam-1", 320, 240, 30}) {
    // Each call replaces the fixture's stats, so `info` and the checks on `stats` refer to the
    // recorder made last.
    stats = std::make_shared<SourceStats>("camera", "camera", "camera.mp4");
    return std::make_shared<CameraRecorder>(stats, source, rig.dir.file("camera.mp4"),
                                            CameraRecorder::Services{rig.system, rig.system, rig.movies, nullptr});
  }
  // Opens the recorder and waits until its session runs.
  std::shared_ptr<CameraRecorder> running() {
    auto recorder = make();
    recorder->open();
    EXPECT_TRUE(rig.left(*stats, "opening"));
    EXPECT_EQ(rig.state(*stats), "monitoring");
    return recorder;
  }
  // Arms a segment from `t0Ns` and waits until its file exists (its writer may still be
  // on the way: see `framesUntilTheFirstIsWritten`).
  void arm(CameraRecorder& recorder, std::uint64_t t0Ns, const std::string& file = "camera.mp4") {
    recorder.beginWriting(t0Ns);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(eventually([&] { return rig.exists(file); }));
  }
  // Moves the clock by `count` frames, the last of them the segment's first, and waits
  // until that frame is written. The file appears before its writer is in place, and the
  // sink holds only a few frames meanwhile; a clock moved by hand would outrun them.
  void framesUntilTheFirstIsWritten(int count) {
    rig.frames(count);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(stats->lock);
      // Exactly one, so `count` must bring just the last frame to the start time: with the start
      // five and a half frames ahead, it is 6.
      return stats->framesWritten == 1;
    }));
  }
  // A missing key reads as JSON null, so the comparison fails with a message and the map gains no
  // entry.
  JsonValue info(const std::string& key) {
    std::lock_guard guard(stats->lock);
    auto found = stats->info.find(key);
    return found == stats->info.end() ? JsonValue(nullptr) : found->second;
  }

  testing::SimulatedCaptureRig rig;
  std::shared_ptr<SourceStats> stats;
};

TEST_F(CameraRecorderTest, NoSizeGivenAsksFor1080pAt30) {
  // The default must pass over both the faster smaller format and the larger one.
  rig.system->set_cameras({camera({format(1280, 720, 1, 60), format(1920, 1080, 1, 30), format(3840, 2160, 1, 30)})});
  auto recorder = make({"cam-1", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(recorder->want().width, 1920);
  EXPECT_EQ(recorder->want().height, 1080);
  EXPECT_EQ(recorder->want().fps, 30);
  ::testing::internal::CaptureStderr();
  recorder->open();
  ASSERT_TRUE(rig.left(*stats, "opening"));
  // Stopping before the captured text is fetched keeps the recorder's output up to its end in
  // `log`.
  recorder->stop(1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.state(*stats), "stopped");
  EXPECT_EQ(info("width"), JsonValue(1920));
  EXPECT_EQ(info("height"), JsonValue(1080));
  EXPECT_EQ(info("fps"), JsonValue(30));
  EXPECT_EQ(info("permissionAtStart"), JsonValue("granted"));
  // The simulated camera keeps its own clock, converted onto the host clock.
  EXPECT_EQ(info("clock"), JsonValue("converted"));
  JsonObject device{{"uid", "cam-1"}, {"name", "Desk Camera"}, {"transport", "usb"}};
  EXPECT_EQ(info("device"), JsonValue(device));
  EXPECT_NE(log.find("[audio] camera cam-1: 1920x1080@30, clock other\n"), std::string::npos) << log;
}

TEST_F(CameraRecorderTest, PermissionDecidesWhetherTheCameraOpens) {
  const struct {
    int status;
    // Empty means that the request gets no answer; the rows using it here already have a decided
    // status and must fail without asking.
    std::optional<bool> answer;
    const char* atStart;
    const char* state;
    const char* reason;
  } cases[] = {
      {authorization_not_determined, true, "not_determined", "monitoring", ""},
      {authorization_not_determined, false, "not_determined", "failed", "camera_denied"},
      {authorization_denied, std::nullopt, "denied", "failed", "camera_denied"},
      {authorization_restricted, std::nullopt, "restricted", "failed", "camera_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atStart + std::string(" ") + c.state);
    rig.system->set_status(MediaType::video, c.status);
    rig.system->set_request_answer(MediaType::video, c.answer);
    // The rig outlives the rows and its request counter keeps growing, so each row compares
    // against the count at its start.
    const int asked = rig.system->requests(MediaType::video);
    auto recorder = make();
    recorder->open();
    ASSERT_TRUE(rig.left(*stats, "opening"));
    EXPECT_EQ(rig.state(*stats), c.state);
    EXPECT_EQ(rig.reason(*stats), c.reason);
    EXPECT_EQ(info("permissionAtStart"), JsonValue(c.atStart));
    EXPECT_EQ(rig.system->requests(MediaType::video) - asked, c.status == authorization_not_determined ? 1 : 0);
    recorder->stop(1);
  }
}

TEST_F(CameraRecorderTest, ConfigurationWaitsForTheAnswer) {
  rig.system->set_status(MediaType::video, authorization_not_determined);
  rig.system->set_request_answer(MediaType::video, std::nullopt);  // the user has not answered yet
  auto recorder = make();
  recorder->open();
  // Waiting for the request comes first: without it, the checks below could pass simply because
  // opening had not got that far.
  ASSERT_TRUE(eventually([&] { return rig.system->requests(MediaType::video) == 1; }));
  EXPECT_EQ(rig.system->open_camera_sessions("cam-1"), 0);
  EXPECT_EQ(rig.state(*stats), "opening");
  // Stopping while the question is open ends as "stopped", not as a failure.
  recorder->stop(1);
  EXPECT_EQ(rig.state(*stats), "stopped");
}

TEST_F(CameraRecorderTest, ConfigurationFailures) {
  const struct {
    const char* name;
    std::string uid;
    std::vector<CameraFormatDescription> formats;
    SimulatedCameraBehaviour behaviour;
    const char* reason;
    // The complete stderr output expected from the row; an empty string means that nothing may be
    // printed.
    const char* line;
  } cases[] = {
      {"unknown uid", "cam-9", {format(320, 240, 1, 30)}, {}, "device_not_found", ""},
      {"no format", "cam-1", {}, {}, "no_usable_format", ""},
      {"input error", "cam-1", {format(320, 240, 1, 30)}, behaving([](auto& b) { b.inputError = "Cannot use Desk Camera"; }), "device_unavailable",
       "[audio] camera cam-1: Cannot use Desk Camera\n"},
      {"input refused", "cam-1", {format(320, 240, 1, 30)}, behaving([](auto& b) { b.refusesInput = true; }), "device_unavailable",
       "[audio] camera cam-1: session refused the input\n"},
      {"output refused", "cam-1", {format(320, 240, 1, 30)}, behaving([](auto& b) { b.refusesOutput = true; }), "device_unavailable", ""},
      {"not started", "cam-1", {format(320, 240, 1, 30)}, behaving([](auto& b) { b.failsToStart = true; }), "device_unavailable",
       "[audio] camera cam-1: the session did not start\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.system->set_cameras({camera(c.formats)});
    rig.system->set_camera_behaviour("cam-1", c.behaviour);
    auto recorder = make({c.uid, 320, 240, 30});
    ::testing::internal::CaptureStderr();
    recorder->open();
    ASSERT_TRUE(rig.left(*stats, "opening"));
    recorder->stop(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // The stop above must not turn the failure into "stopped".
    EXPECT_EQ(rig.state(*stats), "failed");
    EXPECT_EQ(rig.reason(*stats), c.reason);
  }
}

TEST_F(CameraRecorderTest, ALockFailureKeepsTheChosenFormat) {
  rig.system->set_camera_behaviour("cam-1", behaving([](auto& b) {
                                     // Failing to lock the device is logged but not fatal:
                                     // `running` still expects "monitoring", and the chosen
                                     // 320x240@30 is still reported.
                                     b.lockError = "device busy";
                                     b.clock = SimulatedCameraBehaviour::Clock::host;
                                   }));
  ::testing::internal::CaptureStderr();
  auto recorder = running();
  recorder->stop(1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio] camera cam-1: cannot configure: device busy\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[audio] camera cam-1: 320x240@30, clock host\n"), std::string::npos) << log;
  EXPECT_EQ(info("clock"), JsonValue("host"));
  EXPECT_EQ(rig.state(*stats), "stopped");
}

TEST_F(CameraRecorderTest, WritingArmedBeforeTheSessionRunsStartsAtT0AndEndsOneFrameAfterTheLast) {
  // Armed before opening: the writer comes with the configuration.
  auto recorder = make();
  // Frames 1 to 5 fall before this time and frame 6 half a frame after it, so no frame sits on the
  // boundary and the first sample must lie within one frame of t0.
  const std::uint64_t t0 = rig.now() + 5 * kFrameNs + kFrameNs / 2;  // between two frames
  recorder->beginWriting(t0);
  recorder->open();
  ASSERT_TRUE(eventually([&] { return rig.exists("camera.mp4"); }));
  framesUntilTheFirstIsWritten(6);
  rig.frames(29);
  // The second name is for the next segment. A cut does not start that segment; its file would
  // appear only after another beginWriting.
  recorder->cut(10, "camera-2.mp4");
  {
    // The block releases the lock before the recorder is called again, since the recorder updates
    // the same stats.
    std::lock_guard guard(stats->lock);
    ASSERT_TRUE(stats->firstSampleNs);
    EXPECT_GE(*stats->firstSampleNs, t0);
    EXPECT_LT(*stats->firstSampleNs, t0 + kFrameNs);
    EXPECT_EQ(stats->framesWritten, 30);  // frames 6 to 35; the five before t0 only reach the monitor
    EXPECT_EQ(stats->writerDropped, 0);
    EXPECT_EQ(stats->state, "recording");
  }
  // 6 + 29 frames: the monitor gets them whether or not they are written.
  EXPECT_EQ(recorder->monitor()->readiness().deliveredCount, 35);
  const auto movie = testing::read_movie(rig.dir.file("camera.mp4"));
  ASSERT_EQ(movie.ptsUs.size(), 30u);
  // The first frame comes half a frame after t0, yet the movie starts with it at 0, without a gap
  // at the front.
  EXPECT_EQ(movie.ptsUs.front(), 0);
  EXPECT_EQ(movie.width, 320);
  // One frame duration (1/30 s) after the last frame.
  EXPECT_NEAR(movie.endUs, movie.ptsUs.back() + 33'333, 1);
  recorder->stop(10);
  EXPECT_EQ(rig.state(*stats), "stopped");
  EXPECT_FALSE(rig.exists("camera-2.mp4"));  // never armed
}

TEST_F(CameraRecorderTest, ASegmentWithoutFramesIsMarkedAtACutAndFailsTheSourceAtTheStop) {
  auto recorder = running();
  // The session stays up but hands over no frames, so the armed segment remains empty.
  rig.system->set_camera_delivering("cam-1", false);
  arm(*recorder, rig.now());
  rig.frames(10);
  recorder->cut(10, "camera-2.mp4");
  // `arm` saw this file exist, so the cut has removed it rather than left an empty movie.
  EXPECT_FALSE(rig.exists("camera.mp4"));
  {
    std::lock_guard guard(stats->lock);
    // At a cut the missing samples mark only the segment, and the source goes back to monitoring.
    // At the stop further down the same condition fails the whole source.
    EXPECT_EQ(stats->segmentReason, "no_samples");
    EXPECT_EQ(stats->state, "monitoring");
    // The test itself moves the stats on to the second segment before arming it.
    stats->rollSegment("camera-2.mp4");
  }
  arm(*recorder, rig.now(), "camera-2.mp4");
  rig.frames(10);
  recorder->stop(10);
  EXPECT_FALSE(rig.exists("camera-2.mp4"));
  EXPECT_EQ(rig.state(*stats), "failed");
  EXPECT_EQ(rig.reason(*stats), "no_samples");
}

TEST_F(CameraRecorderTest, FramesWithoutAHostTimeAreNeitherShownNorWritten) {
  auto recorder = running();
  arm(*recorder, rig.now());
  rig.system->set_camera_timed("cam-1", false);
  rig.frames(5);
  EXPECT_EQ(recorder->monitor()->readiness().deliveredCount, 0);
  rig.system->set_camera_timed("cam-1", true);
  // These two need no wait for the writer, because the sink can hold them until it is in place.
  rig.frames(2);
  // A frame the camera reports as dropped goes into framesDropped and must not change
  // framesWritten.
  rig.system->drop_camera_frame("cam-1");
  rig.time->settle();
  recorder->stop(10);
  std::lock_guard guard(stats->lock);
  EXPECT_EQ(stats->framesWritten, 2);
  EXPECT_EQ(stats->framesDropped, 1);
  EXPECT_EQ(stats->state, "stopped");
}

TEST_F(CameraRecorderTest, AnExistingFileFailsTheSegment) {
  auto recorder = running();
  // Takes the segment's path before the recorder does; the recorder must refuse it instead of
  // overwriting the file.
  std::FILE* file = std::fopen(rig.dir.file("camera.mp4").c_str(), "w");
  std::fclose(file);
  ::testing::internal::CaptureStderr();
  recorder->beginWriting(rig.now());
  // The failure shows up some time after beginWriting returns, so it is polled for.
  ASSERT_TRUE(eventually([&] { return rig.state(*stats) == "failed"; }));
  recorder->stop(1);
  // Only the prefix is compared, leaving the wording of the error open.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[audio] camera cam-1: "), std::string::npos);
  EXPECT_EQ(rig.reason(*stats), "exists");
}

TEST_F(CameraRecorderTest, ALostCameraFinishesTheFileAndLaterCallsDoNothing) {
  const struct {
    const char* reason;
    std::function<void(platform::SimulatedSystem&)> trouble;
  } cases[] = {
      {"device_disconnected", [](platform::SimulatedSystem& s) { s.disconnect_camera("cam-1"); }},
      {"runtime_error", [](platform::SimulatedSystem& s) { s.camera_runtime_error("cam-1", -11819); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The previous row's movie has the same path, and an existing file would fail this segment
    // with "exists".
    std::filesystem::remove(rig.dir.file("camera.mp4"));
    auto recorder = running();
    arm(*recorder, rig.now());
    framesUntilTheFirstIsWritten(1);
    // With the one frame awaited above this makes 10, the number expected in both the movie and
    // the stats.
    rig.frames(9);
    ::testing::internal::CaptureStderr();
    c.trouble(*rig.system);
    // The recorder stops itself: the session ends and the file is complete.
    ASSERT_TRUE(eventually([&] { return rig.state(*stats) == "failed"; }));
    // The state can change before the file is finished, so the movie is read again until all 10
    // frames are there.
    ASSERT_TRUE(eventually([&] { return testing::read_movie(rig.dir.file("camera.mp4")).ptsUs.size() == 10; }));
    // After the loss these three calls must leave the state, the reason and the disk as they are:
    // no second file, and no change from "failed" to "stopped".
    recorder->cut(1, "camera-2.mp4");
    recorder->beginWriting(rig.now());
    recorder->stop(1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.state(*stats), "failed");
    EXPECT_EQ(rig.reason(*stats), c.reason);
    EXPECT_FALSE(rig.exists("camera-2.mp4"));
    if (std::string(c.reason) == "runtime_error") {
      // Comparing the whole text also shows that the later calls print nothing.
      EXPECT_EQ(log, "[audio] camera cam-1: runtime error -11819\n");
    }
    std::lock_guard guard(stats->lock);
    EXPECT_EQ(stats->framesWritten, 10);
  }
}

}  // namespace
}  // namespace qmaudio
