/*
 * Tests the cache that keeps built voice prompts by their input, and the key it looks them up
 * with. Each cache test passes resolve an input and a builder that numbers its builds, so the
 * returned number tells a hit from a rebuild and shows which entry was evicted. The key tests
 * compare keys directly and check the sample hash against values worked out by hand.
 */
#include "engine/models/qwen3_tts/qwen3_voice_prompt_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::models::qwen3_tts {
namespace {

Qwen3VoiceCloneInput input(float first_sample, std::string transcript = "hello", bool x_vector_only = false,
                           std::int32_t sample_rate = 24000) {
    Qwen3VoiceCloneInput in;
    in.reference_audio.sample_rate = sample_rate;
    in.reference_audio.channels = 1;
    in.reference_audio.samples = {first_sample, 0.25f, -0.5f};
    in.reference_text = std::move(transcript);
    in.x_vector_only_mode = x_vector_only;
    return in;
}

// The "prompt" is the number of the build that made it, so a hit shows which build it kept.
class CountingBuilds {
public:
    // The returned function holds this, so the counter must outlive it. Counting before returning
    // makes the first build number 1.
    std::function<int()> builder() {
        return [this] { return ++builds_; };
    }
    int builds() const { return builds_; }

private:
    int builds_ = 0;
};

TEST(VoicePromptCacheTest, OneSlotMissesThenHitsAndASecondReferenceEvictsTheFirst) {
    VoicePromptCache<int> cache(1);
    CountingBuilds count;
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 1);
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 1);
    EXPECT_EQ(count.builds(), 1);
    EXPECT_EQ(*cache.resolve(input(2.0f), count.builder()), 2);
    // Reference 2 took the only slot, so reference 1 is built again, as build 3.
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 3);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(VoicePromptCacheTest, ThreeSlotsEvictTheLeastRecentlyUsed) {
    VoicePromptCache<int> cache(3);
    CountingBuilds count;
    // 1, 2 and 3 fill the slots with builds 1 to 3; the second 1 is a hit and becomes the most
    // recent, so 4 evicts 2.
    for (const float reference : {1.0f, 2.0f, 3.0f, 1.0f, 4.0f}) cache.resolve(input(reference), count.builder());
    EXPECT_EQ(count.builds(), 4);
    // The two hits are checked before the miss, because building 2 again evicts another entry.
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 1);  // A kept
    EXPECT_EQ(*cache.resolve(input(3.0f), count.builder()), 3);  // C kept
    EXPECT_EQ(*cache.resolve(input(2.0f), count.builder()), 5);  // B was evicted
}

TEST(VoicePromptCacheTest, CapacityZeroBuildsEveryTime) {
    VoicePromptCache<int> cache(0);
    CountingBuilds count;
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 1);
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 2);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(VoicePromptCacheTest, AFailedBuildLeavesTheCacheAsItWas) {
    VoicePromptCache<int> cache(1);
    CountingBuilds count;
    cache.resolve(input(1.0f), count.builder());
    // With one slot, evicting before the build succeeded would lose reference 1, and the next
    // resolve would return 2 instead of 1.
    EXPECT_THROW(cache.resolve(input(2.0f), [] () -> int { throw std::runtime_error("encoder failed"); }),
                 std::runtime_error);
    EXPECT_EQ(*cache.resolve(input(1.0f), count.builder()), 1);
}

TEST(VoicePromptCacheKeyTest, EveryPartOfTheInputSeparatesKeys) {
    const VoicePromptCacheKeyEqual equal;
    const VoicePromptCacheKey base = make_voice_prompt_cache_key(input(1.0f));
    EXPECT_TRUE(equal(base, make_voice_prompt_cache_key(input(1.0f))));
    // Each variant changes one thing against the base: a sample, the transcript, the x-vector flag
    // or the sample rate.
    for (const Qwen3VoiceCloneInput& other :
         {input(1.5f), input(1.0f, "hullo"), input(1.0f, "hello", true), input(1.0f, "hello", false, 16000)}) {
        EXPECT_FALSE(equal(base, make_voice_prompt_cache_key(other)));
    }
    // No samples give the start value; one zero byte steps it by the prime alone.
    EXPECT_EQ(hash_voice_prompt_samples({}), 0x14650fb0739d0383ULL);
    const float zero = 0.0f;
    std::uint64_t expected = 0x14650fb0739d0383ULL;
    // 0.0f is four zero bytes, hence four multiplications; the unsigned product wraps modulo 2^64.
    for (int i = 0; i < 4; ++i) expected *= 0x100000001b3ULL;
    EXPECT_EQ(hash_voice_prompt_samples({&zero, 1}), expected);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
