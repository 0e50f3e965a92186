/*
 * Tests a key/value cache that holds several batch rows whose lengths may differ, with a block of
 * 8 steps reserved per row. Layers makes the tensors and builds a cache over them; compact_state
 * and uniform_state make two forms of state to import, rows packed back to back by their own
 * counts or rows of equal length. The tests append, import or export, then compare counters,
 * exported states or raw tensor floats. A new cache needs clear_on_backend or an import before a
 * per-row append, because its row counts come from there.
 */
#include "engine/runtime/transformer_batched_kv_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/tensor_transfer.h"
#include "tests/engine/runtime/kv_cache_tensors.h"

namespace engine::runtime {
namespace {

using core::TensorValue;
using kv_cache_testing::CacheTensors;
using kv_cache_testing::counting;
using kv_cache_testing::expect_error;

constexpr std::int64_t kRow = 4;  // 2 heads of width 2
// Capacity of one row. In the flat tensor row r starts at float r * kSteps * kRow, so row 2 starts
// at 64.
constexpr std::int64_t kSteps = 8;

void expect_same_state(const TransformerBatchedKVState& actual, const TransformerBatchedKVState& expected) {
    EXPECT_EQ(actual.batch_size, expected.batch_size);
    EXPECT_EQ(actual.current_end, expected.current_end);
    EXPECT_EQ(actual.current_end_by_batch, expected.current_end_by_batch);
    EXPECT_EQ(actual.valid_steps_by_batch, expected.valid_steps_by_batch);
    // Asserted, not just expected, because the loop indexes both lists by the size of one.
    ASSERT_EQ(actual.layers.size(), expected.layers.size());
    for (std::size_t i = 0; i < actual.layers.size(); ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        EXPECT_EQ(actual.layers[i].valid_steps, expected.layers[i].valid_steps);
        EXPECT_EQ(actual.layers[i].keys, expected.layers[i].keys);
        EXPECT_EQ(actual.layers[i].values, expected.layers[i].values);
    }
}

// Two layers of [batch, 8, 2, 2] F32 tensors, allocated.
struct Layers {
    CacheTensors tensors;
    std::vector<TensorValue> keys;
    std::vector<TensorValue> values;

    explicit Layers(std::int64_t batch) {
        keys = tensors.make_layers(2, {batch, kSteps, 2, 2});
        values = tensors.make_layers(2, {batch, kSteps, 2, 2});
        tensors.allocate();
    }
    // Pass the same batch as to the constructor, since the first dimension of the tensors is fixed
    // there.
    TransformerBatchedKVCache cache(std::int64_t batch) const { return {kSteps, batch, kRow, keys, values}; }
};

// Per-row counts with their rows packed back to back; layer l counts from 1000 l (keys) and
// 1000 l + 500 (values).
TransformerBatchedKVState compact_state(const std::vector<std::int64_t>& counts, std::size_t floats) {
    // The length of the arrays is not derived from the counts, so a test can ask for a wrong one.
    // Counts {2, 0, 1} need (2 + 0 + 1) * 4 = 12 floats; 13 or 11 make a state that import must
    // refuse.
    TransformerBatchedKVState state;
    state.batch_size = static_cast<std::int64_t>(counts.size());
    state.valid_steps_by_batch = counts;
    state.current_end_by_batch = counts;
    for (std::size_t l = 0; l < 2; ++l) {
        // The layer's own step count stays 0, since the per-row counts describe this form.
        state.layers.push_back({0, counting(floats, 1000.0f * l), counting(floats, 1000.0f * l + 500.0f)});
    }
    return state;
}

// Rows of equal length: the step count sits in the layers and the per-row vectors stay empty. A
// batch of 3 with 2 steps has 3 * 2 * 4 = 24 floats per array.
TransformerBatchedKVState uniform_state(std::int64_t batch, std::int64_t steps) {
    TransformerBatchedKVState state;
    state.batch_size = batch;
    state.current_end = steps;
    const auto floats = static_cast<std::size_t>(batch * steps * kRow);
    for (std::size_t l = 0; l < 2; ++l) {
        state.layers.push_back({steps, counting(floats, 1000.0f * l), counting(floats, 1000.0f * l + 500.0f)});
    }
    return state;
}

// Each faulty call breaks one rule while its other arguments hold, so the message shows which
// check fired. The tensors are never allocated, so construction has to work without their storage.
TEST(TransformerBatchedKVCacheTest, ConstructionChecksInOrder) {
    CacheTensors tensors;
    const auto f32 = tensors.make_layers(1, {2, kSteps, 2, 2});
    const auto f16 = tensors.make_layers(1, {2, kSteps, 2, 2}, GGML_TYPE_F16);
    TransformerKVCacheOptions direct;
    direct.direct_import = true;
    TransformerKVCacheOptions ring;
    ring.ring_mode = true;
    ring.ring_pinned_steps = 99;
    const char* sizes = "TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems";
    expect_error([&] { TransformerBatchedKVCache(0, 2, kRow, f32, f32); }, sizes);
    expect_error([&] { TransformerBatchedKVCache(kSteps, -1, kRow, f32, f32); }, sizes);
    expect_error([&] { TransformerBatchedKVCache(kSteps, 2, 0, f32, f32); }, sizes);
    expect_error([&] { TransformerBatchedKVCache(kSteps, 2, kRow, f32, f32, direct); },
                 "TransformerBatchedKVCache does not support direct_import");
    expect_error([&] { TransformerBatchedKVCache(kSteps, 2, kRow, f32, {}); },
                 "TransformerBatchedKVCache key/value layer counts must match");
    // Keys are f32 and values f16, so the type check has to reach the value tensors too.
    expect_error([&] { TransformerBatchedKVCache(kSteps, 2, kRow, f32, f16); },
                 "TransformerKVCache requires f32 cache tensors");
    // Ring settings mean nothing to a batched cache.
    EXPECT_NO_THROW(TransformerBatchedKVCache(kSteps, 2, kRow, f32, f32, ring));
}

// The whole vector must be checked before a count changes, so that a refusal also leaves alone the
// rows that would have fitted.
TEST(TransformerBatchedKVCacheTest, PerRowAppendNeedsRowsAndChangesAllOrNothing) {
    Layers layers(2);
    TransformerBatchedKVCache cache = layers.cache(2);
    expect_error(
        [&] {
            cache.advance_after_direct_append(std::vector<std::int64_t>{1, 1});
        },
        "TransformerBatchedKVCache append batch size mismatch");
    // Until now the cache has no per-row counts, so even a vector of the right length was refused.
    // Clearing gives both rows a count of 0.
    cache.clear_on_backend();
    EXPECT_EQ(cache.valid_steps_by_batch(), (std::vector<std::int64_t>{0, 0}));
    cache.advance_after_direct_append(std::vector<std::int64_t>{3, 1});
    // The cache-wide numbers follow the longest row: max(3, 1) = 3.
    EXPECT_EQ(cache.valid_steps(), 3);
    EXPECT_EQ(cache.current_end(), 3);
    EXPECT_EQ(cache.valid_steps_by_batch(), (std::vector<std::int64_t>{3, 1}));

    // Row 0 would fit with 3 + 1 = 4, but row 1 would reach 1 + 8 = 9 of 8 steps, so neither may
    // move.
    expect_error(
        [&] {
            cache.advance_after_direct_append(std::vector<std::int64_t>{1, 8});
        },
        "TransformerBatchedKVCache direct append exceeds cache capacity");
    // A negative count gets the capacity message too, although 3 - 1 = 2 would lie within the
    // capacity.
    expect_error(
        [&] {
            cache.advance_after_direct_append(std::vector<std::int64_t>{-1, 1});
        },
        "TransformerBatchedKVCache direct append exceeds cache capacity");
    // The vector type has to be spelled out: a bare {1} would select the overload that takes one
    // number for all rows.
    expect_error([&] { cache.advance_after_direct_append(std::vector<std::int64_t>{1}); },
                 "TransformerBatchedKVCache append batch size mismatch");
    EXPECT_EQ(cache.valid_steps_by_batch(), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(cache.current_end_by_batch(), (std::vector<std::int64_t>{3, 1}));

    // One number appends to all rows alike, so the longest decides: 3 + 6 = 9 is too many, while 3
    // + 5 = 8 just fits and brings the shorter row to 1 + 5 = 6.
    expect_error([&] { cache.advance_after_direct_append(6); },
                 "TransformerBatchedKVCache direct append exceeds cache capacity");
    cache.advance_after_direct_append(5);
    EXPECT_EQ(cache.valid_steps_by_batch(), (std::vector<std::int64_t>{8, 6}));
    EXPECT_EQ(cache.current_end(), 8);
}

TEST(TransformerBatchedKVCacheTest, CompactStatePlacesEachRowAtItsOwnStart) {
    Layers layers(3);
    TransformerBatchedKVCache cache = layers.cache(3);
    cache.import_state(compact_state({2, 0, 1}, 12));
    EXPECT_EQ(cache.valid_steps(), 2);
    EXPECT_EQ(cache.current_end(), 2);
    // Row 0 owns the first 2 * 4 = 8 source floats and lands at 0, row 1 owns none, and row 2
    // takes the last 4, which land at 2 * 8 * 4 = 64. The rest of the 96 floats must read as zero.
    std::vector<float> expected(3 * kSteps * kRow, 0.0f);
    // compact_state starts the values of layer 0 at 500.
    const std::vector<float> source = counting(12, 500.0f);
    std::copy_n(source.begin(), 8, expected.begin());
    std::copy_n(source.begin() + 8, 4, expected.begin() + 2 * kSteps * kRow);
    EXPECT_EQ(core::read_tensor_f32(cache.value_tensor(0).tensor), expected);
    // An import without per-row ends leaves the per-row append to derive them from the counts.
    TransformerBatchedKVState no_ends = compact_state({2, 0, 1}, 12);
    // The counts {2, 0, 1} then serve as ends, so one more step per row gives {3, 1, 2} and a
    // cache-wide end of 3.
    no_ends.current_end_by_batch.clear();
    cache.import_state(no_ends);
    cache.advance_after_direct_append(std::vector<std::int64_t>{1, 1, 1});
    EXPECT_EQ(cache.current_end_by_batch(), (std::vector<std::int64_t>{3, 1, 2}));
    EXPECT_EQ(cache.current_end(), 3);
}

TEST(TransformerBatchedKVCacheTest, ExportOfDriftedRowsImportsBackUnchanged) {
    Layers layers(3);
    TransformerBatchedKVCache cache = layers.cache(3);
    cache.clear_on_backend();
    // A decode graph appends one step per row while the row still grows: rows end at 3, 7 and 5.
    const std::vector<std::int64_t> targets{3, 7, 5};
    // Runs to the longest target. Three rounds append {1, 1, 1}, two append {0, 1, 1} and two
    // append {0, 1, 0}; a zero leaves that row where it is.
    for (std::int64_t step = 0; step < 7; ++step) {
        std::vector<std::int64_t> appended(3, 0);
        for (std::size_t r = 0; r < 3; ++r) {
            if (step < targets[r]) {
                // Row 2 at step 4 goes to float (2 * 8 + 4) * 4 = 80 and holds 240 to 243. No two
                // rows or steps share values, so misplaced data shows.
                const auto offset = static_cast<std::size_t>((static_cast<std::int64_t>(r) * kSteps + step) * kRow);
                const std::vector<float> row = counting(kRow, 100.0f * r + 10.0f * step);
                for (std::size_t l = 0; l < 2; ++l) {
                    core::write_tensor_f32_slice(cache.key_tensor(l), offset, row.data(), row.size());
                    core::write_tensor_f32_slice(cache.value_tensor(l), offset, row.data(), row.size());
                }
                appended[r] = 1;
            }
        }
        // Passes counts and no data: the steps were written straight into the tensors above, and
        // this call just records them.
        cache.advance_after_direct_append(appended);
    }
    EXPECT_EQ(cache.valid_steps_by_batch(), targets);
    const TransformerBatchedKVState exported = cache.export_state();
    // Export pads the rows to the longest: 3 * 7 * 4 = 84 floats, where packed rows would take (3
    // + 7 + 5) * 4 = 60. The per-row counts travel beside the layers, so import has to accept them
    // with padded data as well as with packed data.
    EXPECT_EQ(exported.layers[0].keys.size(), static_cast<std::size_t>(3 * 7 * kRow));

    Layers other(3);
    TransformerBatchedKVCache copy = other.cache(3);
    copy.import_state(exported);
    EXPECT_EQ(copy.valid_steps(), 7);
    EXPECT_EQ(copy.current_end(), 7);
    EXPECT_EQ(copy.valid_steps_by_batch(), targets);
    expect_same_state(copy.export_state(), exported);
}

TEST(TransformerBatchedKVCacheTest, RefusedStatesLeaveTheCacheAsItWas) {
    struct Case {
        const char* name;
        std::function<TransformerBatchedKVState()> state;
        const char* message;
    };
    // Returns a builder that captures by value, because the parameters are gone by the time the
    // case runs. Counts and length are chosen apart, so a case can be faulty even with keep, which
    // changes nothing.
    const auto spoiled = [](std::vector<std::int64_t> counts, std::size_t floats,
                            std::function<void(TransformerBatchedKVState&)> spoil) {
        return [=] {
            TransformerBatchedKVState state = compact_state(counts, floats);
            spoil(state);
            return state;
        };
    };
    const auto uniform = [](std::function<void(TransformerBatchedKVState&)> spoil) {
        return [=] {
            // 3 rows match the caches built in the loop below, and 2 steps fit them, so the fault
            // is the one that spoil adds.
            TransformerBatchedKVState state = uniform_state(3, 2);
            spoil(state);
            return state;
        };
    };
    const auto keep = [](TransformerBatchedKVState&) {};
    // The capacity case passes 9 * 4 = 36 floats, the right length for its counts, so the step
    // limit has to refuse it and not the size check. Cases that spoil layer 1 leave layer 0
    // intact: an import that wrote each layer as soon as it was checked would already have changed
    // the cache.
    const std::vector<Case> cases{
        {"compact trailing value", spoiled({2, 0, 1}, 13, keep),
         "TransformerBatchedKVCache compact source tensor has trailing values"},
        {"compact missing value", spoiled({2, 0, 1}, 11, keep),
         "TransformerBatchedKVCache compact source tensor size mismatch"},
        {"second layer short", spoiled({2, 0, 1}, 12, [](auto& s) { s.layers[1].values.pop_back(); }),
         "TransformerBatchedKVCache compact source tensor size mismatch"},
        {"negative row", spoiled({2, -1, 1}, 4, keep), "TransformerBatchedKVCache row valid_steps is invalid"},
        {"capacity", spoiled({9, 0, 0}, 36, keep),
         "TransformerBatchedKVCache state valid_steps exceeds cache capacity"},
        {"batch size", uniform([](auto& s) { s.batch_size = 2; }),
         "TransformerBatchedKVCache state batch size does not match cache batch size"},
        {"row counts", uniform([](auto& s) {
             // Two counts for three rows.
             s.valid_steps_by_batch = {1, 1};
         }),
         "TransformerBatchedKVCache valid_steps_by_batch size mismatch"},
        {"row ends", uniform([](auto& s) { s.current_end_by_batch = {1}; }),
         "TransformerBatchedKVCache current_end_by_batch size mismatch"},
        {"layer count", uniform([](auto& s) { s.layers.pop_back(); }),
         "TransformerBatchedKVCache state layer count does not match cache layer count"},
        {"uniform layers disagree", uniform([](auto& s) { s.layers[1].valid_steps = 1; }),
         "TransformerBatchedKVCache requires consistent valid_steps across all layers"},
        {"uniform second layer short", uniform([](auto& s) { s.layers[1].keys.pop_back(); }),
         "TransformerBatchedKVCache source tensors do not match batch * valid_steps * row_elems"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache per case, filled with (1 + 3 + 2) * 4 = 24 packed floats, so there is
        // content that a refused import could damage.
        Layers layers(3);
        TransformerBatchedKVCache cache = layers.cache(3);
        cache.import_state(compact_state({1, 3, 2}, 24));
        const TransformerBatchedKVState before = cache.export_state();
        expect_error([&] { cache.import_state(c.state()); }, c.message);
        expect_same_state(cache.export_state(), before);
    }

    // The layers' own counts mean nothing in a compact state.
    Layers layers(3);
    TransformerBatchedKVCache cache = layers.cache(3);
    TransformerBatchedKVState state = compact_state({2, 0, 1}, 12);
    // 5 disagrees with the row counts and with the 0 in layer 1. Layers that disagree are refused
    // in a uniform state, as a case above shows.
    state.layers[0].valid_steps = 5;
    EXPECT_NO_THROW(cache.import_state(state));
}

}  // namespace
}  // namespace engine::runtime
