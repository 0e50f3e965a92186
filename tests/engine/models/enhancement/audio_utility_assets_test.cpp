/*
 * Checks how a utility name becomes a path under the assets root, and which error text a wrong
 * name or a missing directory gives. Names are checked without any directory, while path
 * resolution runs on a temporary root that starts empty and gets just the family directories a
 * test creates. No checkpoint file is ever written, so the expected paths come from the name
 * alone.
 */
#include "engine/models/enhancement/audio_utility_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/audio/builtin_audio_utility.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_directory.h"

namespace {

using namespace engine::audio;

using test_support::error_of;

class AudioUtilityAssetsTest : public ::testing::Test {
protected:
    void SetUp() override { paths_.root = root_.path(); }
    void make_dirs(std::initializer_list<const char*> names) {
        for (const char* name : names) std::filesystem::create_directories(root_.path() / name);
    }

    test_support::TempDirectory root_{"audio_utility_assets"};
    AudioUtilityPaths paths_;
};

TEST(BuiltinAudioUtilityErrors, UnknownNamesListTheValidOnes) {
    EXPECT_EQ(default_audio_utility_assets_root(), "assets/framework/audio_utilities");
    // Wrong case, a trailing blank and the empty name are all refused, so names are matched
    // exactly, with no folding or trimming. The empty name leaves two blanks in a row in the
    // message.
    for (const char* name : {"GTCRN", "gtcrn ", ""}) {
        EXPECT_EQ(error_of([&] { require_builtin_audio_utility(name); }),
                  std::string("unsupported audio utility model for builtin_audio_utils: ") + name +
                      " (valid: deepfilternet2, rnnoise, zipenhancer, gtcrn, gtcrn_streaming, gtcrn_dns3, "
                      "gtcrn_vctk, flashsr)");
    }
    EXPECT_EQ(require_builtin_audio_utility("flashsr").output_sample_rate, 48000);
    // The denoise list has its own order and leaves out flashsr, and the order is part of the
    // compared text.
    EXPECT_EQ(error_of([] { detail::throw_unsupported_model("denoise", "foo", detail::kDenoiseUtilityNames); }),
              "unsupported audio utility model for denoise: foo (valid: deepfilternet2, gtcrn, gtcrn_dns3, "
              "gtcrn_vctk, gtcrn_streaming, rnnoise, zipenhancer)");
}

TEST_F(AudioUtilityAssetsTest, ResolvesDirectoriesAndCheckpointFiles) {
    // Five directories serve eight names, because the four gtcrn names share one.
    make_dirs({"deepfilternet2", "rnnoise", "zipenhancer", "gtcrn", "flashsr"});
    const std::filesystem::path root = root_.path();
    struct Case {
        const char* name;
        std::filesystem::path expected;
    };
    // Three names resolve to a directory and five to a checkpoint file. "gtcrn" and
    // "gtcrn_streaming" give the same file.
    const Case cases[] = {
        {"deepfilternet2", root / "deepfilternet2"},
        {"zipenhancer", root / "zipenhancer"},
        {"flashsr", root / "flashsr"},
        // The checkpoint itself is not looked for: its loader reports a missing file.
        {"rnnoise", root / "rnnoise" / "rnnoise10Gb_15.safetensors"},
        {"gtcrn", root / "gtcrn" / "gtcrn_streaming.safetensors"},
        {"gtcrn_streaming", root / "gtcrn" / "gtcrn_streaming.safetensors"},
        {"gtcrn_dns3", root / "gtcrn" / "gtcrn_dns3.safetensors"},
        {"gtcrn_vctk", root / "gtcrn" / "gtcrn_vctk.safetensors"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_builtin_audio_utility_asset(paths_, c.name), c.expected) << c.name;
    // The flashsr directory exists here, so this has to fail on the spelling of the name, which
    // the prefix in the message shows.
    EXPECT_NE(error_of([&] { resolve_builtin_audio_utility_asset(paths_, "Flashsr"); }).find("builtin_audio_utils"),
              std::string::npos);
}

TEST_F(AudioUtilityAssetsTest, MissingFamilyDirectoriesAreReportedBeforeFiles) {
    // A regular file named like the directory counts as missing.
    std::ofstream(root_.path() / "gtcrn") << "not a directory";
    // The path exists, so a bare existence check would accept it. The message names the directory,
    // although the checkpoint below it is missing too.
    EXPECT_EQ(error_of([&] { resolve_builtin_audio_utility_asset(paths_, "gtcrn_vctk"); }),
              "audio utility assets directory is missing: " + (root_.path() / "gtcrn").string());
    EXPECT_EQ(error_of([&] { resolve_builtin_audio_utility_asset(paths_, "flashsr"); }),
              "audio utility assets directory is missing: " + (root_.path() / "flashsr").string());
}

}  // namespace
