/*
 * Tests that realRecorder turns a source description into the matching recorder class, with its
 * defaults and its rules for being ready. The recorders are built but not opened, so what is
 * examined is the state they have straight after construction.
 */
#include "capture-server/src/video/recorder_factory.h"

#include <gtest/gtest.h>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/src/video/camera_recorder.h"
#include "capture-server/src/video/mic_recorder.h"
#include "capture-server/src/video/screen_recorder.h"
#include "capture-server/src/video/system_sound_recorder.h"

namespace qmaudio {
namespace {

using Spec = VideoCaptureSpec;

// Keeps the stats beside the recorder so a test can check that the recorder uses the very object
// it was handed.
struct Made {
  std::shared_ptr<VideoSourceRecorder> recorder;
  std::shared_ptr<SourceStats> stats;
};

Made make(const Spec::Source& source) {
  // Built on the first call and then kept until the program ends, so it outlives the recorders
  // made from it.
  static const SystemServices system = platform::make_linux_services();
  auto stats = std::make_shared<SourceStats>("x", std::string(source.kind()), "x.file");
  return {realRecorder(4242, system)(source, stats, "/tmp/x.file"), stats};
}

TEST(RecorderFactory, CameraWantsEachMissingValueDefaulted) {
  // Missing values are filled in one by one: a width of 640 alone gives 640x1080, as the height is
  // not scaled to match.
  const struct {
    Spec::Camera camera;
    int width, height, fps;
  } cases[] = {
      {{"c", {}, {}, {}}, 1920, 1080, 30},
      {{"c", {}, {}, 60}, 1920, 1080, 60},
      {{"c", 640, {}, {}}, 640, 1080, 30},
  };
  for (const auto& c : cases) {
    auto made = make(Spec::Source{c.camera});
    auto* camera = dynamic_cast<CameraRecorder*>(made.recorder.get());
    // The cast gives null for another recorder class, and the test has to stop here before the
    // pointer is used.
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->want().width, c.width);
    EXPECT_EQ(camera->want().height, c.height);
    EXPECT_EQ(camera->want().fps, c.fps);
    EXPECT_NE(camera->monitor()->frame, nullptr);
    EXPECT_FALSE(camera->monitor()->readiness().firstFrameIsEnough);
  }
}

TEST(RecorderFactory, EachKindGetsItsRecorderAndReadiness) {
  const struct {
    Spec::Source source;
    bool openIsEnough;
    bool levels;
  } cases[] = {
      {Spec::Source{Spec::Screen{1, {"Quillmarsh"}}}, false, false},
      {Spec::Source{Spec::Window{7}}, false, false},
      {Spec::Source{Spec::Microphone{}}, false, true},
      {Spec::Source{Spec::System{}}, true, true},
  };
  for (const auto& c : cases) {
    auto made = make(c.source);
    // Picks the class to check for; screen and window sources share ScreenRecorder.
    const std::string kind(c.source.kind());
    if (kind == "screen" || kind == "window") {
      EXPECT_NE(dynamic_cast<ScreenRecorder*>(made.recorder.get()), nullptr);
    }
    if (kind == "microphone") {
      EXPECT_NE(dynamic_cast<MicRecorder*>(made.recorder.get()), nullptr);
    }
    if (kind == "system") {
      EXPECT_NE(dynamic_cast<SystemSoundRecorder*>(made.recorder.get()), nullptr);
    }
    EXPECT_EQ(made.recorder->stats(), made.stats) << kind;
    const Readiness readiness = made.recorder->monitor()->readiness();
    EXPECT_EQ(readiness.openIsEnough, c.openIsEnough) << kind;
    // Half a second of hold and a quarter of a second of gap, the same for the four kinds.
    EXPECT_EQ(readiness.holdNs, 500'000'000u) << kind;
    EXPECT_EQ(readiness.gapNs, 250'000'000u) << kind;
    // Level metering exists for the two sound sources and is null for pictures.
    EXPECT_EQ(made.recorder->monitor()->levels != nullptr, c.levels) << kind;
  }
}

TEST(RecorderFactory, MeteredOnlyMicrophoneWritesNoFile) {
  for (const bool metered : {true, false}) {
    Spec::Microphone mic;
    // An empty channel list is not the same as none: the empty list means metering without a file,
    // while the absent list in the second round still writes.
    if (metered) mic.channels = std::vector<int>{};
    auto made = make(Spec::Source{mic});
    std::lock_guard guard(made.stats->lock);
    EXPECT_EQ(made.stats->writes, !metered);
  }
}

}  // namespace
}  // namespace qmaudio
