/*
 * Pins the built-in audio utility table, row by row and in order, and checks that lookup by name
 * accepts exact matches only.
 */
#include "engine/audio/builtin_audio_utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace engine::audio;

TEST(BuiltinAudioUtility, TableInOrder) {
    struct Row {
        std::string name;
        AudioUtilityKind kind;
        int input_rate;
        int output_rate;
    };
    // Order is part of the contract because rows are compared by index. Denoisers keep their
    // sample rate, while the super_resolve row goes from 16000 to 48000.
    const std::vector<Row> expected = {
        {"deepfilternet2", AudioUtilityKind::denoise, 48000, 48000},
        {"rnnoise", AudioUtilityKind::denoise, 48000, 48000},
        {"zipenhancer", AudioUtilityKind::denoise, 16000, 16000},
        {"gtcrn", AudioUtilityKind::denoise, 16000, 16000},
        {"gtcrn_streaming", AudioUtilityKind::denoise, 16000, 16000},
        {"gtcrn_dns3", AudioUtilityKind::denoise, 16000, 16000},
        {"gtcrn_vctk", AudioUtilityKind::denoise, 16000, 16000},
        {"flashsr", AudioUtilityKind::super_resolve, 16000, 48000},
    };
    const auto table = list_builtin_audio_utilities();
    // Must stop the test on a mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name) << i;
        EXPECT_EQ(table[i].kind, expected[i].kind) << i;
        EXPECT_EQ(table[i].input_sample_rate, expected[i].input_rate) << i;
        EXPECT_EQ(table[i].output_sample_rate, expected[i].output_rate) << i;
    }
}

TEST(BuiltinAudioUtility, FindsOnlyExactNames) {
    const auto found = find_builtin_audio_utility("gtcrn_dns3");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "gtcrn_dns3");
    // Covers wrong case, stray spaces, the empty name, an added extension, and "gtcrn_", which is
    // a prefix of several table names but not a name itself.
    for (const std::string_view name : {"GTCRN", " gtcrn", "gtcrn ", "gtcrn_", "", "flashsr.safetensors"}) {
        EXPECT_FALSE(find_builtin_audio_utility(name).has_value()) << name;
    }
}

}  // namespace
