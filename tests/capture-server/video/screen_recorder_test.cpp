/*
 * Tests ScreenRecorder on a simulated rig whose clock and frames the test drives, then reads the
 * written movies back. A recorder is opened, beginWriting sets the time a segment starts from,
 * rig.frames lets frames arrive, and cut or stop ends the segment. Results are also read from the
 * stats shared with the recorder, under their lock, because the recorder works in the background.
 * The rule for leaving out windows is checked on its own first, without the rig.
 */
#include "capture-server/src/video/screen_recorder.h"

#include <gtest/gtest.h>

#include "capture-server/src/video/screen_exclusions.h"
#include "tests/capture-server/support/movie_reader.h"
#include "tests/capture-server/support/simulated_capture_rig.h"

namespace qmaudio {
namespace {

using platform::SimulatedColour;
using ScreenExclusions::WindowFacts;
using testing::eventually;
using testing::kFrameNs;
using Target = ScreenRecorder::Target;

TEST(ScreenExclusions, OnlyTheOwnersWindowsWithExactlyEqualTitles) {
  // Each later window differs from window 1 in one respect: another owner, a trailing space, lower
  // case, no title, owner -1, another title. A looser comparison would therefore show up as an
  // extra id.
  const std::vector<WindowFacts> windows{
      {1, 42, "Recorder controls"}, {2, 77, "Recorder controls"}, {3, 42, "Recorder controls "},
      {4, 42, "recorder controls"}, {5, 42, std::nullopt},        {6, -1, "Recorder controls"},
      {7, 42, "Preview"},
  };
  const struct {
    const char* name;
    std::optional<std::int32_t> owner;
    std::vector<std::string> titles;
    std::set<std::uint32_t> excluded;
  } cases[] = {
      {"no owner pid", std::nullopt, {"Recorder controls"}, {}},
      {"no titles", 42, {}, {}},
      {"one title", 42, {"Recorder controls"}, {1}},
      {"two titles", 42, {"Recorder controls", "Preview"}, {1, 7}},
      {"an empty title matches no untitled window", 42, {""}, {}},
      {"another process", 77, {"Recorder controls"}, {2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenExclusions::excludedIDs(windows, c.owner, c.titles), c.excluded) << c.name;
}

ScreenWindow window(std::uint32_t id, std::int32_t pid, std::optional<std::string> title, double x, double y) {
  ScreenWindow w;
  w.id = id;
  w.x = x;
  w.y = y;
  w.width = 160;
  w.height = 120;
  // Pid 42 stands for the owner whose windows may be left out; other pids become the Editor.
  w.owner = ScreenApplication{pid == 42 ? "Quillmarsh" : "Editor", pid == 42 ? "org.quillmarsh" : "org.editor", pid};
  w.title = std::move(title);
  return w;
}

class ScreenRecorderTest : public ::testing::Test {
 protected:
  ScreenRecorderTest() {
    rig.system->set_screen_access(true);
    ShareableContent content;
    // The first size of a display is the native one, from which the capture size is worked out;
    // for displays 2 and 3 the second is half of it.
    content.displays = {{1, 640, 480, 640, 480}, {2, 2880, 1800, 1440, 900}, {3, 5120, 2880, 2560, 1440}};
    // Windows 11 and 12 share a title but not an owner, and 11 and 13 an owner but not a title, so
    // the two conditions can be told apart in the picture. None of the windows overlap.
    content.windows = {window(11, 42, "Recorder controls", 40, 40), window(12, 77, "Recorder controls", 320, 40),
                       window(13, 42, "Recorder", 40, 280), window(14, 42, std::nullopt, 320, 280)};
    rig.system->set_screen_content(content, 1);
    rig.system->set_window_colour(11, kOwn);
    rig.system->set_window_colour(12, kOther);
    rig.system->set_window_colour(13, kOwnUntitled);
  }

  std::shared_ptr<ScreenRecorder> make(Target target, std::vector<std::string> titles = {},
                                       std::optional<std::int32_t> owner = std::nullopt) {
    // Replaces the fixture's stats, so info and counter describe the recorder made last. The file
    // path stays the same, so a test that makes several recorders can let just one of them write
    // it.
    stats = std::make_shared<SourceStats>("screen", target.kind == Target::Kind::display ? "screen" : "window",
                                          "screen.mp4");
    return std::make_shared<ScreenRecorder>(
        stats, target, rig.dir.file("screen.mp4"), std::move(titles), owner,
        ScreenRecorder::Services{rig.system, rig.system, rig.movies, nullptr, rig.time});
  }
  std::shared_ptr<ScreenRecorder> running(Target target, std::vector<std::string> titles = {},
                                          std::optional<std::int32_t> owner = std::nullopt) {
    auto recorder = make(target, std::move(titles), owner);
    recorder->open();
    // open returns before the source is ready, so the helper waits until the state has left
    // "opening" and then checks where it went.
    EXPECT_TRUE(rig.left(*stats, "opening"));
    EXPECT_EQ(rig.state(*stats), "monitoring");
    return recorder;
  }
  JsonValue info(const std::string& key) {
    std::lock_guard guard(stats->lock);
    auto found = stats->info.find(key);
    // A missing key comes back as JSON null, which lets a test tell an absent entry from an empty
    // list.
    return found == stats->info.end() ? JsonValue(nullptr) : found->second;
  }
  // Takes a pointer to the member so the counter is read while the lock is held, not before.
  std::int64_t counter(std::int64_t SourceStats::*field) {
    std::lock_guard guard(stats->lock);
    return (*stats).*field;
  }

  // These three colours differ by at least 30 in each component, well beyond the tolerance of 4 in
  // expect_colour, so one window cannot pass for another.
  static constexpr SimulatedColour kOwn{200, 90, 200};
  static constexpr SimulatedColour kOther{150, 200, 80};
  static constexpr SimulatedColour kOwnUntitled{100, 60, 160};
  testing::SimulatedCaptureRig rig;
  std::shared_ptr<SourceStats> stats;
};

// Near a flat colour, as the encoder leaves it.
void expect_colour(const testing::MeanColour& mean, SimulatedColour colour, const char* what) {
  EXPECT_NEAR(mean.y, colour.y, 4) << what;
  EXPECT_NEAR(mean.cb, colour.cb, 4) << what;
  EXPECT_NEAR(mean.cr, colour.cr, 4) << what;
}

TEST_F(ScreenRecorderTest, LeavesOutOnlyTheOwnersTitledWindowsFromThePicture) {
  ::testing::internal::CaptureStderr();
  auto recorder = running({Target::Kind::display, 1}, {"Recorder controls"}, 42);
  recorder->beginWriting(rig.now());
  rig.frames(5);
  recorder->stop(10);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio] screen: leaving out 1 own window(s): [\"Recorder controls\"]\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[audio] screen: 640x480@30 from 640x480\n"), std::string::npos) << log;
  EXPECT_EQ(rig.state(*stats), "stopped");
  EXPECT_EQ(info("excludedWindows"), JsonValue(JsonArray{JsonObject{{"id", 11}, {"title", "Recorder controls"}}}));
  EXPECT_EQ(info("device"), JsonValue(JsonObject{{"id", 1}, {"name", "display 1"}}));

  // The inner parts of each window's rectangle, clear of the encoder's edge blur.
  const std::vector<testing::Rect> inside{{56, 56, 128, 88}, {336, 56, 128, 88}, {56, 296, 128, 88}};
  const auto movie = testing::read_movie(rig.dir.file("screen.mp4"), inside);
  ASSERT_FALSE(movie.means.empty());
  // Looks at the last frame, after the exclusion has had the whole recording to take effect.
  const auto& last = movie.means.back();
  expect_colour(last[0], platform::kDesktopColour, "the owner's window with the title is left out");
  expect_colour(last[1], kOther, "another process's window with the same title stays");
  expect_colour(last[2], kOwnUntitled, "the owner's window with another title stays");
}

TEST_F(ScreenRecorderTest, TitlesWithoutAnOwnerAndWindowSourcesExcludeNothing) {
  auto recorder = running({Target::Kind::display, 1}, {"Recorder controls"}, std::nullopt);
  // Stopped without beginWriting, so screen.mp4 is still free for the window recorder below.
  recorder->stop(1);
  EXPECT_EQ(info("excludedWindows"), JsonValue(JsonArray{}));

  ::testing::internal::CaptureStderr();
  auto windowed = running({Target::Kind::window, 11}, {"Recorder controls"}, 42);
  windowed->beginWriting(rig.now());
  rig.frames(3);
  windowed->stop(10);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // A window source has no such entry at all, unlike the display source above, which reports an
  // empty list.
  EXPECT_EQ(info("excludedWindows"), JsonValue(nullptr));
  EXPECT_EQ(info("device"), JsonValue(JsonObject{
                                {"id", 11}, {"name", "Recorder controls"}, {"app", "Quillmarsh"}, {"bundleId", "org.quillmarsh"}}));
  // Compares the whole log, so a line about windows left out would fail here even though a
  // matching title and owner were given.
  EXPECT_EQ(log, "[audio] screen: 160x120@30 from 160x120\n");
  // The window now fills the movie, so the rectangle counts from the window's own corner, again 16
  // pixels in.
  const auto movie = testing::read_movie(rig.dir.file("screen.mp4"), {{16, 16, 128, 88}});
  ASSERT_FALSE(movie.means.empty());
  expect_colour(movie.means.back()[0], kOwn, "the window itself");
}

TEST_F(ScreenRecorderTest, CaptureSizeIsAtMost1920Wide) {
  // Sizes follow from the native ones: 1800 x 1920 / 2880 = 1200 and 2880 x 1920 / 5120 = 1080,
  // while 640x480 is already narrow enough and stays.
  const struct {
    std::uint32_t display;
    int width, height, nativeWidth, nativeHeight;
  } cases[] = {{2, 1920, 1200, 2880, 1800}, {3, 1920, 1080, 5120, 2880}, {1, 640, 480, 640, 480}};
  for (const auto& c : cases) {
    auto recorder = running({Target::Kind::display, c.display});
    recorder->stop(1);
    EXPECT_EQ(info("width"), JsonValue(c.width)) << c.display;
    EXPECT_EQ(info("height"), JsonValue(c.height)) << c.display;
    EXPECT_EQ(info("nativeWidth"), JsonValue(c.nativeWidth)) << c.display;
    EXPECT_EQ(info("nativeHeight"), JsonValue(c.nativeHeight)) << c.display;
    EXPECT_EQ(info("fps"), JsonValue(30));
    EXPECT_EQ(info("clock"), JsonValue("host"));
  }
}

TEST_F(ScreenRecorderTest, AnUnchangingScreenStillGivesAMovieFromT0ToTheCut) {
  auto recorder = running({Target::Kind::display, 1});
  rig.frames(3);  // one complete frame, then idle ones
  rig.system->send_incomplete_screen_frames(2);
  rig.frames(2);
  // Of the five frames so far, the first was complete, the next two idle and the last two
  // incomplete, and the two kinds are counted apart.
  EXPECT_EQ(counter(&SourceStats::framesIdle), 2);
  EXPECT_EQ(counter(&SourceStats::framesIncomplete), 2);

  const std::uint64_t t0 = rig.now();
  recorder->beginWriting(t0);
  rig.frames(60);
  const std::uint64_t cutAt = rig.now();
  recorder->cut(10, "screen-2.mp4");
  {
    std::lock_guard guard(stats->lock);
    EXPECT_EQ(stats->firstSampleNs, t0);  // the carried-over frame, restamped
    // Sixty idle frames add nothing to the file. The one carried frame is simply shown until the
    // cut, which is why the movie still lasts two seconds.
    EXPECT_EQ(stats->framesWritten, 1);
    EXPECT_EQ(stats->endNs, cutAt);
    EXPECT_FALSE(stats->segmentReason);
    // Moves the stats on to the second file, so the first segment's figures have to be checked
    // before this call.
    stats->rollSegment("screen-2.mp4");
  }
  auto movie = testing::read_movie(rig.dir.file("screen.mp4"));
  EXPECT_EQ(movie.ptsUs, std::vector<std::int64_t>{0});
  EXPECT_EQ(movie.endUs, static_cast<std::int64_t>((cutAt - t0) / 1000));  // two seconds

  // The next segment starts with the same frame again.
  const std::uint64_t t1 = rig.now() + kFrameNs / 3;
  recorder->beginWriting(t1);
  rig.frames(30);
  recorder->stop(10);
  EXPECT_EQ(rig.state(*stats), "stopped");
  movie = testing::read_movie(rig.dir.file("screen-2.mp4"));
  EXPECT_EQ(movie.ptsUs, std::vector<std::int64_t>{0});
  EXPECT_EQ(movie.endUs, static_cast<std::int64_t>((rig.now() - t1) / 1000));
}

TEST_F(ScreenRecorderTest, AFirstSegmentArmedBeforeAnyFrameStartsAtItsFirstFrame) {
  auto recorder = make({Target::Kind::display, 1});
  const std::uint64_t t0 = rig.now();
  // Armed before open, so there is no earlier frame that could be carried to t0.
  recorder->beginWriting(t0);
  recorder->open();
  ASSERT_TRUE(rig.left(*stats, "opening"));
  // Time must not advance before the writer's file exists, as the test expects the very first
  // frame to open the movie.
  ASSERT_TRUE(eventually([&] { return rig.exists("screen.mp4"); }));
  rig.frames(30);
  const std::uint64_t stopAt = rig.now();
  recorder->stop(10);
  std::uint64_t first = 0;
  {
    std::lock_guard guard(stats->lock);
    ASSERT_TRUE(stats->firstSampleNs);
    first = *stats->firstSampleNs;
    EXPECT_EQ(first, t0 + kFrameNs);  // the stream's first frame, nothing carried over
    EXPECT_EQ(stats->endNs, stopAt);
  }
  const auto movie = testing::read_movie(rig.dir.file("screen.mp4"));
  EXPECT_EQ(movie.ptsUs, std::vector<std::int64_t>{0});
  // Measured from the first frame and not from t0: thirty frames pass, but the first arrives one
  // frame after t0, which leaves 29 frame lengths.
  EXPECT_EQ(movie.endUs, static_cast<std::int64_t>((stopAt - first) / 1000));
}

TEST_F(ScreenRecorderTest, RevokedAccessEndsTheSourceAndFinishesTheFile) {
  // An animated display makes the ten frames differ, so they are written rather than counted as
  // idle.
  rig.system->set_display_animated(1, true);
  auto recorder = running({Target::Kind::display, 1});
  recorder->beginWriting(rig.now());
  rig.frames(10);
  ::testing::internal::CaptureStderr();
  rig.system->revoke_screen_access();
  ASSERT_TRUE(eventually([&] { return rig.state(*stats) == "failed"; }));
  // The file is finished in the background once access is gone, so the movie is read again and
  // again until its ten frames appear, before cut or stop is called.
  ASSERT_TRUE(eventually([&] { return testing::read_movie(rig.dir.file("screen.mp4")).ptsUs.size() == 10; }));
  // Both calls come after the failure. They must neither start a second file nor replace the
  // reason already recorded.
  recorder->cut(1, "screen-2.mp4");
  recorder->stop(1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[audio] screen: stream stopped: The user declined TCCs for application, window, display capture\n"),
            std::string::npos);
  EXPECT_EQ(rig.reason(*stats), "screen_denied");
  EXPECT_FALSE(rig.exists("screen-2.mp4"));
}

TEST_F(ScreenRecorderTest, StartFailuresAndPermissionReasons) {
  auto recorder = make({Target::Kind::display, 1});
  EXPECT_EQ(recorder->permissionReason({-3801, "declined"}), "screen_denied");
  // The reason for this code depends on the access held at that moment: start_failed while access
  // is granted, screen_denied once it is withdrawn below. Code -3801 means denial even with
  // access.
  EXPECT_EQ(recorder->permissionReason({-3805, "failed"}), "start_failed");
  rig.system->set_screen_access(false);
  EXPECT_EQ(recorder->permissionReason({-3805, "failed"}), "screen_denied");

  const struct {
    Target target;
    bool access;
    std::optional<ScreenContentError> contentError;
    const char* reason;
  } cases[] = {
      {{Target::Kind::display, 9}, true, std::nullopt, "display_not_found"},
      {{Target::Kind::window, 99}, true, std::nullopt, "window_not_found"},
      {{Target::Kind::display, 1}, true, ScreenContentError{-3805, "no content"}, "start_failed"},
      {{Target::Kind::display, 1}, false, std::nullopt, "screen_denied"},  // refused at the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    rig.system->set_screen_access(c.access);
    // Set in each round, so that a case without an error clears the one left by the case before.
    rig.system->set_screen_content_error(c.contentError);
    auto failing = make(c.target);
    ::testing::internal::CaptureStderr();
    // Opened directly, because running would expect the state to become "monitoring".
    failing->open();
    ASSERT_TRUE(rig.left(*stats, "opening"));
    failing->stop(1);
    ::testing::internal::GetCapturedStderr();
    // stop was called after the failure and must not turn "failed" into "stopped".
    EXPECT_EQ(rig.state(*stats), "failed");
    EXPECT_EQ(rig.reason(*stats), c.reason);
  }
}

TEST_F(ScreenRecorderTest, TenSecondsOfAChangingScreenLoseNoFrame) {
  rig.system->set_display_animated(1, true);
  auto recorder = running({Target::Kind::display, 1});
  const std::uint64_t t0 = rig.now();
  recorder->beginWriting(t0);
  for (int second = 0; second < 10; ++second) rig.frames(30);
  const std::uint64_t cutAt = rig.now();
  recorder->cut(10, "screen-2.mp4");
  // No beginWriting follows the cut, so stop finds no open segment here and still has to end in
  // "stopped".
  recorder->stop(10);
  {
    std::lock_guard guard(stats->lock);
    EXPECT_EQ(stats->writerDropped, 0);
    EXPECT_EQ(stats->framesIdle, 0);
    EXPECT_EQ(stats->state, "stopped");
  }
  const auto movie = testing::read_movie(rig.dir.file("screen.mp4"));
  // Ten seconds at 30 frames a second make 300; the margin of 2 allows for frames at the two ends
  // of the segment, while the end time below has to match exactly.
  EXPECT_NEAR(static_cast<double>(movie.ptsUs.size()), 300.0, 2.0);
  EXPECT_EQ(movie.endUs, static_cast<std::int64_t>((cutAt - t0) / 1000));
}

}  // namespace
}  // namespace qmaudio
