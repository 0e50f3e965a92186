#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "tests/engine/models/chatterbox/chatterbox_test_audio.h"
#include "tests/engine/models/chatterbox/s3_tokenizer_formula_source.h"

// The CPU encoder's nodes split their work between threads (products, the attention over frames,
// the channels-last FSMN convolution); every value must not depend on how. The weights of one
// thread count are dropped before the next are loaded, so one full-size load is alive at a time.

namespace {

namespace chatterbox = engine::models::chatterbox;
namespace components = engine::models::chatterbox::components;

std::vector<std::vector<float>> projections_at(std::int32_t threads, const std::vector<std::int64_t>& lengths) {
    const engine::core::ExecutionContext context({engine::core::BackendType::cpu, 0, threads, ""});
    const auto tokenizer = chatterbox_test::load_formula_tokenizer(context);
    std::vector<std::vector<float>> out;
    for (const std::int64_t samples : lengths) {
        const engine::runtime::AudioBuffer audio{16000, 1, chatterbox_test::fixture_signal(samples, 16000)};
        const components::S3TokenizerLogMel mel = components::compute_s3tokenizer_log_mel(audio);
        out.push_back(tokenizer->session_cache().run_projection(*tokenizer->weights(), mel.values, mel.frames,
                                                                tokenizer->backend()));
    }
    return out;
}

TEST(ChatterboxS3TokenizerThreadsTest, ProjectionsHaveTheSameBitsAtEveryThreadCount) {
    // 82 tokens (a part-filled last panel of frames), and 10 tokens: fewer than the FSMN's 31
    // taps, so its zero padding reaches past both ends of every output frame.
    const std::vector<std::int64_t> lengths{52000, 6400};
    const std::vector<std::vector<float>> one = projections_at(1, lengths);
    ASSERT_EQ(one[0].size(), 82u * 8u);
    ASSERT_EQ(one[1].size(), 10u * 8u);
    const std::vector<std::vector<float>> three = projections_at(3, lengths);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(three[i], one[i]) << lengths[i] << " samples";
    }
}

}  // namespace
