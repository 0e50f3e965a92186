// The recorder contract as the scripted recorder keeps it, so monitor tests built on it see
// what real recorders do.
#include "capture-server/src/video/video_source_recorder.h"

#include <gtest/gtest.h>

#include "tests/capture-server/support/scripted_recorder.h"

namespace qmaudio {
namespace {

using testing::ScriptedRecorder;

ScriptedRecorder::Script failingToOpen(std::string reason) {
  ScriptedRecorder::Script script;
  script.openFailure = std::move(reason);
  return script;
}

ScriptedRecorder::Script finishingWith(std::string reason) {
  ScriptedRecorder::Script script;
  script.finishReason = std::move(reason);
  return script;
}

ScriptedRecorder::Script withDeviceNotReady() {
  ScriptedRecorder::Script script;
  script.deviceReady = false;
  return script;
}

// Copies the state and the reason under one lock, so the pair belongs to a single moment and the
// comparison afterwards runs with no lock held.
std::pair<std::string, std::optional<std::string>> state_of(SourceStats& stats) {
  std::lock_guard guard(stats.lock);
  return {stats.state, stats.reason};
}

TEST(VideoSourceRecorder, ContractEdgeCases) {
  const struct {
    const char* name;
    ScriptedRecorder::Script script;
    std::function<void(ScriptedRecorder&)> steps;
    // The state and reason left after the last step. A reason of nullopt is checked too: a source
    // that ends well must carry no reason.
    std::string state;
    std::optional<std::string> reason;
  } cases[] = {
      {"opened", {}, [](auto& r) { r.open(); }, "monitoring", std::nullopt},
      {"failed to open", failingToOpen("device_not_found"), [](auto& r) { r.open(); }, "failed", "device_not_found"},
      {"recording after a sample from t0 on",
       {},
       [](auto& r) {
         r.open();
         // Arming at 100 sets t0. The sample at 99 lies just before it and the one at 100 exactly
         // on it, so the start is inclusive.
         r.beginWriting(100);
         r.deliver(99);
         r.deliver(100);
       },
       "recording",
       std::nullopt},
      {"cut and stop of a never-armed recorder change only the final state",
       {},
       [](auto& r) {
         r.open();
         r.cut(1.0, "next.mp4");
         r.stop(1.0);
       },
       "stopped",
       std::nullopt},
      {"stop keeps the first failure",
       failingToOpen("device_not_found"),
       [](auto& r) {
         r.open();
         // The source has already failed, so stop may neither turn the state into "stopped" nor
         // clear the reason.
         r.stop(1.0);
       },
       "failed",
       "device_not_found"},
      {"stopped while armed before a writer existed",
       withDeviceNotReady(),
       [](auto& r) {
         r.open();
         // With the device not ready, arming opens no writer. The stop that follows is therefore a
         // failure with its own reason, unlike the stop of a recorder that was not armed.
         r.beginWriting(100);
         r.stop(1.0);
       },
       "failed",
       "stopped_before_start"},
      {"a finishing failure fails the source",
       finishingWith("finalise_timeout"),
       [](auto& r) {
         r.open();
         r.beginWriting(100);
         r.deliver(150);
         r.cut(1.0, "next.mp4");
         r.stop(1.0);
       },
       "failed",
       "finalise_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stats = std::make_shared<SourceStats>("cam", "camera", "cam.mp4");
    auto recorder = ScriptedRecorder::make(stats, "/d/cam.mp4", c.script);
    std::shared_ptr<VideoSourceRecorder> asInterface = recorder;
    // Compares pointers, not contents: the recorder must hand back the very object the test holds,
    // or its state changes would not be seen here.
    EXPECT_EQ(asInterface->stats(), stats);
    c.steps(*recorder);
    EXPECT_EQ(state_of(*stats), std::make_pair(c.state, c.reason));
  }
}

TEST(VideoSourceRecorder, ArmingCuttingAndTheCallLog) {
  auto stats = std::make_shared<SourceStats>("mic", "microphone", "mic.wav");
  auto recorder = ScriptedRecorder::make(stats, "/d/mic.wav", finishingWith("no_samples"));
  recorder->open();
  recorder->beginWriting(100);
  recorder->beginWriting(200);  // already armed: the first start stays
  EXPECT_EQ(recorder->armedAt(), 100u);
  recorder->willEnd(300);
  // Cutting disarms the recorder and moves it to the new file. The finishing failure goes to the
  // segment's reason, while the source itself returns to "monitoring".
  recorder->cut(1.0, "/d/mic-2.wav");
  EXPECT_EQ(recorder->armedAt(), std::nullopt);
  EXPECT_EQ(recorder->file(), "/d/mic-2.wav");
  {
    // The braces release the lock before the recorder is called again; a recorder taking the same
    // lock would otherwise block on its own thread.
    std::lock_guard guard(stats->lock);
    EXPECT_EQ(stats->segmentReason, "no_samples");
    EXPECT_EQ(stats->state, "monitoring");
  }
  recorder->stop(1.0);
  recorder->stop(1.0);
  recorder->beginWriting(400);  // stopped: ignored
  recorder->cut(1.0, "/d/mic-3.wav");
  EXPECT_EQ(recorder->file(), "/d/mic-2.wav");
  // The log holds calls as they were made, including the repeated arming, the second stop and the
  // two calls ignored after it.
  EXPECT_EQ(recorder->calls(),
            (std::vector<std::string>{"open", "beginWriting 100", "beginWriting 200", "willEnd 300", "cut /d/mic-2.wav",
                                      "stop", "stop", "beginWriting 400", "cut /d/mic-3.wav"}));
}

}  // namespace
}  // namespace qmaudio
