/*
 * Follows one capture through its whole life: monitoring, recording, paused, recording again and
 * stopped, plus the ends it can reach without ever starting. Rig builds a VideoCapture around
 * scripted recorders and opens them; a test then delivers once to make the sources ready, calls
 * start, cut and stop, and compares the JSON they return with view and with the files on disk.
 * Times are passed in as nanoseconds, so expected durations are exact differences. The later tests
 * turn to the summary files: replacing an old one, a link in the way, a directory swapped under
 * its path and a directory that takes no new files.
 */
#include "capture-server/src/video/video_capture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/json/json_writer.h"
#include "tests/capture-server/support/scratch_dir.h"
#include "tests/capture-server/support/scripted_recorder.h"

namespace qmaudio {
namespace {

using testing::ScratchDir;
using testing::ScriptedRecorder;

constexpr std::uint64_t kSecond = 1'000'000'000;
// The opening time given to each capture; the tests write their times as offsets from it. Because
// it is not zero, a check on t0Ns tells an absolute time from one counted since opening.
constexpr std::uint64_t kOpened = 100 * kSecond;

// Rig opens the recorders itself, so this failure has already happened when a test's first line
// after the Rig runs.
ScriptedRecorder::Script failingOpen(std::string reason) {
  ScriptedRecorder::Script script;
  script.openFailure = std::move(reason);
  return script;
}

ScriptedRecorder::Script slowFinish(std::chrono::milliseconds time) {
  ScriptedRecorder::Script script;
  script.finishTime = time;
  return script;
}

// The name is what stopSource takes and what a refusal lists. The file is relative to the scratch
// directory.
struct Source {
  std::string name, kind, file;
  ScriptedRecorder::Script script{};
};

// A given dir changes only where the capture puts its summaries. The recorders' files stay in
// scratch, and readFile looks there too, so a test that passes dir has to check that directory
// itself.
struct Rig {
  explicit Rig(std::vector<Source> sources = {{"camera", "camera", "camera.mp4"}, {"mic", "microphone", "mic.wav"}},
               std::string dir = "") {
    std::vector<std::shared_ptr<VideoSourceRecorder>> list;
    for (const auto& s : sources) {
      auto stats = std::make_shared<SourceStats>(s.name, s.kind, s.file);
      auto recorder = ScriptedRecorder::make(stats, scratch.file(s.file), s.script);
      // The same recorder goes into both lists: fakes keeps the scripted type so that a test can
      // drive it, list gives the capture its base type.
      fakes.push_back(recorder);
      list.push_back(recorder);
    }
    capture = std::make_shared<VideoCapture>("id-1", dir.empty() ? scratch.path() : dir, list, kOpened, std::nullopt);
    // Opened after the capture has been built around the recorders, so a scripted open failure
    // meets a complete capture.
    for (auto& fake : fakes) fake->open();
  }
  // Every source delivers once at t, which makes the scripted sources ready.
  void deliver(std::uint64_t t) {
    for (auto& fake : fakes) fake->deliver(t);
  }
  // Gives the segment number, or 0 for a refusal. Segments count from 1, so 0 cannot pass for a
  // real one, and the test goes on after the failed expectation.
  int start(std::uint64_t t) {
    auto result = capture->start(t);
    EXPECT_TRUE(std::holds_alternative<int>(result));
    return std::holds_alternative<int>(result) ? std::get<int>(result) : 0;
  }
  // A missing file, broken JSON and JSON that is not an object all come back as nullopt.
  std::optional<JsonObject> readFile(const std::string& name) {
    std::ifstream in(scratch.file(name));
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto value = read_json(bytes.str());
    if (!value || !value->as_object()) return std::nullopt;
    return *value->as_object();
  }

  // Declared first, so it is destroyed last, after the Rig has let go of the capture and the
  // recorders that use the directory.
  ScratchDir scratch;
  std::vector<std::shared_ptr<ScriptedRecorder>> fakes;
  std::shared_ptr<VideoCapture> capture;
};

// Comparing the whole key set also catches an extra member, which a check with contains would
// miss.
std::set<std::string> keys(const JsonObject& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object) out.insert(key);
  return out;
}

// The result points into the object passed in, so with a temporary view it must be used within the
// same expression or copied, as "auto late" does below. k follows the order of the sources given
// to Rig.
const JsonObject& sourceAt(const JsonObject& object, std::size_t k) {
  return *object.at("sources").as_array()->at(k).as_object();
}

// Compared as text: a file read back holds its counts as signed numbers.
std::string text(const std::optional<JsonObject>& object) {
  // Two absent objects would compare equal as "(none)", so the callers first assert that the
  // answer they compare with exists.
  return object ? write_json(JsonValue(*object)).value() : "(none)";
}

// In seconds after opening: refused at 1, started at 2, cut at 6, started at 10, stopped at 12.
// The segments last 4 s and 2 s, and the pause from 6 to 10 adds nothing, so the total is 6 s.
TEST(VideoCapture, StartRefusalsAndSegmentNumbering) {
  Rig rig;
  auto refused = rig.capture->start(kOpened + kSecond);
  ASSERT_TRUE(std::holds_alternative<VideoCapture::StartRefusal>(refused));
  // A notReady refusal names the sources that hold the start back, in the order they were given.
  EXPECT_EQ(std::get<VideoCapture::StartRefusal>(refused),
            (VideoCapture::StartRefusal{VideoCapture::StartRefusal::Case::notReady, {"camera", "mic"}}));
  for (auto& fake : rig.fakes) EXPECT_EQ(fake->armedAt(), std::nullopt) << "a refusal touches no source";

  rig.deliver(kOpened + kSecond);
  EXPECT_EQ(rig.start(kOpened + 2 * kSecond), 1);
  EXPECT_EQ(std::get<VideoCapture::StartRefusal>(rig.capture->start(kOpened + 3 * kSecond)).what,
            VideoCapture::StartRefusal::Case::alreadyStarted);
  EXPECT_EQ(rig.capture->state(), "recording");
  EXPECT_FALSE(rig.capture->closeUnstarted(1)) << "a started monitor is never closed";

  auto summary = rig.capture->cut(kOpened + 6 * kSecond, 1);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->at("segment"), JsonValue(1));
  EXPECT_EQ(summary->at("state"), JsonValue("paused"));
  EXPECT_EQ(summary->at("t0Ns"), JsonValue(kOpened + 2 * kSecond));
  EXPECT_EQ(summary->at("cutAtNs"), JsonValue(kOpened + 6 * kSecond));
  // The cut has already pointed the recorders at the next segment's files, before any second
  // start. The suffix goes in front of the extension: camera.mp4 becomes camera-s2.mp4.
  EXPECT_EQ(rig.fakes[0]->file(), rig.scratch.file("camera-s2.mp4"));
  EXPECT_EQ(rig.fakes[1]->file(), rig.scratch.file("mic-s2.wav"));
  EXPECT_EQ(text(rig.readFile("segment-1.json")), text(summary));
  EXPECT_EQ(rig.capture->cut(kOpened + 7 * kSecond, 1), std::nullopt) << "paused";
  EXPECT_EQ(rig.capture->state(), "paused");
  // Asked at 9 s, during the pause, the count stands at 6 - 2 = 4 s.
  EXPECT_EQ(rig.capture->recordedNs(kOpened + 9 * kSecond), 4 * kSecond);

  EXPECT_EQ(rig.start(kOpened + 10 * kSecond), 2);
  // The finished 4 s plus 11 - 10 = 1 s of the running segment.
  EXPECT_EQ(rig.capture->recordedNs(kOpened + 11 * kSecond), 5 * kSecond);
  auto final = rig.capture->stop("requested", 1, kOpened + 12 * kSecond);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->at("segment"), JsonValue(2));
  EXPECT_EQ(final->at("segments"), JsonValue(2));
  EXPECT_EQ(final->at("recordedNs"), JsonValue(6 * kSecond));
  // t0Ns is the start of the last segment, not the first start at 2 s.
  EXPECT_EQ(final->at("t0Ns"), JsonValue(kOpened + 10 * kSecond));
  EXPECT_EQ(final->at("stopReason"), JsonValue("requested"));
  EXPECT_EQ(final->at("state"), JsonValue("stopped"));
  EXPECT_EQ(text(rig.readFile("capture.json")), text(final));
  // Although this stop comes at 20 s, recordedNs must stay at 6 s; the view at 30 s must not have
  // moved either.
  EXPECT_EQ(rig.capture->stop("requested", 1, kOpened + 20 * kSecond), final) << "a second stop answers the same";
  EXPECT_EQ(rig.capture->view(kOpened + 30 * kSecond), *final);
  EXPECT_EQ(std::get<VideoCapture::StartRefusal>(rig.capture->start(kOpened + 31 * kSecond)).what,
            VideoCapture::StartRefusal::Case::closed);
  EXPECT_EQ(rig.capture->cut(kOpened + 31 * kSecond, 1), std::nullopt);
}

// Which members a view holds depends on the state. Before a start there are no segment counts,
// during a pause segment and t0Ns are absent, and while recording both are back.
TEST(VideoCapture, ViewMembersThroughTheLifecycle) {
  Rig rig;
  auto never = rig.capture->view(kOpened + kSecond);
  EXPECT_EQ(keys(never), (std::set<std::string>{"id", "state", "ready", "sources"}));
  EXPECT_EQ(never.at("state"), JsonValue("monitoring"));
  EXPECT_EQ(never.at("ready"), JsonValue(false));
  EXPECT_TRUE(sourceAt(never, 0).contains("monitor"));

  // No delivery: its own state at 9 s, "not_ready" from 10 s.
  EXPECT_EQ(sourceAt(rig.capture->view(kOpened + 9 * kSecond), 0).at("state"), JsonValue("monitoring"));
  // The mark is worked out from the time of the view: nothing was called on the source between the
  // 9 s and 10 s answers.
  auto late = sourceAt(rig.capture->view(kOpened + 10 * kSecond), 0);
  EXPECT_EQ(late.at("state"), JsonValue("not_ready"));
  EXPECT_EQ(late.at("reason"), JsonValue("not_ready"));
  EXPECT_EQ(late.at("detail"), JsonValue(JsonObject{{"delivered", 0}}));
  EXPECT_EQ(rig.capture->lastReadNs(), kOpened + 10 * kSecond);
  rig.capture->view(kOpened + kSecond);
  EXPECT_EQ(rig.capture->lastReadNs(), kOpened + 10 * kSecond) << "reading never moves it back";

  // A late delivery clears the mark, so a source that was not_ready at 10 s can still be started.
  rig.deliver(kOpened + 11 * kSecond);
  EXPECT_EQ(rig.capture->view(kOpened + 11 * kSecond).at("ready"), JsonValue(true));
  rig.start(kOpened + 12 * kSecond);
  rig.capture->cut(kOpened + 14 * kSecond, 1);
  auto paused = rig.capture->view(kOpened + 15 * kSecond);
  EXPECT_EQ(paused.at("paused"), JsonValue(true));
  EXPECT_EQ(paused.at("segments"), JsonValue(1));
  EXPECT_EQ(paused.at("recordedNs"), JsonValue(2 * kSecond));
  EXPECT_FALSE(paused.contains("segment"));
  EXPECT_FALSE(paused.contains("t0Ns"));

  rig.start(kOpened + 16 * kSecond);
  // segment is the one running, segments counts those finished. Recorded time is the first
  // segment's 2 s plus the running part: 3 s at 17 and 5 s at 19.
  for (std::uint64_t t : {17, 19}) {
    auto recording = rig.capture->view(kOpened + t * kSecond);
    EXPECT_EQ(recording.at("paused"), JsonValue(false));
    EXPECT_EQ(recording.at("segment"), JsonValue(2));
    EXPECT_EQ(recording.at("segments"), JsonValue(1));
    EXPECT_EQ(recording.at("t0Ns"), JsonValue(kOpened + 16 * kSecond));
    EXPECT_EQ(recording.at("recordedNs"), JsonValue(2 * kSecond + (t - 16) * kSecond));
    EXPECT_NE(sourceAt(recording, 0).at("state"), JsonValue("not_ready")) << "never marked while recording";
  }
}

// The cut at 3 s has armed files for a second segment that never starts. The final answer
// therefore has a null segment, counts one segment of 3 - 1 = 2 s, and names no file as written.
TEST(VideoCapture, StopWhilePausedForgetsTheArmedFiles) {
  Rig rig;
  rig.deliver(kOpened);
  rig.start(kOpened + kSecond);
  rig.capture->cut(kOpened + 3 * kSecond, 1);
  auto final = rig.capture->stop("requested", 1, kOpened + 5 * kSecond).value();
  EXPECT_EQ(final.at("segment"), JsonValue(nullptr));
  EXPECT_EQ(final.at("segments"), JsonValue(1));
  EXPECT_EQ(final.at("recordedNs"), JsonValue(2 * kSecond));
  EXPECT_FALSE(final.contains("t0Ns"));
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(sourceAt(final, k).at("file"), JsonValue(nullptr));
    EXPECT_EQ(sourceAt(final, k).at("written"), JsonValue(false));
  }
}

// stopSource has three answers: nullopt for an unknown name, false while other sources remain, and
// true once the capture has ended with its last source.
TEST(VideoCapture, StoppingSourcesOneByOne) {
  {
    Rig rig;
    EXPECT_EQ(rig.capture->stopSource("nobody", 1, kOpened), std::nullopt);
    EXPECT_EQ(rig.capture->stopSource("camera", 1, kOpened), false);
    EXPECT_EQ(rig.capture->stopSource("mic", 1, kOpened), true);
    EXPECT_TRUE(rig.capture->closed());
    EXPECT_EQ(rig.capture->view(kOpened).at("ready"), JsonValue(false));
    // A capture closed before its first start has nothing to summarise, so stop gives no answer
    // and leaves no file.
    EXPECT_EQ(rig.capture->stop("requested", 1, kOpened), std::nullopt) << "never started";
    EXPECT_FALSE(std::filesystem::exists(rig.scratch.file("capture.json")));
  }
  {
    Rig rig({{"camera", "camera", "camera.mp4"}, {"mic", "microphone", "mic.wav", failingOpen("device_not_found")}});
    rig.deliver(kOpened);
    EXPECT_EQ(rig.capture->state(), "monitoring");
    // One failed source of two leaves the state at monitoring but blocks the start, and the
    // refusal names it. Stopping that source takes it out of the way, and the next start succeeds
    // with the camera alone.
    auto refused = std::get<VideoCapture::StartRefusal>(rig.capture->start(kOpened + kSecond));
    EXPECT_EQ(refused.names, std::vector<std::string>{"mic"});
    EXPECT_EQ(rig.capture->stopSource("mic", 1, kOpened + kSecond), false);
    rig.start(kOpened + 2 * kSecond);
    // The camera is the last source left, so stopping it during a recording stops the capture,
    // with a reason of its own instead of "requested".
    EXPECT_EQ(rig.capture->stopSource("camera", 1, kOpened + 3 * kSecond), true);
    auto final = rig.capture->view(kOpened + 4 * kSecond);
    EXPECT_EQ(final.at("stopReason"), JsonValue("sources_stopped"));
    EXPECT_EQ(rig.capture->stopSource("camera", 1, kOpened + 5 * kSecond), true) << "stopped: nothing changes";
  }
}

// With no source left that could deliver, the state is failed straight after the open. Compare the
// two-source case above, where one failure leaves it monitoring.
TEST(VideoCapture, EverySourceFailedIsFailed) {
  Rig rig({{"camera", "camera", "camera.mp4", failingOpen("device_not_found")}});
  EXPECT_EQ(rig.capture->state(), "failed");
  EXPECT_EQ(rig.capture->view(kOpened).at("state"), JsonValue("failed"));
}

// The camera needs 1500 ms to finish and the cut allows 0.05 s. The cut must still return a
// summary, failing just the camera, while the microphone that finished in time keeps its normal
// state.
TEST(VideoCapture, ACutThatOverrunsMarksTheSourceAndReturns) {
  using namespace std::chrono_literals;
  Rig rig({{"camera", "camera", "camera.mp4", slowFinish(1500ms)}, {"mic", "microphone", "mic.wav"}});
  rig.deliver(kOpened);
  rig.start(kOpened + kSecond);
  auto summary = rig.capture->cut(kOpened + 2 * kSecond, 0.05).value();
  EXPECT_EQ(sourceAt(summary, 0).at("state"), JsonValue("failed"));
  EXPECT_EQ(sourceAt(summary, 0).at("reason"), JsonValue("finalise_timeout"));
  EXPECT_EQ(sourceAt(summary, 1).at("state"), JsonValue("stopped")) << "its segment finished";
}

// The temporary file's name is already taken by a link to a file in another directory. Writing
// through that link would overwrite "keep"; the writer has to get rid of the link and still put
// the new summary in place of the old one.
TEST(VideoCapture, SummaryFilesReplaceAndNeverFollowLinks) {
  Rig rig;
  const auto target = rig.scratch.file("capture.json");
  { std::ofstream(target) << "old"; }
  ScratchDir elsewhere;
  const auto victim = elsewhere.file("victim");
  { std::ofstream(victim) << "keep"; }
  ::symlink(victim.c_str(), rig.scratch.file(".capture.json.tmp").c_str());

  rig.capture->writeJSON(JsonObject{{"b", 1}, {"a", JsonArray{1, 2}}}, "capture.json");
  EXPECT_EQ(text(rig.readFile("capture.json")), R"({"a":[1,2],"b":1})");
  // Read as raw lines because text() parses the file and writes it again, which loses the layout.
  std::ifstream written(target);
  std::string first;
  std::getline(written, first);
  EXPECT_EQ(first, "{") << "pretty-printed";
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // victim.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.scratch.file(".capture.json.tmp"))));
  std::ifstream kept(victim);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The old file was made with the default mode, which under a usual umask is wider than 0600, so
  // this also shows that a new file took its place.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The capture is built while the directory exists; then that directory is moved away and deleted,
// and a new one is made under the same path. The stop must still answer, although its summary has
// nowhere to go.
TEST(VideoCapture, AnUnwritableDirectoryStillAnswersTheStop) {
  ScratchDir parent;
  const std::string gone = parent.file("gone");
  std::filesystem::create_directory(gone);
  Rig rig({{"camera", "camera", "camera.mp4"}}, gone);
  // Its path now names another directory: the summary must not follow it there.
  std::filesystem::rename(gone, parent.file("moved"));
  // This new directory can be written to, so a summary opened by path would succeed here and the
  // last expectation would find it.
  std::filesystem::create_directory(gone);
  std::filesystem::remove_all(parent.file("moved"));
  rig.deliver(kOpened);
  rig.start(kOpened + kSecond);
  auto final = rig.capture->stop("requested", 1, kOpened + 2 * kSecond);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->at("segment"), JsonValue(1));
  EXPECT_FALSE(std::filesystem::exists(gone + "/capture.json"));
}

// A directory in which no new file can be made. Permission bits stop anyone but a privileged
// user; for one (tests may run as root) the immutable attribute, where the file system has it;
// else /proc, where not even root creates files.
class ReadOnlyDir {
 public:
  ReadOnlyDir() : path_(scratch_.file("locked")) {
    std::filesystem::create_directory(path_);
    ::chmod(path_.c_str(), 0500);
    // Tries a real file creation instead of checking the user id; for an ordinary user the mode
    // alone is enough and the constructor ends here.
    if (refusesNewFiles(path_)) return;
    immutable_ = setImmutable(true) && refusesNewFiles(path_);
    // The attribute may have been set without stopping new files, so it is cleared before falling
    // back; left on, it could keep the scratch directory from being removed.
    if (!immutable_) {
      setImmutable(false);
      path_ = "/proc";
    }
  }
  // Runs before scratch_ is destroyed. The attribute has to go first, since an immutable directory
  // refuses both a mode change and removal. It works on "locked" by name because path_ may have
  // become /proc.
  ~ReadOnlyDir() {
    if (immutable_) setImmutable(false);
    ::chmod(scratch_.file("locked").c_str(), 0700);
  }
  // A copy's destructor would unlock the directory while the other object still relies on it.
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  const std::string& path() const { return path_; }
  // Probes again, because /proc was chosen as a fallback without being tried. The test skips
  // itself when this is false.
  bool usable() const { return refusesNewFiles(path_); }

 private:
  // Any failure to open counts as a refusal. O_EXCL fails on an existing probe too, so a probe
  // that could be made is removed at once.
  static bool refusesNewFiles(const std::string& dir) {
    const std::string probe = dir + "/.probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }
  bool setImmutable(bool on) const {
    const int fd = ::open(scratch_.file("locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that the directory's other attributes survive. If that
    // read fails, nothing is set.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  // Must stay above path_, which is initialised from it.
  ScratchDir scratch_;
  std::string path_;
  bool immutable_ = false;
};

// Neither a cut nor a stop may fail because its summary cannot be written. The cut still moves on
// to segment 2, and the stop still reports stopped.
TEST(VideoCapture, AReadOnlyDirectoryGetsNoSummaryAndStillAnswers) {
  ReadOnlyDir locked;
  if (!locked.usable()) GTEST_SKIP() << "no directory here refuses new files";
  Rig rig({{"camera", "camera", "camera.mp4"}}, locked.path());
  rig.deliver(kOpened);
  rig.start(kOpened + kSecond);
  auto summary = rig.capture->cut(kOpened + 2 * kSecond, 1);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->at("segment"), JsonValue(1));
  rig.start(kOpened + 3 * kSecond);
  auto final = rig.capture->stop("requested", 1, kOpened + 4 * kSecond);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->at("segment"), JsonValue(2));
  EXPECT_EQ(final->at("state"), JsonValue("stopped"));
  // The temporary names are checked as well, so a half-done write would show up.
  for (const char* name : {"segment-1.json", "capture.json", ".segment-1.json.tmp", ".capture.json.tmp"}) {
    EXPECT_FALSE(std::filesystem::exists(locked.path() + "/" + name)) << name;
  }
}

}  // namespace
}  // namespace qmaudio
