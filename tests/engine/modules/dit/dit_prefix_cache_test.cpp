/*
 * Compares decoding over a cached prefix with one pass over the full token sequence, and pins the
 * messages of refused calls. The fixture prepares modulation rows first; a test then reserves the
 * cache, prefills a history and decodes chunks on top of it. A decode adds its hidden tokens to
 * the history, while its trailing tokens are not kept. The reference rebuilds the sequence from
 * the hidden tokens collected so far, so a history that is lost, misplaced or seen through a wrong
 * mask shows up as a numeric difference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/modules/dit/dit_runtime.h"
#include "tests/engine/modules/dit/dit_runtime_test_support.h"

namespace engine::modules {
namespace {

using dit_testing::RuntimeFixture;
using dit_testing::wave;

// adaln_general (no position convolution): two cache rows, chunks of e = 2 hidden tokens plus
// e trailing tokens, f = 3 output tokens.
class DitPrefixCacheTest : public ::testing::Test {
protected:
    // A prefill of 3 tokens and three chunks of 2 fill the capacity exactly: 3 + 2 + 2 + 2 = 9.
    // Changing one of these values changes which decode is the first to be refused.
    static constexpr std::int64_t kRows = 2, kChunk = 2, kOutput = 3, kCapacity = 9;

    // Modulation rows come before any decode, one time per row, because a decode is refused when
    // the prepared rows do not match the cache. times_ can be used here since default member
    // initialisers run before the constructor body.
    DitPrefixCacheTest() : f_("adaln_general") {
        channels_ = f_.test_case().config.in_channels;
        f_.runtime().prepare_modulations(times_, {}, wave(10, 0.4f));
    }

    // The braces fill the fields by position, so the values must stay in the order of the struct's
    // declaration.
    DitPrefixCacheConfig cache_config() const {
        return {kCapacity, 1, kRows, 1, kChunk, kOutput, GGML_TYPE_F32};
    }
    std::vector<float> tokens(std::int64_t count, float phase) const {
        return wave(static_cast<std::size_t>(kRows * count * channels_), phase);
    }

    // predict_sequence over [hidden history, current chunk] with the decode's visibility: hidden
    // tokens causal, the trailing tokens seeing everything.
    std::vector<float> whole(const std::vector<std::vector<float>>& hidden, const std::vector<float>& trailing) {
        std::int64_t length = 0;
        // Pieces may differ in length, 3 tokens for the prefill and 2 for a chunk, so each token
        // count is recovered from the size of the array.
        for (const auto& h : hidden) length += static_cast<std::int64_t>(h.size()) / (kRows * channels_);
        const std::int64_t hidden_length = length;
        length += kChunk;
        std::vector<float> all;
        // Joining along the token axis has to go row by row, since each piece already holds both
        // rows. Appending whole pieces would put row 1 of the first piece before row 0 of the
        // second.
        for (std::int64_t r = 0; r < kRows; ++r) {
            for (const auto& h : hidden) {
                const std::int64_t t = static_cast<std::int64_t>(h.size()) / (kRows * channels_);
                all.insert(all.end(), h.begin() + r * t * channels_, h.begin() + (r + 1) * t * channels_);
            }
            all.insert(all.end(), trailing.begin() + r * kChunk * channels_, trailing.begin() + (r + 1) * kChunk * channels_);
        }
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(kRows * length * length), 0);
        for (std::int64_t r = 0; r < kRows; ++r) {
            for (std::int64_t i = 0; i < length; ++i) {
                for (std::int64_t k = 0; k < length; ++k) {
                    // A one lets position i look at position k. With 5 hidden and 2 trailing
                    // tokens, position 3 sees 0 to 3, while 5 and 6 see all 7. Hidden tokens do
                    // not look ahead, so later chunks cannot change their results, which is what
                    // lets cached entries stand in for them.
                    mask[static_cast<std::size_t>((r * length + i) * length + k)] = i >= hidden_length || k <= i;
                }
            }
        }
        DitSequenceRequest q;
        q.tokens = &all;
        q.rows = kRows;
        q.length = length;
        q.attention_mask = &mask;
        q.bank_row = 0;
        // The last 3 positions are the final hidden token and both trailing ones, positions 4 to 6
        // of 7. The cache is configured with the same kOutput, so the two results line up element
        // by element.
        q.output_start = length - kOutput;
        q.output_count = kOutput;
        return f_.runtime().predict_sequence(q);
    }

    // A decode input: e hidden tokens then e trailing ones, per row.
    std::vector<float> chunk(const std::vector<float>& hidden, const std::vector<float>& trailing) const {
        std::vector<float> x;
        // Each row needs its hidden part directly followed by its trailing part, which makes 2 *
        // kChunk = 4 tokens per row.
        for (std::int64_t r = 0; r < kRows; ++r) {
            const auto part = kChunk * channels_;
            x.insert(x.end(), hidden.begin() + r * part, hidden.begin() + (r + 1) * part);
            x.insert(x.end(), trailing.begin() + r * part, trailing.begin() + (r + 1) * part);
        }
        return x;
    }

    RuntimeFixture f_;
    std::int64_t channels_ = 0;
    std::vector<float> times_{0.3f, 0.6f};
};

TEST_F(DitPrefixCacheTest, ChunkByChunkDecodingEqualsTheWholeSequence) {
    f_.runtime().reserve_prefix_cache(cache_config());
    std::vector<std::vector<float>> hidden{tokens(3, 0.1f)};
    f_.runtime().prefill_prefix(hidden[0], 3, 0);
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 3);
    for (int step = 0; step < 3; ++step) {
        const std::vector<float> h = tokens(kChunk, 0.3f + 0.2f * static_cast<float>(step));
        const std::vector<float> trailing = tokens(kChunk, 0.8f + 0.1f * static_cast<float>(step));
        // The history length passed to a decode has to equal the cached one. It is 3, 5 and 7 over
        // the three steps.
        const std::int64_t history = f_.runtime().prefix_tokens(0);
        const std::vector<float> decoded = f_.runtime().predict_prefix(chunk(h, trailing), history, 0, 1.0f);
        hidden.push_back(h);
        // The reference sees the current hidden tokens as the history's tail.
        dit_testing::expect_near_all(decoded, whole(hidden, trailing), 1e-4);
        EXPECT_EQ(f_.runtime().prefix_tokens(0), history + kChunk);
    }
    // The next chunk would pass the capacity (9 + 2 > 9): refused, not truncated.
    try {
        f_.runtime().predict_prefix(chunk(tokens(kChunk, 0.1f), tokens(kChunk, 0.2f)), 9, 0, 1.0f);
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "dit prefix decode shape or history mismatch");
    }
    // The refused decode must leave the history at its old length.
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 9);

    // After the buffers are given back, the cache starts again from an empty history.
    f_.runtime().release_prefix_buffers();
    // Reading the length gives 0 instead of throwing, so the reservation outlives the release and
    // the prefill below needs no new reserve call.
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 0);
    f_.runtime().prefill_prefix(hidden[0], 3, 0);
    const std::vector<float> trailing = tokens(kChunk, 0.8f);
    // hidden[1] is the first chunk of the loop above, so this repeats its step 0 after the
    // release.
    const std::vector<float> again = f_.runtime().predict_prefix(chunk(hidden[1], trailing), 3, 0, 1.0f);
    dit_testing::expect_near_all(again, whole({hidden[0], hidden[1]}, trailing), 1e-4);
}

TEST_F(DitPrefixCacheTest, PrefillOfLengthZeroAndNewModulationsResetHistories) {
    f_.runtime().reserve_prefix_cache(cache_config());
    f_.runtime().prefill_prefix(tokens(3, 0.1f), 3, 0);
    f_.runtime().prefill_prefix({}, 0, 0);
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 0);
    f_.runtime().prefill_prefix(tokens(3, 0.1f), 3, 0);
    f_.runtime().prepare_modulations(times_, {}, wave(10, 0.4f));  // identical: nothing changes
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 3);
    // Only the first time differs, 0.2 instead of 0.3, and that is enough to empty the history.
    f_.runtime().prepare_modulations({0.2f, 0.6f}, {}, wave(10, 0.4f));
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 0);
    f_.runtime().prefill_prefix(tokens(3, 0.1f), 3, 0);
    f_.runtime().reset_prefix_cache();
    EXPECT_EQ(f_.runtime().prefix_tokens(0), 0);
}

TEST_F(DitPrefixCacheTest, RefusesBadCallsWithTheirMessages) {
    // Nothing is reserved yet, so even bank 0 cannot be asked for its length.
    EXPECT_THROW(f_.runtime().prefix_tokens(0), std::logic_error);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const auto reserve = [&](auto edit) {
        // Each edit starts from a configuration that is accepted, so the changed field is the only
        // reason for a refusal.
        DitPrefixCacheConfig c = cache_config();
        edit(c);
        f_.runtime().reserve_prefix_cache(c);
    };
    // The values sit just past a limit where there is one to pass: a chunk of 10 against a
    // capacity of 9, or 5 output tokens when a decode holds 4 per row. A capacity of 1 << 30 fits
    // in int32 by itself, but for two rows it makes 2^31, one more than int32 can hold.
    const std::vector<Case> before{
        {"decode unreserved", [&] { f_.runtime().predict_prefix({}, 0, 0, 1.0f); }, "dit prefix-cache bank is not reserved"},
        {"prefill unreserved", [&] { f_.runtime().prefill_prefix({}, 0, 0); },
         "dit invalid prefix-cache bank or prefill length"},
        {"capacity", [&] { reserve([](DitPrefixCacheConfig& c) { c.capacity = 0; }); },
         "dit invalid prefix-cache dimensions or int32 row range"},
        {"chunk", [&] { reserve([](DitPrefixCacheConfig& c) { c.chunk_tokens = kCapacity + 1; }); },
         "dit invalid prefix-cache dimensions or int32 row range"},
        {"output", [&] { reserve([](DitPrefixCacheConfig& c) { c.output_tokens = 2 * kChunk + 1; }); },
         "dit invalid prefix-cache dimensions or int32 row range"},
        {"branches", [&] { reserve([](DitPrefixCacheConfig& c) { c.branches = 3; }); },
         "dit invalid prefix-cache dimensions or int32 row range"},
        {"int32", [&] { reserve([](DitPrefixCacheConfig& c) { c.capacity = 1 << 30; }); },
         "dit invalid prefix-cache dimensions or int32 row range"},
    };
    // The history is empty during these calls. A stated history of 2 is therefore wrong although
    // the chunk has the right size, while the last case states the right history and brings only
    // half the tokens.
    const std::vector<Case> after{
        {"bank", [&] { f_.runtime().prefill_prefix({}, 0, 1); }, "dit invalid prefix-cache bank or prefill length"},
        {"length", [&] { f_.runtime().prefill_prefix({}, -1, 0); }, "dit invalid prefix-cache bank or prefill length"},
        {"prefill tokens", [&] { f_.runtime().prefill_prefix(tokens(2, 0.1f), 3, 0); },
         "dit prefix prefill token shape mismatch"},
        {"prefill beyond capacity", [&] { f_.runtime().prefill_prefix(tokens(kCapacity + 1, 0.1f), kCapacity + 1, 0); },
         "dit prefix cache requires matching prepared modulation rows"},
        {"decode bank", [&] { f_.runtime().predict_prefix({}, 0, -1, 1.0f); }, "dit prefix-cache bank is not reserved"},
        {"history", [&] { f_.runtime().predict_prefix(chunk(tokens(kChunk, 0.1f), tokens(kChunk, 0.2f)), 2, 0, 1.0f); },
         "dit prefix decode shape or history mismatch"},
        {"decode tokens", [&] { f_.runtime().predict_prefix(tokens(kChunk, 0.1f), 0, 0, 1.0f); },
         "dit prefix decode shape or history mismatch"},
    };
    const auto run = [](const std::vector<Case>& cases) {
        for (const Case& c : cases) dit_testing::expect_refused<std::invalid_argument>(c.call, c.message, c.name);
    };
    // These cases must run before the reservation below, as the first two expect that no bank
    // exists.
    run(before);
    f_.runtime().reserve_prefix_cache(cache_config());
    run(after);
    EXPECT_THROW(f_.runtime().prefix_tokens(1), std::out_of_range);
    // Two banks need two banks of modulation rows.
    reserve([](DitPrefixCacheConfig& c) { c.banks = 2; });
    // The chunk has the right size and the history of 0 is correct, so the two prepared rows,
    // enough for one bank only, are what is refused.
    dit_testing::expect_refused<std::invalid_argument>(
        [&] { f_.runtime().predict_prefix(chunk(tokens(kChunk, 0.1f), tokens(kChunk, 0.2f)), 0, 0, 1.0f); },
        "dit prefix cache requires matching prepared modulation rows", "two banks");
}

TEST(DitPrefixCacheGuidanceTest, TwoBranchesAreRefusedUnderProjectedGuidance) {
    DitRuntimeConfig config;
    config.guidance = DitGuidance::apg;
    RuntimeFixture f("adaln_general", config);
    dit_testing::expect_refused<std::invalid_argument>(
        [&] { f.runtime().reserve_prefix_cache({8, 1, 1, 2, 2, 2, GGML_TYPE_F32}); },
        "Hidden-token prefix decoding does not define latent-space projected guidance", "apg");
    // The refused reservation left no bank behind, so the length query still throws.
    EXPECT_THROW(f.runtime().prefix_tokens(0), std::logic_error);
}

}  // namespace
}  // namespace engine::modules
