/*
 * Pins a small keyed cache with a fixed number of slots: a miss gives a null pointer, and a full
 * cache drops the slot that was used longest ago. Tests observe evictions through the slot list,
 * because a find would itself count as a use.
 */
#include "engine/runtime/cache_slots.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace engine::runtime {
namespace {

using Cache = CacheSlots<std::string, int, std::equal_to<std::string>>;

std::vector<std::string> keys(const Cache& cache) {
    std::vector<std::string> result;
    for (const auto& slot : cache.slots()) result.push_back(slot.key);
    return result;
}

TEST(CacheSlotsTest, OneSlotMissesThenHitsAndASecondKeyEvictsTheFirst) {
    Cache cache(1);
    EXPECT_EQ(cache.find("a"), nullptr);
    cache.put("a", 1);
    ASSERT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(*cache.find("a"), 1);
    cache.put("b", 2);
    EXPECT_EQ(cache.find("a"), nullptr);
    EXPECT_EQ(keys(cache), std::vector<std::string>{"b"});
}

TEST(CacheSlotsTest, EvictsTheLeastRecentlyUsedNotTheOldestInserted) {
    Cache cache(3);
    cache.put("A", 1);
    cache.put("B", 2);
    cache.put("C", 3);
    // Makes A the most recent, leaving B as the oldest use. The expected order A, C, D shows that
    // a hit does not move a slot in the list.
    ASSERT_NE(cache.find("A"), nullptr);
    cache.put("D", 4);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"A", "C", "D"}));
}

TEST(CacheSlotsTest, AnEqualKeyReplacesItsSlotWithoutEvicting) {
    Cache cache(2);
    cache.put("A", 1);
    cache.put("B", 2);
    // The cache is full, but the key is already present, so its value is overwritten and B stays.
    cache.put("A", 10);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(*cache.find("A"), 10);
    // A was used last, so B goes.
    cache.put("C", 3);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"A", "C"}));
}

TEST(CacheSlotsTest, CapacityZeroKeepsNothing) {
    // With no slot to evict or fill, put has to return without storing.
    Cache cache(0);
    cache.put("A", 1);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find("A"), nullptr);
}

}  // namespace
}  // namespace engine::runtime
