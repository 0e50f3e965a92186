/*
 * Runs the denoise and super-resolution drivers on real speech files, one file or a whole
 * directory at a time, and checks both what they write and what they leave untouched when they
 * refuse. The checks follow the order a driver must keep: name, assets directory, model, input
 * directory, output collisions, then the files one by one. Model assets are written once for the
 * suite and shared, while each test works in a directory of its own. Error tests compare the full
 * message in most cases and then list the directory tree, to show that nothing was created or
 * replaced too early.
 */
#include "engine/models/enhancement/audio_utility_drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/audio/mono_conversion.h"
#include "engine/audio/builtin_audio_utility.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_model.h"
#include "engine/models/enhancement/flashsr_model.h"
#include "engine/models/enhancement/gtcrn_model.h"
#include "engine/models/enhancement/rnnoise/rnnoise_model.h"
#include "engine/audio/wav_reader.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/audio_utility_assets_writer.h"
#include "tests/support/temp_directory.h"

namespace {

using namespace engine::audio;
using test_support::error_of;
namespace fs = std::filesystem;

// The paths below are built from this one, so it has to stay above them: constants of one source
// file are initialised in the order they are written.
const fs::path kInputs = fs::path(QUILLMARSH_FIXTURES_DIR) / "audio_utilities";
const fs::path kMono16k = kInputs / "speech_16k_mono.wav";
const fs::path kMono48k = kInputs / "speech_48k_mono.wav";
const fs::path kStereo44k = kInputs / "speech_44k_stereo.wav";

const std::string kDenoiseError = "unsupported audio utility model for denoise: ";
const std::string kDenoiseList =
    " (valid: deepfilternet2, gtcrn, gtcrn_dns3, gtcrn_vctk, gtcrn_streaming, "
    "rnnoise, zipenhancer)";
const std::string kSuperResolveError = "unsupported audio utility model for super_resolve: ";

// The utilities whose models this build carries, with their driver kind.
const std::vector<std::string> kUtilityNames = {"deepfilternet2",  "rnnoise",    "zipenhancer", "gtcrn",
                                                "gtcrn_streaming", "gtcrn_dns3", "gtcrn_vctk",  "flashsr"};

std::string file_bytes(const fs::path& path) {
    // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened
    // gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // Opening truncates, so an existing file is replaced. The temporary stream closes at the end
    // of the statement, so the bytes are on disk for the next call.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Lists a directory tree as sorted relative paths, to show what a call left behind.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> entries;
    // A missing root looks the same as an empty directory, so tests that need to tell them apart
    // also ask fs::exists.
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(fs::relative(entry.path(), root).string());
    }
    // Directory iteration has no defined order. Sorting compares bytes, so upper case comes before
    // lower case: "A.WAV" is listed before "b.wav".
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The 16-bit codes a driver must write for a model's output (ties to even).
std::vector<std::int32_t> pcm16_codes(const std::vector<float>& samples) {
    // Samples are clamped before scaling, so the codes stay within -32767 and 32767. For example
    // 0.5 gives 16383.5, which rounds to the even 16384.
    std::vector<std::int32_t> codes;
    codes.reserve(samples.size());
    for (const float s : samples)
        codes.push_back(static_cast<std::int32_t>(std::nearbyint(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
    return codes;
}

std::vector<std::int32_t> codes_in(const WavData& wav) {
    std::vector<std::int32_t> codes;
    codes.reserve(wav.samples.size());
    // Turns the reader's floats back into the stored codes. The factor is 32768 here and 32767 in
    // pcm16_codes, because reading a code and writing a sample use different scales: a sample of
    // 1.0 is stored as 32767 and read as 32767/32768, which gives 32767 again.
    for (const float s : wav.samples) codes.push_back(static_cast<std::int32_t>(std::lround(s * 32768.0f)));
    return codes;
}

AudioUtilityBatchResult run_directory(const std::string& name, const fs::path& input, const fs::path& output,
                                      const AudioUtilityPaths& paths) {
    // flashsr is the one super-resolution name in kUtilityNames; the other seven go to the denoise
    // driver.
    return name == "flashsr" ? super_resolve_directory(input, output, name, paths)
                             : denoise_directory(input, output, name, paths);
}

class AudioUtilityDriversTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the assets are not written again for each
    // test. The tests must treat them as read-only, since a change would reach the tests that
    // follow.
    static void SetUpTestSuite() {
        assets_ = new test_support::TempDirectory("audio_utility_driver_assets");
        model_writers::write_audio_utility_assets(assets_->path());
    }
    static void TearDownTestSuite() { delete assets_; }

    void SetUp() override {
        paths_.root = assets_->path();
        // One thread, as the reference models load: the same sums, and no barrier per node on a
        // busy machine.
        paths_.backend.threads = 1;
    }

    fs::path make_directory(const fs::path& relative) {
        const fs::path path = work_.path() / relative;
        fs::create_directories(path);
        return path;
    }

    // A pointer, so that the directory is created in SetUpTestSuite and removed in
    // TearDownTestSuite instead of living as long as the program.
    static test_support::TempDirectory* assets_;
    // A new directory for each test, so names such as "in" and "out" can be reused between tests.
    test_support::TempDirectory work_{"audio_utility_drivers"};
    AudioUtilityPaths paths_;
};

test_support::TempDirectory* AudioUtilityDriversTest::assets_ = nullptr;

TEST(AudioUtilityDriverNames, WrongNamesFailBeforeTheFileSystemIsTouched) {
    const test_support::TempDirectory work("audio_utility_driver_names");
    AudioUtilityPaths paths;
    // Neither assets, input nor output exist, so a driver that looked at any of them before the
    // name would report a different error.
    paths.root = work.path() / "no_assets";
    const fs::path input = work.path() / "no_input";
    const fs::path output = work.path() / "no_output" / "out";
    using Call = std::function<void(const std::string&)>;
    const Call denoise_one = [&](const std::string& name) { denoise_file(input, output / "x.wav", name, paths); };
    const Call denoise_all = [&](const std::string& name) { denoise_directory(input, output, name, paths); };
    const Call super_one = [&](const std::string& name) { super_resolve_file(input, output / "x.wav", name, paths); };
    const Call super_all = [&](const std::string& name) { super_resolve_directory(input, output, name, paths); };
    struct Case {
        // Points to one of the four callables above, which outlive the table.
        const Call* call;
        std::string name;
        std::string expected;
    };
    // A name valid for one driver must be refused by the other: flashsr for denoise, rnnoise and
    // gtcrn for super_resolve. Wrong case, a trailing blank and the empty name are refused as
    // well.
    const Case cases[] = {
        {&denoise_one, "flashsr", kDenoiseError + "flashsr" + kDenoiseList},
        {&denoise_one, "GTCRN", kDenoiseError + "GTCRN" + kDenoiseList},
        {&denoise_one, "gtcrn ", kDenoiseError + "gtcrn " + kDenoiseList},
        {&denoise_all, "", kDenoiseError + kDenoiseList},
        {&denoise_all, "flashsr", kDenoiseError + "flashsr" + kDenoiseList},
        {&super_one, "rnnoise", kSuperResolveError + "rnnoise (valid: flashsr)"},
        {&super_all, "gtcrn", kSuperResolveError + "gtcrn (valid: flashsr)"},
        {&super_all, "FlashSR", kSuperResolveError + "FlashSR (valid: flashsr)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { (*c.call)(c.name); }), c.expected) << c.name;
    }
    EXPECT_EQ(tree(work.path()), std::vector<std::string>{});
}

TEST(AudioUtilityDriverNames, MissingFamilyDirectoryFailsBeforeAnyModelOrInputIsOpened) {
    const test_support::TempDirectory work("audio_utility_driver_assets_missing");
    AudioUtilityPaths paths;
    // The root exists but holds no family directory, and the inputs named below do not exist
    // either, so the message shows which of the two is checked first.
    paths.root = work.path();
    const fs::path output = work.path() / "out" / "x.wav";
    EXPECT_EQ(error_of([&] { denoise_file("no_input.wav", output, "gtcrn_vctk", paths); }),
              "audio utility assets directory is missing: " + (work.path() / "gtcrn").string());
    EXPECT_EQ(error_of([&] { super_resolve_directory("no_input", work.path() / "out", "flashsr", paths); }),
              "audio utility assets directory is missing: " + (work.path() / "flashsr").string());
    EXPECT_EQ(tree(work.path()), std::vector<std::string>{});
}

// Each family through the single-file drivers: the file is read as mono at the model's rate, and
// exactly the model's output is written as mono 16-bit at the model's output rate.
TEST_F(AudioUtilityDriversTest, SingleFileWritesTheModelOutput) {
    const fs::path root = assets_->path();
    struct Case {
        std::string name;
        fs::path input;
        std::function<MonoAudio(const std::vector<float>&)> model;
    };
    // Each case runs the model directly, without the driver, to get the expected output. The 44k
    // stereo input makes the driver mix down and resample, and the 48k input for flashsr makes it
    // go down to the model's lower input rate.
    const Case cases[] = {
        {"deepfilternet2", kMono16k,
         [&](const std::vector<float>& x) {
             return DeepFilterNet2Model::load_from_directory(root / "deepfilternet2").run_mono_48k(x);
         }},
        {"rnnoise", kStereo44k,
         [&](const std::vector<float>& x) {
             RnnoiseWaveformOutput out =
                 RnnoiseModel::load_from_safetensors(root / "rnnoise" / "rnnoise10Gb_15.safetensors")
                     .process_mono_48k(x);
             // This model returns a type of its own, so rate and samples are moved into the type
             // the other cases return.
             return MonoAudio{out.sample_rate, out.samples};
         }},
        {"gtcrn_dns3", kStereo44k,
         [&](const std::vector<float>& x) {
             return GTCRNModel::load_from_safetensors(root / "gtcrn" / "gtcrn_dns3.safetensors").denoise_mono_16k(x);
         }},
        {"flashsr", kMono48k,
         [&](const std::vector<float>& x) {
             return FlashSrModel::load_from_directory(root / "flashsr").super_resolve_mono_16k(x);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuiltinAudioUtility utility = require_builtin_audio_utility(c.name);
        // The model has to see the same samples as in the driver, so the file is read with the
        // same conversion to mono at the utility's input rate.
        const std::vector<float> input = read_wav_f32_as_mono_linear_resampled(c.input, utility.input_sample_rate);
        const MonoAudio expected = c.model(input);
        // The output's parent directories do not exist yet.
        const fs::path output = work_.path() / c.name / "nested" / "out.wav";
        if (utility.kind == AudioUtilityKind::super_resolve) {
            super_resolve_file(c.input, output, c.name, paths_);
        } else {
            denoise_file(c.input, output, c.name, paths_);
        }
        const WavData written = read_wav_f32(output);
        EXPECT_EQ(written.channels, 1);
        EXPECT_EQ(written.sample_rate, utility.output_sample_rate);
        EXPECT_EQ(expected.sample_rate, utility.output_sample_rate);
        // The ratio of the rates is 1 for a denoiser and 3 for flashsr, which goes from 16000 to
        // 48000, so 4000 samples read become 12000 written.
        const std::int64_t scale = utility.output_sample_rate / utility.input_sample_rate;
        ASSERT_EQ(written.samples.size(), input.size() * static_cast<std::size_t>(scale));
        // Compared as integer codes and for equality, with no tolerance: the driver must add no
        // gain, trimming or padding of its own.
        EXPECT_EQ(codes_in(written), pcm16_codes(expected.samples));
    }
}

TEST_F(AudioUtilityDriversTest, DirectoryRunsEveryWavFileInByteOrder) {
    const fs::path input = make_directory("in");
    // The extension is matched without regard to case, so this file counts.
    fs::copy_file(kMono16k, input / "A.WAV");
    fs::copy_file(kMono48k, input / "b.wav");
    write_bytes(input / "c.txt", "not audio");
    // The last extension is what counts, and here it is ".bak".
    fs::copy_file(kMono16k, input / "e.wav.bak");
    fs::copy_file(kMono16k, input / ".wav");  // no extension at all
    // Subdirectories are not searched: neither this directory with a WAV name nor the real file
    // beside it may show up in the outputs.
    fs::create_directories(input / "sub" / "x.wav");
    fs::copy_file(kMono16k, input / "sub" / "d.wav");
    fs::create_symlink("b.wav", input / "c.wav");        // a link to a WAV file counts
    fs::create_symlink("missing.wav", input / "d.wav");  // a dangling one does not
    const std::vector<std::string> names = {"A.WAV", "b.wav", "c.wav"};

    for (const std::string& name : kUtilityNames) {
        SCOPED_TRACE(name);
        const BuiltinAudioUtility utility = require_builtin_audio_utility(name);
        // Missing ancestors of the output directory are created.
        const fs::path output = work_.path() / "out" / name / "deeper";
        const AudioUtilityBatchResult result = run_directory(name, input, output, paths_);
        // The input's extension is dropped and a lower-case one is added, so "A.WAV" becomes
        // "A_gtcrn.wav" for gtcrn.
        const std::string suffix = "_" + name + ".wav";
        const std::vector<fs::path> expected = {output / ("A" + suffix), output / ("b" + suffix),
                                                output / ("c" + suffix)};
        // Checks the order as well as the names, and stops this test if they differ, because the
        // loop below reads the files by index.
        ASSERT_EQ(result.outputs, expected);
        EXPECT_EQ(tree(output), (std::vector<std::string>{"A" + suffix, "b" + suffix, "c" + suffix}));
        for (std::size_t i = 0; i < names.size(); ++i) {
            const WavData written = read_wav_f32(expected[i]);
            // The expected length comes from the input after resampling, since the inputs have
            // different rates. For "c.wav" the link is followed, so its length is that of "b.wav".
            const std::size_t read =
                read_wav_f32_as_mono_linear_resampled(input / names[i], utility.input_sample_rate).size();
            EXPECT_EQ(written.channels, 1);
            EXPECT_EQ(written.sample_rate, utility.output_sample_rate);
            EXPECT_EQ(written.samples.size(), name == "flashsr" ? 3 * read : read);
        }
    }
}

TEST_F(AudioUtilityDriversTest, InputDirectoryErrorsComeAfterTheModelHasLoaded) {
    const fs::path only_text = make_directory("text");
    write_bytes(only_text / "notes.txt", "not audio");
    // A directory with a WAV name must not count as an input, so this folder is still reported as
    // having none.
    fs::create_directories(only_text / "x.wav");
    const fs::path missing = work_.path() / "missing";
    const fs::path output = work_.path() / "out";
    EXPECT_EQ(error_of([&] { denoise_directory(only_text, output, "gtcrn", paths_); }),
              "audio utility input directory contains no WAV files: " + only_text.string());
    EXPECT_EQ(error_of([&] { super_resolve_directory(missing, output, "flashsr", paths_); }),
              "audio utility input directory is missing: " + missing.string());
    // A regular file given as the input directory is reported as missing, though the path exists.
    EXPECT_EQ(error_of([&] { denoise_directory(only_text / "notes.txt", output, "rnnoise", paths_); }),
              "audio utility input directory is missing: " + (only_text / "notes.txt").string());
    // None of the three failed calls may have created the output directory.
    EXPECT_FALSE(fs::exists(output));

    // A model that cannot load is reported first.
    AudioUtilityPaths empty_assets;
    empty_assets.root = make_directory("assets");
    // The family directory exists but is empty, so resolving the path succeeds and the failure
    // comes from loading the checkpoint. The input is missing as well, which shows that the load
    // comes first.
    fs::create_directories(empty_assets.root / "gtcrn");
    const std::string load_error = error_of([&] { denoise_directory(missing, output, "gtcrn", empty_assets); });
    // "gtcrn" resolves to the streaming checkpoint, so that is the file name to look for.
    EXPECT_NE(load_error.find("gtcrn_streaming.safetensors"), std::string::npos) << load_error;
}

TEST_F(AudioUtilityDriversTest, FirstFailingFileStopsTheRunAndKeepsEarlierOutputs) {
    const fs::path input = make_directory("in");
    for (const char* name : {"1.wav", "2.wav", "4.wav", "5.wav"}) fs::copy_file(kMono16k, input / name);
    // The broken file sits in the middle, so there are files both before and after it to check.
    write_bytes(input / "3.wav", "RIFF but no WAVE");
    const fs::path output = work_.path() / "out";
    // The reader's own message is the expected one, so the driver has to pass it on unchanged.
    const std::string reader_error = error_of([&] { read_wav_f32(input / "3.wav"); });
    // If the reader accepted the file, the comparison below would prove nothing, so the test stops
    // here.
    ASSERT_NE(reader_error, "<no error>");
    EXPECT_EQ(error_of([&] { denoise_directory(input, output, "gtcrn", paths_); }), reader_error);
    // The outputs of 1 and 2 stay, 3 leaves no partial file, and 4 and 5 are never reached.
    EXPECT_EQ(tree(output), (std::vector<std::string>{"1_gtcrn.wav", "2_gtcrn.wav"}));
}

TEST_F(AudioUtilityDriversTest, OutputsThatWouldCollideAreRefusedBeforeAnythingIsWritten) {
    const fs::path cased = make_directory("cased");
    fs::copy_file(kMono16k, cased / "a.wav");
    // Needs a volume that tells case apart. On one that does not, this copy finds its target
    // already there and throws.
    fs::copy_file(kMono16k, cased / "a.WAV");
    const fs::path output = work_.path() / "out";
    // "a.WAV" sorts first, so "a.wav" is the one whose output would replace it.
    EXPECT_EQ(error_of([&] { denoise_directory(cased, output, "gtcrn", paths_); }),
              "audio utility output for " + (cased / "a.wav").string() + " would overwrite the output for " +
                  (cased / "a.WAV").string() + ": " + (output / "a_gtcrn.wav").string());
    // The collision is found from the names alone, before the output directory is created.
    EXPECT_FALSE(fs::exists(output));

    // Writing next to the inputs: "b.wav" would replace the input "b_flashsr.wav" before reading
    // it, also when the output directory is spelled differently or reached through a link.
    const fs::path shared = make_directory("shared");
    fs::copy_file(kMono16k, shared / "b.wav");
    fs::copy_file(kMono48k, shared / "b_flashsr.wav");
    // Gives the same directory a second path, so comparing path strings would miss the collision.
    fs::create_directory_symlink(shared, work_.path() / "link");
    const std::string before = file_bytes(shared / "b_flashsr.wav");
    // The message must name the input the way the input directory was given, whichever spelling
    // the output directory has.
    for (const fs::path& spelled : {shared, shared / ".", work_.path() / "link", shared / ".." / "link"}) {
        EXPECT_EQ(error_of([&] { super_resolve_directory(shared, spelled, "flashsr", paths_); }),
                  "audio utility output for " + (shared / "b.wav").string() +
                      " would overwrite the input file: " + (shared / "b_flashsr.wav").string())
            << spelled;
    }
    // The names alone would not reveal an overwrite, so the content is compared as well.
    EXPECT_EQ(file_bytes(shared / "b_flashsr.wav"), before);
    EXPECT_EQ(tree(shared), (std::vector<std::string>{"b.wav", "b_flashsr.wav"}));
}

// The default macOS volume ignores case: names are compared case-folded, and an output name that
// already exists is compared with the inputs by identity (a hard link stands in here for the
// other spelling of one file that such a volume gives).
TEST_F(AudioUtilityDriversTest, NamesCollideCaseFoldedAndExistingOutputsByIdentity) {
    const fs::path folded = make_directory("folded");
    fs::copy_file(kMono16k, folded / "Take.wav");
    // The output for "Take.wav" is "Take_gtcrn.wav". Folded to lower case it equals this input's
    // name, so the run is refused even on a volume where the two could exist side by side.
    fs::copy_file(kMono48k, folded / "take_GTCRN.wav");
    const std::string before = file_bytes(folded / "take_GTCRN.wav");
    EXPECT_EQ(error_of([&] { denoise_directory(folded, folded, "gtcrn", paths_); }),
              "audio utility output for " + (folded / "Take.wav").string() +
                  " would overwrite the input file: " + (folded / "take_GTCRN.wav").string());
    EXPECT_EQ(file_bytes(folded / "take_GTCRN.wav"), before);
    EXPECT_EQ(tree(folded), (std::vector<std::string>{"Take.wav", "take_GTCRN.wav"}));

    const fs::path cased = make_directory("cased");
    // "TAKE.wav" sorts before "Take.wav" because 'A' is a smaller byte than 'a', so the second one
    // is reported as the file that would overwrite.
    fs::copy_file(kMono16k, cased / "TAKE.wav");
    fs::copy_file(kMono16k, cased / "Take.wav");
    const fs::path output = work_.path() / "out";
    EXPECT_EQ(error_of([&] { denoise_directory(cased, output, "gtcrn", paths_); }),
              "audio utility output for " + (cased / "Take.wav").string() + " would overwrite the output for " +
                  (cased / "TAKE.wav").string() + ": " + (output / "Take_gtcrn.wav").string());
    EXPECT_FALSE(fs::exists(output));

    const fs::path input = make_directory("in");
    fs::copy_file(kMono16k, input / "b.wav");
    fs::copy_file(kMono16k, input / "c.wav");
    const fs::path linked = make_directory("linked");
    // The output for "b.wav" would be "b_gtcrn.wav", which is the same file as the input "c.wav"
    // under an unrelated name. Writing it would destroy "c.wav" before its turn to be read, and no
    // comparison of names could find that.
    fs::create_hard_link(input / "c.wav", linked / "b_gtcrn.wav");
    EXPECT_EQ(error_of([&] { denoise_directory(input, linked, "gtcrn", paths_); }),
              "audio utility output for " + (input / "b.wav").string() +
                  " would overwrite the input file: " + (input / "c.wav").string());
    // The refusal covers the whole run: no output for "c.wav" was written either.
    EXPECT_EQ(tree(linked), (std::vector<std::string>{"b_gtcrn.wav"}));
}

TEST_F(AudioUtilityDriversTest, OutputsNextToTheInputsAndExistingOutputsAreWrittenOver) {
    // The input list is taken before the first output is written, so new outputs are not inputs.
    const fs::path shared = make_directory("shared");
    fs::copy_file(kMono16k, shared / "A.WAV");
    fs::copy_file(kMono16k, shared / "b.wav");
    // Input and output directory are the same here, which is allowed as long as no output name
    // matches an input.
    const AudioUtilityBatchResult result = denoise_directory(shared, shared, "gtcrn_vctk", paths_);
    EXPECT_EQ(result.outputs, (std::vector<fs::path>{shared / "A_gtcrn_vctk.wav", shared / "b_gtcrn_vctk.wav"}));
    // Four entries and no "A_gtcrn_vctk_gtcrn_vctk.wav", so no output was taken up as a new input.
    EXPECT_EQ(tree(shared), (std::vector<std::string>{"A.WAV", "A_gtcrn_vctk.wav", "b.wav", "b_gtcrn_vctk.wav"}));

    // A file that is not one of the inputs is written over, as a single-file output is.
    const fs::path output = make_directory("out");
    // Not audio, so reading the results below would fail if the old content were still there.
    write_bytes(output / "A_gtcrn.wav", "stale");
    write_bytes(output / "single.wav", "stale");
    const fs::path input = make_directory("in");
    fs::copy_file(kMono16k, input / "A.WAV");
    denoise_directory(input, output, "gtcrn", paths_);
    denoise_file(input / "A.WAV", output / "single.wav", "gtcrn", paths_);
    // The input is already at the model's rate and a denoiser keeps the length, so the count is
    // that of the fixture: 4000 samples, a quarter of a second at 16000 Hz.
    EXPECT_EQ(read_wav_f32(output / "A_gtcrn.wav").samples.size(), 4000u);
    // Both drivers must give the same bytes for the same input, header included, and nothing of
    // the old file may remain.
    EXPECT_EQ(file_bytes(output / "single.wav"), file_bytes(output / "A_gtcrn.wav"));
}

}  // namespace
