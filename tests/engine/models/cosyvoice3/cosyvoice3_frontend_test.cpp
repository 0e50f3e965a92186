/*
 * Checks that the reference feature cache computes a key's features only on a miss, drops the
 * least recently used entry when full, works with capacity zero and survives a computation that
 * throws; one last test has the frontend refuse missing assets. CountingCompute stamps each result
 * with its key and the running call number, which lets a test tell a stored result from a
 * recomputed one.
 */
#include "engine/models/cosyvoice3/cosyvoice3_frontend.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace engine::models::cosyvoice3 {
namespace {

// Features that name the key and the computation that made them.
struct CountingCompute {
    int calls = 0;

    CosyVoice3ReferenceCache::Compute for_key(std::uint64_t key) {
        // The returned function keeps a pointer to this object, so the counter must outlive every
        // use of it. The count goes up before the features are filled in: the first result for key
        // 7 is {7, 1}.
        return [this, key] {
            ++calls;
            CosyVoice3ReferenceFeatures features;
            features.prompt_speech_tokens = {static_cast<std::int32_t>(key), calls};
            features.token_count = 2;
            features.speaker_embedding = std::vector<float>(192, static_cast<float>(key));
            return features;
        };
    }
};

TEST(CosyVoice3ReferenceCacheTest, SameKeyIsAHitWithIdenticalFeatures) {
    CosyVoice3ReferenceCache cache(4);
    CountingCompute compute;
    // This is a copy, while the next is a reference into the cache. Two references could name the
    // same object, and the comparison would then prove nothing.
    const CosyVoice3ReferenceFeatures first = cache.get_or_compute(7, compute.for_key(7));
    const CosyVoice3ReferenceFeatures& second = cache.get_or_compute(7, compute.for_key(7));
    EXPECT_EQ(compute.calls, 1);
    EXPECT_EQ(second.prompt_speech_tokens, first.prompt_speech_tokens);
    EXPECT_EQ(second.speaker_embedding, first.speaker_embedding);
    cache.get_or_compute(8, compute.for_key(8));
    EXPECT_EQ(compute.calls, 2);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(CosyVoice3ReferenceCacheTest, LeastRecentlyUsedIsEvicted) {
    CosyVoice3ReferenceCache cache(2);
    CountingCompute compute;
    // Keys 1 and 2 are computed, the second 1 is a hit that makes 2 the oldest, and 3 is computed
    // and pushes 2 out: three calls for four lookups.
    for (const std::uint64_t key : {1, 2, 1, 3}) cache.get_or_compute(key, compute.for_key(key));  // A, B, A, C
    EXPECT_EQ(compute.calls, 3);
    cache.get_or_compute(1, compute.for_key(1));  // A was used after B: kept
    EXPECT_EQ(compute.calls, 3);
    cache.get_or_compute(3, compute.for_key(3));
    EXPECT_EQ(compute.calls, 3);
    // {2, 4} means key 2 from the fourth computation, so it was really made again.
    EXPECT_EQ(cache.get_or_compute(2, compute.for_key(2)).prompt_speech_tokens,  // B was evicted
              (std::vector<std::int32_t>{2, 4}));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(CosyVoice3ReferenceCacheTest, CapacityZeroRecomputesIntoOneSlot) {
    CosyVoice3ReferenceCache cache(0);
    CountingCompute compute;
    // With no capacity, each lookup computes anew and overwrites the same object, even for a
    // repeated key. A reference from an earlier lookup therefore shows the newest features, and
    // size() does not count the slot.
    const CosyVoice3ReferenceFeatures* slot = &cache.get_or_compute(5, compute.for_key(5));
    EXPECT_EQ(cache.get_or_compute(5, compute.for_key(5)).prompt_speech_tokens, (std::vector<std::int32_t>{5, 2}));
    EXPECT_EQ(&cache.get_or_compute(6, compute.for_key(6)), slot);
    EXPECT_EQ(slot->prompt_speech_tokens, (std::vector<std::int32_t>{6, 3}));
    EXPECT_EQ(compute.calls, 3);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(CosyVoice3ReferenceCacheTest, FailureCachesNothing) {
    const auto failing = []() -> CosyVoice3ReferenceFeatures {
        throw std::runtime_error("CosyVoice3 reference audio is too short for CAMPPlus");
    };
    for (const std::size_t capacity : {0u, 2u}) {
        CosyVoice3ReferenceCache cache(capacity);
        CountingCompute compute;
        cache.get_or_compute(1, compute.for_key(1));
        EXPECT_THROW(cache.get_or_compute(2, failing), std::runtime_error);
        EXPECT_EQ(cache.size(), capacity == 0 ? 0u : 1u);
        // The earlier entry (or the single slot) is as it was, and the failed key is not cached.
        if (capacity == 0) {
            EXPECT_THROW(cache.get_or_compute(2, failing), std::runtime_error);
        } else {
            EXPECT_EQ(cache.get_or_compute(1, compute.for_key(1)).prompt_speech_tokens,
                      (std::vector<std::int32_t>{1, 1}));
            // The failing function never touches the counter, so this is the second counted call
            // and gives {2, 2}.
            EXPECT_EQ(cache.get_or_compute(2, compute.for_key(2)).prompt_speech_tokens,
                      (std::vector<std::int32_t>{2, 2}));
        }
    }
    // With capacity 0 the single slot keeps the last good features through a failure.
    CosyVoice3ReferenceCache single(0);
    CountingCompute compute;
    const CosyVoice3ReferenceFeatures& slot = single.get_or_compute(9, compute.for_key(9));
    EXPECT_THROW(single.get_or_compute(10, failing), std::runtime_error);
    // The reference taken before the failure still reads {9, 1}: the slot may only be overwritten
    // once a computation has returned.
    EXPECT_EQ(slot.prompt_speech_tokens, (std::vector<std::int32_t>{9, 1}));
}

TEST(CosyVoice3FrontendTest, RequiresAssets) {
    core::ExecutionContext context({core::BackendType::cpu, 0, 1, ""});
    try {
        CosyVoice3Frontend frontend(nullptr, context, 1u << 20, 1u << 20, assets::TensorStorageType::f32, 4);
        ADD_FAILURE() << "constructed without assets";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CosyVoice3 frontend requires assets");
    }
}

}  // namespace
}  // namespace engine::models::cosyvoice3
