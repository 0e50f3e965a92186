/*
 * Runs request bodies through VideoCaptureSpec::parse against a small directory tree and compares
 * the resulting spec or refusal. The order of the checks is part of what is tested: malformed
 * values come first, then limits on the sources, then the system version, then the directory, and
 * last the files already in it. Later tests build a spec directly and check the output names, the
 * names of further segments and the microphone channels. That last check needs a device list,
 * which parse() does not receive.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/video/video_capture_spec.h"

namespace qmaudio {
namespace {

namespace fs = std::filesystem;
using Spec = VideoCaptureSpec;
using Refusal = VideoCaptureSpec::Refusal;
using Case = Refusal::Case;

// The lowest version at which these tests expect system sound to be accepted, so rows with system
// sources reach the later checks.
const OSVersion kSonoma{14, 2, 0};

// Each test gets its own tree: a root holding a directory, a plain file and a link to that
// directory, plus a directory beside the root that requests must not reach.
class VideoCaptureSpecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qma-video-spec-XXXXXX";
    // On macOS /tmp is itself a link. Resolving it here leaves `linked` as the only link in the
    // paths, so a refusal for a link can come from nothing else.
    base_ = fs::canonical(fs::path(::mkdtemp(pattern)));
    root_ = base_ / "root";
    fs::create_directories(root_ / "out");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "plain") << "x";
    // Points to a directory inside the root, yet a request naming the link is expected to be
    // refused as outside it.
    fs::create_directory_symlink(root_ / "out", root_ / "linked");
  }
  // Removes the links themselves without following them.
  void TearDown() override { fs::remove_all(base_); }

  // A body with the given directory (relative to the root) and sources.
  std::string body(const std::string& sources, const std::string& dir = "out", const std::string& extra = "") const {
    // `extra` lands right behind the sources, so it has to bring its own leading comma. The texts
    // are joined without escaping.
    return R"({"dir":")" + (root_ / dir).string() + R"(","sources":)" + sources + extra + "}";
  }

  std::variant<Spec, Refusal> parse(const std::string& text, OSVersion os = kSonoma) const {
    return Spec::parse(text, root_.string(), os);
  }

  fs::path base_;
  fs::path root_;
};

// Turns an outcome into one comparable value, where nullopt means the body was accepted.
std::optional<Refusal> refusal_of(const std::variant<Spec, Refusal>& outcome) {
  if (auto* r = std::get_if<Refusal>(&outcome)) return *r;
  return std::nullopt;
}

const std::string kCamera = R"({"kind":"camera","uid":"A"})";

// Most rows break a single rule; those that break two show which check comes first. Nine sources
// are malformed as a list, for example, while eight system sources pass that check and fail on the
// limit for their kind.
TEST_F(VideoCaptureSpecTest, RefusesWithTheFirstFaultInCheckOrder) {
  const Refusal bad{Case::badRequest, {}};
  // The directory exists, so only its place outside the root can be at fault. It is left open
  // after "sources": for the rows to complete.
  const std::string outside_dir = R"({"dir":")" + (base_ / "outside").string() + R"(","sources":)";
  const struct {
    std::string body;
    // Many bad values sit one step past an accepted one: width 3841 or 15, height 2161, fps 121,
    // maxSeconds 14401 and channel 8. The display number 4294967296 is 2^32, one more than 32 bits
    // can hold.
    Refusal expected;
  } cases[] = {
      {"", bad},
      {"[]", bad},
      {R"({"sources":[)" + kCamera + "]}", bad},
      {R"({"dir":"out","sources":[)" + kCamera + "]}", bad},
      {R"({"dir":")" + root_.string() + std::string("/out\\u0000x") + R"(","sources":[)" + kCamera + "]}", bad},
      {body("[]"), bad},
      {body(R"([{"kind":"system"},{"kind":"system"},{"kind":"system"},{"kind":"system"},{"kind":"system"},)"
            R"({"kind":"system"},{"kind":"system"},{"kind":"system"},{"kind":"system"}])"),
       bad},
      {body(R"([{"kind":"system"},{"kind":"system"},{"kind":"system"},{"kind":"system"},{"kind":"system"},)"
            R"({"kind":"system"},{"kind":"system"},{"kind":"system"}])"),
       Refusal{Case::limit, "too_many_system"}},
      {body("[" + kCamera + "]", "out", R"(,"maxSeconds":0)"), bad},
      {body("[" + kCamera + "]", "out", R"(,"maxSeconds":14401)"), bad},
      {body("[" + kCamera + "]", "out", R"(,"maxSeconds":1.5)"), bad},
      {body("[" + kCamera + "]", "out", R"(,"maxSeconds":"60")"), bad},
      {body("[" + kCamera + "]", "out", R"(,"maxSeconds":true)"), bad},
      {body(R"([{"kind":"camera","uid":"A","width":3841}])"), bad},
      {body(R"([{"kind":"camera","uid":"A","width":15}])"), bad},
      {body(R"([{"kind":"camera","uid":"A","height":2161}])"), bad},
      {body(R"([{"kind":"camera","uid":"A","fps":121}])"), bad},
      {body(R"([{"kind":"camera","uid":"A","fps":1e12}])"), bad},
      {body(R"([{"kind":"camera","uid":""}])"), bad},
      {body(R"([{"kind":"camera"}])"), bad},
      {body(R"([{"kind":"tape"}])"), bad},
      {body(R"([{"uid":"A"}])"), bad},
      {body(R"(["camera"])"), bad},
      {body(R"([{"kind":"screen"}])"), bad},
      {body(R"([{"kind":"screen","displayId":4294967296}])"), bad},
      {body(R"([{"kind":"screen","displayId":-1}])"), bad},
      {body(R"([{"kind":"screen","displayId":1,"excludeOwnWindowTitles":[""]}])"), bad},
      {body(R"([{"kind":"window","windowId":1,"excludeOwnWindowTitles":["a","a","a","a","a","a","a","a","a",)"
            R"("a","a","a","a","a","a","a","a"]}])"),
       bad},
      {body(R"([{"kind":"window","windowId":1,"excludeOwnWindowTitles":")" + std::string("x") + R"("}])"), bad},
      {body(R"([{"kind":"microphone","uid":""}])"), bad},
      {body(R"([{"kind":"microphone","uid":3}])"), bad},
      {body(R"([{"kind":"microphone","channels":[0,0]}])"), bad},
      {body(R"([{"kind":"microphone","channels":[8]}])"), bad},
      {body(R"([{"kind":"microphone","channels":[-1]}])"), bad},
      {body(R"([{"kind":"microphone","channels":[0,1,2,3,4,5,6,7,0]}])"), bad},
      {body(R"([{"kind":"microphone","channels":[0.5]}])"), bad},
      // A malformed value anywhere wins over a limit broken earlier.
      {body(R"([{"kind":"camera","uid":"A"},{"kind":"camera","uid":"A"},{"kind":"camera","uid":"B","fps":0}])"),
       bad},
      {body(R"([{"kind":"camera","uid":"A"},{"kind":"camera","uid":"A"}])"), Refusal{Case::limit, "duplicate_device"}},
      {body(R"([{"kind":"camera","uid":"A"},{"kind":"camera","uid":"B"},{"kind":"camera","uid":"C"}])"),
       Refusal{Case::limit, "too_many_cameras"}},
      {body(R"([{"kind":"screen","displayId":1},{"kind":"window","windowId":2}])"),
       Refusal{Case::limit, "too_many_screens"}},
      {body(R"([{"kind":"microphone"},{"kind":"microphone","uid":"x"}])"),
       Refusal{Case::limit, "too_many_microphones"}},
      {body(R"([{"kind":"system"},{"kind":"system"}])"), Refusal{Case::limit, "too_many_system"}},
      // Limits come before the directory.
      {outside_dir + R"([{"kind":"system"},{"kind":"system"}]})", Refusal{Case::limit, "too_many_system"}},
      {outside_dir + "[" + kCamera + "]}", Refusal{Case::outsideRoot, {}}},
      {body("[" + kCamera + "]", "."), Refusal{Case::outsideRoot, {}}},
      {body("[" + kCamera + "]", "linked"), Refusal{Case::outsideRoot, {}}},
      {body("[" + kCamera + "]", "missing"), Refusal{Case::notADirectory, {}}},
      {body("[" + kCamera + "]", "plain"), Refusal{Case::notADirectory, {}}},
  };
  // Prints the body on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(parse(c.body)), c.expected) << c.body;
}

// The same outside directory gives two different refusals depending on the version, which shows
// that the version is looked at first.
TEST_F(VideoCaptureSpecTest, SystemSoundNeedsTheNewerSystemBeforeTheDirectoryIsLookedAt) {
  const std::string outside =
      R"({"dir":")" + (base_ / "outside").string() + R"(","sources":[{"kind":"system"}]})";
  // The highest number in the last place doesn't help: 14.1.9 is still below 14.2.0.
  EXPECT_EQ(refusal_of(parse(outside, OSVersion{14, 1, 9})), (Refusal{Case::systemUnavailable, {}}));
  EXPECT_EQ(refusal_of(parse(outside, OSVersion{13, 6, 0})), (Refusal{Case::systemUnavailable, {}}));
  EXPECT_EQ(refusal_of(parse(outside, OSVersion{14, 2, 0})), (Refusal{Case::outsideRoot, {}}));
  // The minor number 0 is below 2, but the major number decides, so the version must be compared
  // as a whole and not part by part.
  EXPECT_EQ(refusal_of(parse(body(R"([{"kind":"system"}])"), OSVersion{15, 0, 0})), std::nullopt);
}

// The directory exists and the body is valid; without a configured root there is simply nothing it
// could lie inside.
TEST_F(VideoCaptureSpecTest, NoRootMeansOutsideRoot) {
  EXPECT_EQ(refusal_of(Spec::parse(body("[" + kCamera + "]"), std::nullopt, kSonoma)), (Refusal{Case::outsideRoot, {}}));
}

// Takes values at the edge of each range together with the lenient cases. A whole number written
// as 3840.0 counts as an integer, null means the same as a missing key, an unknown key is ignored,
// and channels keep the requested order, so [7,0] is not sorted.
TEST_F(VideoCaptureSpecTest, AcceptedBodiesGiveTheirSpec) {
  // Has no slash at the end. The row that asks for "out/" expects this same text, so the path is
  // normalised.
  const std::string dir = (root_ / "out").string();
  const struct {
    std::string body;
    // The long title sits exactly at its limit, which is counted in UTF-16 units: the escaped pair
    // is 2 units and the letters are 254, together 256. In the spec that pair becomes four UTF-8
    // bytes, so counting bytes would give 258.
    Spec expected;
  } cases[] = {
      {body(R"([{"kind":"camera","uid":"A","width":3840.0,"height":null,"fps":120}])", "out", R"(,"maxSeconds":14400)"),
       Spec{dir, {Spec::Source{Spec::Camera{"A", 3840, std::nullopt, 120}}}, 14400}},
      {body(R"([{"kind":"camera","uid":"A","width":16,"height":2160,"fps":1}])", "out", R"(,"maxSeconds":null)"),
       Spec{dir, {Spec::Source{Spec::Camera{"A", 16, 2160, 1}}}, std::nullopt}},
      {body(R"([{"kind":"screen","displayId":4294967295,"excludeOwnWindowTitles":["Quillmarsh","\ud83c\udfb5)" +
            std::string(254, 'x') + R"("]}])"),
       Spec{dir, {Spec::Source{Spec::Screen{4294967295u, {"Quillmarsh", "\xF0\x9F\x8E\xB5" + std::string(254, 'x')}}}},
            std::nullopt}},
      {body(R"([{"kind":"window","windowId":0,"excludeOwnWindowTitles":null,"extra":1}])"),
       Spec{dir, {Spec::Source{Spec::Window{0}}}, std::nullopt}},
      {body(R"([{"kind":"microphone","uid":null,"channels":[7,0]}])"),
       Spec{dir, {Spec::Source{Spec::Microphone{std::nullopt, std::vector<int>{7, 0}}}}, std::nullopt}},
      {body(R"([{"kind":"microphone","uid":"m","channels":null}])", "out/"),
       Spec{dir, {Spec::Source{Spec::Microphone{"m", std::nullopt}}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.body);
    // Stops the test here, because std::get would throw on a refusal.
    ASSERT_TRUE(std::holds_alternative<Spec>(outcome)) << c.body;
    const Spec& spec = std::get<Spec>(outcome);
    // Compared field by field, so a failure tells which part differs.
    EXPECT_EQ(spec.dir, c.expected.dir) << c.body;
    EXPECT_EQ(spec.sources, c.expected.sources) << c.body;
    EXPECT_EQ(spec.maxSeconds, c.expected.maxSeconds) << c.body;
  }
  // 257 UTF-16 units (a surrogate pair and 255 letters) is one too many.
  EXPECT_EQ(refusal_of(parse(body(R"([{"kind":"screen","displayId":1,"excludeOwnWindowTitles":["\ud83c\udfb5)" +
                                  std::string(255, 'x') + R"("]}])"))),
            (Refusal{Case::badRequest, {}}));
}

// The media files are looked for before capture.json: with both present, the refusal names
// camera.mp4. Files of later segments, such as camera-s2.mp4, don't count.
TEST_F(VideoCaptureSpecTest, ExistingOutputsAreRefusedByName) {
  // An empty channel list makes the microphone monitor-only, unlike a null or missing one.
  const std::string camera_and_silent_mic = "[" + kCamera + R"(,{"kind":"microphone","channels":[]}])";
  const struct {
    std::vector<std::string> present;
    bool dangling_link;
    std::optional<Refusal> expected;
  } cases[] = {
      {{}, false, std::nullopt},
      {{"camera.mp4"}, false, Refusal{Case::exists, "camera.mp4"}},
      {{"capture.json"}, false, Refusal{Case::exists, "capture.json"}},
      {{"capture.json", "camera.mp4"}, false, Refusal{Case::exists, "camera.mp4"}},
      // A monitor-only microphone writes nothing, so a stale file of its name is no obstacle.
      {{"mic.wav", "camera-s2.mp4", "capture-s2.json"}, false, std::nullopt},
      {{}, true, Refusal{Case::exists, "camera.mp4"}},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that files from the row before can't cause the refusal.
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    for (const std::string& file : c.present) std::ofstream(root_ / "out" / file) << "old";
    // The target doesn't exist, so a check that follows links would report the name as free. The
    // refusal shows that the link itself counts as an existing file.
    if (c.dangling_link) fs::create_symlink(base_ / "nowhere", root_ / "out" / "camera.mp4");
    auto outcome = parse(body(camera_and_silent_mic));
    EXPECT_EQ(refusal_of(outcome), c.expected) << c.present.size();
    if (!c.expected) {
      // The microphone keeps its place and name among the sources even though it writes no file.
      EXPECT_EQ(std::get<Spec>(outcome).named()[1].name, "mic");
    }
  }
}

// The first source of a stem has a bare name and the next gets "-2", counted separately for each
// stem, so the second camera doesn't affect "mic" or "screen". The order of the sources is kept.
// The spec is built by hand, so "/d" need not exist.
TEST(VideoCaptureSpecNaming, NamesCountPerStem) {
  Spec spec{"/d",
            {Spec::Source{Spec::Camera{"A", {}, {}, {}}}, Spec::Source{Spec::Camera{"B", {}, {}, {}}},
             Spec::Source{Spec::Microphone{}}, Spec::Source{Spec::System{}}, Spec::Source{Spec::Screen{1, {}}}},
            std::nullopt};
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& entry : spec.named()) names.emplace_back(entry.name, entry.file);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"camera", "camera.mp4"},
                                                                     {"camera-2", "camera-2.mp4"},
                                                                     {"mic", "mic.wav"},
                                                                     {"system", "system.wav"},
                                                                     {"screen", "screen.mp4"}}));
  // The kind stays the word used in the request, although the file stem is the shorter "mic".
  EXPECT_EQ(spec.sources[2].kind(), "microphone");
  EXPECT_EQ(spec.sources[4].kind(), "screen");
}

// Segments 0 and 1 keep the plain name. From 2 on, the suffix goes before the last extension only,
// and a leading directory is dropped: "dir/x.tar.mp4" with 12 gives "x.tar-s12.mp4". A name
// without an extension gets the suffix at its end.
TEST(VideoCaptureSpecNaming, SegmentFiles) {
  const struct {
    std::string file;
    int segment;
    std::string expected;
  } cases[] = {
      {"mic.wav", 1, "mic.wav"},         {"mic.wav", 0, "mic.wav"},       {"mic.wav", 2, "mic-s2.wav"},
      {"camera-2.mp4", 3, "camera-2-s3.mp4"}, {"take", 2, "take-s2"},   {"dir/x.tar.mp4", 12, "x.tar-s12.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Spec::segmentFile(c.file, c.segment), c.expected) << c.file;
}

TEST(VideoCaptureSpecChannels, IndicesMustExistOnTheResolvedDevice) {
  auto hardware = std::make_shared<platform::SimulatedAudioHardware>();
  // "mono" offers one channel and "stereo" two, so index 1 is out of range on the first and valid
  // on the second.
  hardware->set_devices({{2, {1}, "mono", "Mono"}, {3, {2}, "stereo", "Stereo"}});
  // A microphone without a uid resolves to this device, which is why index 1 passes and index 2
  // fails in those rows.
  hardware->set_default_input(3);
  CoreAudioInputs inputs(hardware);
  const Refusal bad{Case::badRequest, {}};
  const struct {
    Spec::Microphone mic;
    // Only an index that a device was found to lack is refused. A missing device, no channel list
    // and an empty list each pass here.
    std::optional<Refusal> expected;
  } cases[] = {
      {{"mono", std::vector<int>{1}}, bad},
      {{"mono", std::vector<int>{0}}, std::nullopt},
      {{std::nullopt, std::vector<int>{1}}, std::nullopt},
      {{std::nullopt, std::vector<int>{0, 2}}, bad},
      {{"gone", std::vector<int>{7}}, std::nullopt},  // the recorder reports the missing device
      {{"mono", std::nullopt}, std::nullopt},
      {{"mono", std::vector<int>{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The camera comes first, so the check has to find the microphone among the sources rather
    // than take the first one.
    Spec spec{"/d", {Spec::Source{Spec::Camera{"A", {}, {}, {}}}, Spec::Source{c.mic}}, std::nullopt};
    EXPECT_EQ(spec.checkMicrophoneChannels(inputs, *hardware), c.expected) << c.mic.uid.value_or("default");
  }
}

}  // namespace
}  // namespace qmaudio
