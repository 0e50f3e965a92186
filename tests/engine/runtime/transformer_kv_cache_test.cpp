/*
 * Tests a key/value cache for one sequence, plain or as a ring with pinned slots. Layers supplies
 * allocated tensors and counting_state makes states with recognisable floats. Data enters through
 * import_state, import_prefix, or direct tensor writes followed by advance_after_direct_append;
 * the tests then compare counters, exports and raw tensors. Two counters matter throughout:
 * valid_steps, the steps held, and current_end, the position after the newest one, which runs
 * ahead once a ring wraps. Refused calls must leave both, and the data, unchanged. The last test
 * covers the step view, which needs no cache object.
 */
#include "engine/runtime/transformer_kv_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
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

constexpr std::int64_t kHeads = 2;
constexpr std::int64_t kHeadDim = 3;
// Floats per step, 2 * 3 = 6. The flat offsets below are a step or slot number times this.
constexpr std::int64_t kStep = kHeads * kHeadDim;

void expect_same_state(const TransformerKVState& actual, const TransformerKVState& expected) {
    EXPECT_EQ(actual.current_end, expected.current_end);
    // Asserted first, because the loop indexes both lists by the size of one.
    ASSERT_EQ(actual.layers.size(), expected.layers.size());
    for (std::size_t i = 0; i < actual.layers.size(); ++i) {
        SCOPED_TRACE("layer " + std::to_string(i));
        EXPECT_EQ(actual.layers[i].valid_steps, expected.layers[i].valid_steps);
        EXPECT_EQ(actual.layers[i].keys, expected.layers[i].keys);
        EXPECT_EQ(actual.layers[i].values, expected.layers[i].values);
    }
}

// steps of layer l: keys count from 1000 l, values from 1000 l + 500.
TransformerKVState counting_state(std::size_t layers, std::int64_t steps, std::int64_t end) {
    // The end is passed apart from the steps, so a state can claim a later position than the steps
    // it holds, as a wrapped ring does. With 3 steps an array has 18 floats, and the values of
    // layer 1 run from 1500 to 1517.
    TransformerKVState state{end, {}};
    for (std::size_t l = 0; l < layers; ++l) {
        const auto n = static_cast<std::size_t>(steps * kStep);
        state.layers.push_back({steps, counting(n, 1000.0f * l), counting(n, 1000.0f * l + 500.0f)});
    }
    return state;
}

// Two layers of [1, steps, 2, 3] tensors of one type, allocated.
struct Layers {
    CacheTensors tensors;
    std::vector<TensorValue> keys;
    std::vector<TensorValue> values;

    explicit Layers(std::int64_t steps, ggml_type type = GGML_TYPE_F32, std::size_t layers = 2) {
        // Keys and values get the same type here; tests that need them to differ call make_layers
        // themselves.
        keys = tensors.make_layers(layers, {1, steps, kHeads, kHeadDim}, type);
        values = tensors.make_layers(layers, {1, steps, kHeads, kHeadDim}, type);
        tensors.allocate();
    }
};

// None of these tensors is allocated, so the constructor has to judge them by type and shape,
// without storage.
TEST(TransformerKVCacheTest, ConstructionChecksInOrder) {
    CacheTensors tensors;
    const auto f32 = tensors.make_layers(1, {1, 4, kHeads, kHeadDim});
    const auto f16 = tensors.make_layers(1, {1, 4, kHeads, kHeadDim}, GGML_TYPE_F16);
    // Q8_0 packs values in blocks of 32, so the innermost dimension has to be a multiple of 32;
    // the usual width of 3 would not do.
    const auto q8 = tensors.make_layers(1, {1, 4, kHeads, 32}, GGML_TYPE_Q8_0);
    // One step short of the capacity of 4 that the cases ask for.
    const auto short_f32 = tensors.make_layers(1, {1, 3, kHeads, kHeadDim});
    const auto ring = [](std::int64_t pinned) {
        TransformerKVCacheOptions options;
        options.ring_mode = true;
        options.ring_pinned_steps = pinned;
        return options;
    };
    TransformerKVCacheOptions direct;
    direct.direct_import = true;
    // A ring with 0 pinned steps is valid by itself at this capacity, so the combination with
    // direct_import is the fault.
    TransformerKVCacheOptions direct_ring = ring(0);
    direct_ring.direct_import = true;
    TransformerKVCacheOptions allow_f16;
    allow_f16.allow_f16 = true;
    // allow_f16 admits these tensors as far as the type rule goes, which leaves the stricter
    // demand of direct_import for dense F32 to refuse them.
    TransformerKVCacheOptions direct_f16 = direct;
    direct_f16.allow_f16 = true;

    struct Case {
        const char* name;
        std::int64_t steps;
        std::int64_t step_elems;
        std::vector<TensorValue> keys;
        std::vector<TensorValue> values;
        TransformerKVCacheOptions options;
        const char* message;
    };
    // Pinned steps must leave at least one slot to rotate: with a capacity of 4 the highest count
    // allowed is 3, so 4 and -1 are both refused. The f16 case has f32 keys, so the value tensors
    // have to be checked as well.
    const std::vector<Case> cases{
        {"zero step width", 4, 0, f32, f32, {}, "TransformerKVCache requires positive step_elems"},
        {"direct ring", 4, kStep, f32, f32, direct_ring, "TransformerKVCache direct_import requires a non-ring cache"},
        {"ring without steps", 0, kStep, f32, f32, ring(0),
         "TransformerKVCache ring_mode requires positive cache_steps"},
        {"pinned all", 4, kStep, f32, f32, ring(4),
         "TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps"},
        {"pinned negative", 4, kStep, f32, f32, ring(-1),
         "TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps"},
        {"layer counts", 4, kStep, f32, {}, {}, "TransformerKVCache key/value layer counts must match"},
        {"f16 not allowed", 4, kStep, f32, f16, {}, "TransformerKVCache requires f32 cache tensors"},
        {"quantised", 4, kStep, q8, q8, allow_f16,
         "TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled"},
        {"direct f16", 4, kStep, f16, f16, direct_f16,
         "TransformerKVCache direct_import requires dense F32 tensors matching cache capacity"},
        {"direct short", 4, kStep, short_f32, short_f32, direct,
         "TransformerKVCache direct_import requires dense F32 tensors matching cache capacity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error([&] { TransformerKVCache(c.steps, c.step_elems, c.keys, c.values, c.options); }, c.message);
    }
    // No capacity without ring mode is a valid (if useless) cache.
    TransformerKVCache empty(-3, kStep, f32, f32);
    // The -3 is reported as 0 and not kept as a negative capacity. Ring mode refuses a capacity of
    // 0, as a case above shows.
    EXPECT_EQ(empty.cache_steps(), 0);
}

TEST(TransformerKVCacheTest, ExportReturnsWhatImportWroteAndZerosTheRest) {
    // Direct and staged import must be indistinguishable from outside, so both run through the
    // same checks.
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "staged");
        Layers layers(5);
        TransformerKVCacheOptions options;
        options.direct_import = direct;
        TransformerKVCache cache(5, kStep, layers.keys, layers.values, options);
        const TransformerKVState state = counting_state(2, 3, 3);
        cache.import_state(state);
        EXPECT_EQ(cache.valid_steps(), 3);
        EXPECT_EQ(cache.current_end(), 3);
        expect_same_state(cache.export_state(), state);
        // The 3 steps fill 18 floats from 1500 on, and the other 2 steps, 12 floats, must read as
        // zero. The tensor is read directly because export returns the valid steps alone.
        std::vector<float> expected = state.layers[1].values;
        expected.resize(5 * kStep, 0.0f);
        EXPECT_EQ(core::read_tensor_f32(cache.value_tensor(1).tensor), expected);

        // Clearing has to wipe the tensors as well as reset the counters.
        cache.clear_on_backend();
        EXPECT_EQ(cache.valid_steps(), 0);
        EXPECT_EQ(core::read_tensor_f32(cache.key_tensor(0).tensor), std::vector<float>(5 * kStep, 0.0f));
        const TransformerKVState cleared = cache.export_state();
        // A cleared cache still exports its two layers, with empty arrays. Asserting the count
        // keeps the index below valid.
        ASSERT_EQ(cleared.layers.size(), 2u);
        EXPECT_TRUE(cleared.layers[0].keys.empty());
    }
}

TEST(TransformerKVCacheTest, RingExportsPinnedThenNewestStepsAndImportsThemToTheSameSlots) {
    Layers layers(8);
    TransformerKVCacheOptions options;
    options.ring_mode = true;
    // Slots 0 and 1 keep positions 0 and 1, and the other 6 slots take turns.
    options.ring_pinned_steps = 2;
    TransformerKVCache cache(8, kStep, layers.keys, layers.values, options);
    cache.clear_on_backend();
    // A decode graph writes position p into its slot; step p holds the values 100 p + e.
    for (std::int64_t p = 0; p < 14; ++p) {
        const std::vector<float> step = counting(kStep, 100.0f * static_cast<float>(p));
        // Here p equals current_end, since the counter moves after the write. Positions up to 7 go
        // to the slot of the same number; position 8 goes to 2 + (8 - 2) % 6 = 2 and overwrites
        // position 2.
        const auto offset = static_cast<std::size_t>(cache.slot_for_position(p) * kStep);
        for (std::size_t l = 0; l < 2; ++l) {
            core::write_tensor_f32_slice(cache.key_tensor(l), offset, step.data(), step.size());
            core::write_tensor_f32_slice(cache.value_tensor(l), offset, step.data(), step.size());
        }
        // Once the ring is full, valid_steps stays at 8 while current_end goes on counting.
        cache.advance_after_direct_append(1);
    }
    EXPECT_EQ(cache.valid_steps(), 8);
    EXPECT_EQ(cache.current_end(), 14);
    // 2 + (13 - 2) % 6 = 7 is the last slot, so position 14 wraps round to 2 + (14 - 2) % 6 = 2,
    // past the pinned ones.
    EXPECT_EQ(cache.slot_for_position(13), 7);
    EXPECT_EQ(cache.slot_for_position(14), 2);

    const TransformerKVState state = cache.export_state();
    std::vector<float> expected;
    // After 14 steps the pinned positions 0 and 1 are still there and the rotating slots hold 8 to
    // 13; positions 2 to 7 have been overwritten. The export lists the rows by position, oldest
    // first.
    for (const std::int64_t position : {0, 1, 8, 9, 10, 11, 12, 13}) {
        const std::vector<float> step = counting(kStep, 100.0f * static_cast<float>(position));
        expected.insert(expected.end(), step.begin(), step.end());
    }
    EXPECT_EQ(state.layers[0].keys, expected);
    EXPECT_EQ(state.layers[1].values, expected);

    Layers fresh(8);
    TransformerKVCache copy(8, kStep, fresh.keys, fresh.values, options);
    // The 8 rows alone do not tell their positions. From current_end = 14 it follows that the 6
    // unpinned rows are 8 to 13, and from that their slots. Raw tensors are compared so that a row
    // in a wrong slot shows.
    copy.import_state(state);
    EXPECT_EQ(copy.current_end(), 14);
    for (std::size_t l = 0; l < 2; ++l) {
        EXPECT_EQ(core::read_tensor_f32(copy.key_tensor(l).tensor), core::read_tensor_f32(cache.key_tensor(l).tensor));
        EXPECT_EQ(core::read_tensor_f32(copy.value_tensor(l).tensor),
                  core::read_tensor_f32(cache.value_tensor(l).tensor));
    }

    // Truncating keeps the valid count and forgets the wrapped positions.
    copy.retain_prefix(8);
    EXPECT_EQ(copy.current_end(), 8);
    // A ring accepts an append larger than its capacity: valid_steps stays at 8 and current_end
    // becomes 8 + 100 = 108. A plain cache refuses an append that does not fit.
    copy.advance_after_direct_append(100);
    EXPECT_EQ(copy.valid_steps(), 8);
    EXPECT_EQ(copy.current_end(), 108);
}

TEST(TransformerKVCacheTest, HalfPrecisionCachesRoundTripWithinTheirPrecision) {
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TransformerKVCacheOptions options;
        // The two types have separate switches, and the one for the type under test is the one
        // turned on.
        options.allow_f16 = type == GGML_TYPE_F16;
        options.allow_bf16 = type == GGML_TYPE_BF16;
        Layers layers(4, type);
        TransformerKVCache cache(4, kStep, layers.keys, layers.values, options);
        TransformerKVState state = counting_state(2, 4, 4);
        for (auto& layer : state.layers) {
            for (float& v : layer.keys) {
                // The sine gives fractions between -3 and 3, which half precision has to round.
                // Small whole numbers such as 0 to 23 would come back exact and prove little.
                v = std::sin(v) * 3.0f;
            }
        }
        cache.import_state(state);
        const TransformerKVState first = cache.export_state();
        // F16 has 11 significant bits and BF16 has 8, so rounding to nearest is off by at most
        // 1/2048 or 1/256 of a normal value; the bounds allow twice that. The first key of layer 0
        // is 0, gets a tolerance of 0 and has to return exactly.
        const double relative = type == GGML_TYPE_F16 ? 1.0 / 1024 : 1.0 / 128;
        for (std::size_t l = 0; l < 2; ++l) {
            for (std::size_t i = 0; i < state.layers[l].keys.size(); ++i) {
                EXPECT_NEAR(first.layers[l].keys[i], state.layers[l].keys[i],
                            relative * std::fabs(state.layers[l].keys[i]));
            }
        }
        Layers other(4, type);
        TransformerKVCache copy(4, kStep, other.keys, other.values, options);
        // The exported floats are already representable in the type, so a second trip must lose
        // nothing and the states are compared exactly.
        copy.import_state(first);
        expect_same_state(copy.export_state(), first);
    }
}

TEST(TransformerKVCacheTest, FailedImportLeavesCountersAndTensorsAsTheyWere) {
    TransformerKVCacheOptions ring;
    ring.ring_mode = true;
    ring.ring_pinned_steps = 1;
    struct Case {
        const char* name;
        TransformerKVCacheOptions options;
        // Receives the state built in the loop below, 4 steps ending at 9, and changes it in
        // place.
        std::function<void(TransformerKVState&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases{
        {"second layer's keys short",
         {},
         [](TransformerKVState& s) { s.layers[1].keys.pop_back(); },
         "TransformerKVCache source key/value sizes must match"},
        {"second layer's arrays short",
         {},
         [](TransformerKVState& s) {
             // Keys and values are cut to the same 6 floats, so they still match each other, and
             // the comparison with 4 * 6 = 24 has to catch the fault.
             s.layers[1].keys.resize(kStep);
             s.layers[1].values.resize(kStep);
         },
         "TransformerKVCache source tensors do not match valid_steps * step_elems"},
        {"second layer's count",
         {},
         [](TransformerKVState& s) { s.layers[1].valid_steps = 1; },
         "TransformerKVCache requires consistent valid_steps across all layers"},
        {"layer count",
         {},
         [](TransformerKVState& s) { s.layers.pop_back(); },
         "TransformerKVCache state layer count does not match cache layer count"},
        {"no layers",
         {},
         [](TransformerKVState& s) { s.layers.clear(); },
         "TransformerKVCache state layer count does not match cache layer count"},
        {"capacity",
         {},
         [](TransformerKVState& s) { s = counting_state(2, 6, 6); },
         "TransformerKVCache state valid_steps exceeds cache capacity"},
        {"negative count",
         {},
         [](TransformerKVState& s) {
             // The layers agree on -1 and their arrays are equally empty, so neither the
             // consistency check nor the key/value match can object. The size rule refuses it,
             // because -1 * 6 is not 0.
             for (KVLayerState& layer : s.layers) {
                 layer = {-1, {}, {}};
             }
         },
         "TransformerKVCache source tensors do not match valid_steps * step_elems"},
        // Rows past the pinned one would stand for positions before the sequence's start.
        {"ring end before its rows", ring, [](TransformerKVState& s) { s.current_end = 1; },
         "TransformerKVCache slot_for_position requires a non-negative position"},
    };
    // In the ring case the pinned row stands for position 0, and the other 3 of the 4 rows would
    // have to end at 1, which makes them positions -2, -1 and 0. Asking for the slot of a negative
    // position is what fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layers layers(5);
        TransformerKVCache cache(5, kStep, layers.keys, layers.values, c.options);
        // Two imported steps and one appended make 3, which differs from the 4 steps and the end
        // of 9 in the state to be refused, so counters taken over too early would show.
        cache.import_state(counting_state(2, 2, 2));
        cache.advance_after_direct_append(1);
        const TransformerKVState before = cache.export_state();
        TransformerKVState state = counting_state(2, 4, 9);
        c.spoil(state);
        expect_error([&] { cache.import_state(state); }, c.message);
        EXPECT_EQ(cache.valid_steps(), 3);
        EXPECT_EQ(cache.current_end(), 3);
        // Where layer 1 is spoiled, layer 0 is still well formed; an import that wrote it before
        // checking the next layer would be caught here.
        expect_same_state(cache.export_state(), before);
    }
}

TEST(TransformerKVCacheTest, CachesWithoutLayersOrCapacity) {
    CacheTensors tensors;
    TransformerKVCache no_layers(4, kStep, {}, {});
    // Without layers of its own the cache does not object to a state with two. It takes over the
    // end of 9 but counts no valid steps.
    no_layers.import_state(counting_state(2, 3, 9));
    EXPECT_EQ(no_layers.valid_steps(), 0);
    EXPECT_EQ(no_layers.current_end(), 9);
    // With no tensors to hold a length, both counters take the 2 given here.
    no_layers.import_prefix({}, {}, 2);
    EXPECT_EQ(no_layers.valid_steps(), 2);
    EXPECT_EQ(no_layers.current_end(), 2);

    const auto keys = tensors.make_layers(2, {1, 1, kHeads, kHeadDim});
    tensors.allocate();
    // The tensors have room for one step, but the capacity of 0 passed here decides: a state of 0
    // steps is accepted and a single step is too many.
    TransformerKVCache no_capacity(0, kStep, keys, keys);
    no_capacity.import_state(counting_state(2, 0, 0));
    expect_error([&] { no_capacity.import_state(counting_state(2, 1, 1)); },
                 "TransformerKVCache state valid_steps exceeds cache capacity");
    expect_error([&] { no_capacity.import_prefix(keys, keys, 1); },
                 "TransformerKVCache prefix shape exceeds cache or has different layers");
}

TEST(TransformerKVCacheTest, AppendAndTruncationCheckBeforeChanging) {
    Layers layers(4);
    TransformerKVCache cache(4, kStep, layers.keys, layers.values);
    // Zero and negative counts change nothing and raise no error.
    cache.advance_after_direct_append(0);
    cache.advance_after_direct_append(-2);
    EXPECT_EQ(cache.valid_steps(), 0);
    cache.advance_after_direct_append(3);
    // 3 + 2 = 5 exceeds the capacity of 4, and without ring mode no old step gives way.
    expect_error([&] { cache.advance_after_direct_append(2); },
                 "TransformerKVCache direct append exceeds cache capacity");
    EXPECT_EQ(cache.valid_steps(), 3);
    EXPECT_EQ(cache.current_end(), 3);
    // The limit is the 3 steps held, not the capacity, so 4 is refused although the cache has 4
    // slots.
    expect_error([&] { cache.retain_prefix(4); }, "TransformerKVCache prefix length exceeds current state");
    expect_error([&] { cache.retain_prefix(-1); }, "TransformerKVCache prefix length exceeds current state");
    // Truncation moves both counters back together.
    cache.retain_prefix(1);
    EXPECT_EQ(cache.valid_steps(), 1);
    EXPECT_EQ(cache.current_end(), 1);
    expect_error([&] { cache.slot_for_position(-1); },
                 "TransformerKVCache slot_for_position requires a non-negative position");
}

TEST(TransformerKVCacheTest, PrefixImportCopiesLeadingStepsAfterCheckingEveryLayer) {
    CacheTensors tensors;
    const auto keys = tensors.make_layers(2, {1, 5, kHeads, kHeadDim});
    const auto values = tensors.make_layers(2, {1, 5, kHeads, kHeadDim});
    const auto prefix_keys = tensors.make_layers(2, {1, 3, kHeads, kHeadDim});
    const auto prefix_values = tensors.make_layers(2, {1, 3, kHeads, kHeadDim});
    const auto f16_prefix = tensors.make_layers(1, {1, 3, kHeads, kHeadDim}, GGML_TYPE_F16);
    const auto batched_prefix = tensors.make_layers(1, {2, 3, kHeads, kHeadDim});
    tensors.allocate();
    for (std::size_t l = 0; l < 2; ++l) {
        // Keys of layer l start at 10 l and values at 10 l + 5, so the floats copied to layer 1's
        // values must start at 15.
        core::write_tensor_f32(prefix_keys[l], counting(3 * kStep, 10.0f * l));
        core::write_tensor_f32(prefix_values[l], counting(3 * kStep, 10.0f * l + 5.0f));
    }

    TransformerKVCache cache(5, kStep, keys, values);
    // Snapshot of layer 0's keys before the refused calls, compared again after them.
    const auto marker = core::read_tensor_f32(keys[0].tensor);
    expect_error([&] { cache.import_prefix(prefix_keys, prefix_values, 6); },
                 "TransformerKVCache prefix shape exceeds cache or has different layers");
    expect_error([&] { cache.import_prefix({prefix_keys[0]}, {prefix_values[0]}, 3); },
                 "TransformerKVCache prefix shape exceeds cache or has different layers");
    // The f16 tensor sits in the values of the second layer, so a check that stopped at the first
    // layer or at the keys would miss it.
    expect_error(
        [&] {
            cache.import_prefix(prefix_keys, {prefix_values[0], f16_prefix[0]}, 3);
        },
        "TransformerKVCache prefix requires unbatched contiguous tensors of matching precision");
    // The step count must equal the length of the prefix tensors: asking for 2 of their 3 steps is
    // refused, not cut down.
    expect_error([&] { cache.import_prefix(prefix_keys, prefix_values, 2); },
                 "KV prefix shape mismatch: expected [1, 2, 2, 3], got [1, 3, 2, 3]");
    // The first dimension of the second layer's keys is 2, a batch, which a prefix may not have.
    EXPECT_THROW(cache.import_prefix({prefix_keys[0], batched_prefix[0]}, prefix_values, 3), std::runtime_error);
    // Refused prefixes wrote nothing, not even the layers before the faulty one.
    EXPECT_EQ(core::read_tensor_f32(keys[0].tensor), marker);
    EXPECT_EQ(cache.valid_steps(), 0);

    cache.import_prefix(prefix_keys, prefix_values, 3);
    EXPECT_EQ(cache.valid_steps(), 3);
    EXPECT_EQ(cache.current_end(), 3);
    // 18 floats from 15 on, then 12 zeros for the 2 steps beyond the prefix.
    std::vector<float> expected = counting(3 * kStep, 15.0f);
    expected.resize(5 * kStep, 0.0f);
    EXPECT_EQ(core::read_tensor_f32(values[1].tensor), expected);
}

TEST(TransformerKVCacheTest, StepViewCoversARangeOfOneBatchRow) {
    CacheTensors tensors;
    const TensorValue cache = tensors.make({2, 4, kHeads, kHeadDim});
    // Selects steps 1 to 3 of batch row 1. The view is made before allocate() and read after the
    // data was written through cache, so it has to share that tensor's storage and not hold a
    // copy.
    const TensorValue last =
        view_transformer_kv_cache_steps(tensors.context(), cache, 1, 3, kHeads, kHeadDim, "test", GGML_TYPE_F32, 1);
    EXPECT_EQ(last.shape, core::TensorShape::from_dims({1, 3, kHeads, kHeadDim}));
    tensors.allocate();
    const std::vector<float> values = counting(2 * 4 * kStep, 0.0f);
    core::write_tensor_f32(cache, values);
    // Step 1 of row 1 starts at float (1 * 4 + 1) * 6 = 30, which is 5 * kStep, and the 18 floats
    // of the view reach the end of the 48.
    EXPECT_EQ(core::read_tensor_f32(last.tensor), std::vector<float>(values.begin() + 5 * kStep, values.end()));

    struct Case {
        std::int64_t start;
        std::int64_t count;
        std::int64_t batch;
    };
    // One fault per case: 2 + 3 = 5 passes the 4 steps, then a negative start, an empty range, and
    // rows 2 and -1 where 0 and 1 exist.
    for (const Case& c : {Case{2, 3, 0}, Case{-1, 1, 0}, Case{0, 0, 0}, Case{0, 1, 2}, Case{0, 1, -1}}) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count) + " row " + std::to_string(c.batch));
        expect_error(
            [&] {
                // The name given here becomes the start of the error message.
                view_transformer_kv_cache_steps(tensors.context(), cache, c.start, c.count, kHeads, kHeadDim, "Probe",
                                                GGML_TYPE_F32, c.batch);
            },
            "Probe cache view range is invalid");
    }
}

}  // namespace
}  // namespace engine::runtime
