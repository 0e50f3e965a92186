/*
 * Checks the module that writes rows into a key/value cache at slots named by an index tensor.
 * Caches and rows are filled by slot_values with opposite signs, and with_rows applies the same
 * write to plain vectors to give the expected result. The first tests compute the graph and
 * compare it exactly, for one index, for one index per batch entry and for a block of rows. The
 * last two only build graphs, to pin which refusal comes first and with what message.
 */
#include "engine/modules/attention/fast_kv_set_rows_module.h"

#include <gtest/gtest.h>

#include "engine/modules/layout/slice_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// The values don't matter to the callers, which need tensors of a given shape and type for the
// refusal tests.
TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

// Slot s, element i -> sign * (2s + 1 + (i % 4) / 4): distinct per slot, and exact in F16 up to
// 128 slots and in BF16 up to 32.
std::vector<float> slot_values(std::int64_t slots, std::int64_t width, float sign) {
    std::vector<float> values;
    for (std::int64_t s = 0; s < slots; ++s) {
        for (std::int64_t i = 0; i < width; ++i) {
            // Exactness allows plain equality after a round trip through the cache type. Slot 127
            // reaches 255.75, which needs ten significant bits of the eleven in F16. Slot 31
            // reaches 63.75, which needs all eight bits of BF16. A larger cache in these tests
            // would round.
            values.push_back(sign * (2.0f * static_cast<float>(s) + 1.0f + 0.25f * static_cast<float>(i % 4)));
        }
    }
    return values;
}

// The cache values with the rows of `written` put at the given flat slots.
std::vector<float> with_rows(std::vector<float> cache, const std::vector<float>& written,
                             const std::vector<std::int64_t>& slots, std::int64_t width) {
    // The cache is taken by value, so the caller's vector stays as it was. Row r of the written
    // values goes to slots[r]: with width 8, row 1 at slot 23 copies elements 8 to 15 over
    // elements 184 to 191. Slots are not checked here and must lie inside the cache.
    for (std::size_t r = 0; r < slots.size(); ++r) {
        std::copy_n(written.begin() + static_cast<std::ptrdiff_t>(r) * width, width,
                    cache.begin() + slots[r] * width);
    }
    return cache;
}

// Both modes must give the same values and differ only in how the write node is wired. The row has
// negative values and the cache positive ones, so a slot that was missed or wrongly overwritten
// shows at once.
TEST(FastKVSetRowsModuleTest, SingleIndexWritesOneSlotOfAnF16Cache) {
    for (std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        ModuleGraph graph;
        // The number of elements in one slot: the last two dimensions of the cache, flattened,
        // form the row that is written.
        const std::int64_t width = 8 * 64;
        const std::vector<float> cache_values = slot_values(128, width, 1.0f);
        const std::vector<float> row_values = slot_values(1, width, -1.0f);
        const TensorValue cache = graph.input(dims({1, 128, 8, 64}), cache_values, GGML_TYPE_F16);
        const TensorValue out = FastKVSetRowsModule({mode}).build(
            graph.context(), cache, graph.input(dims({1, 1, 8, 64}), row_values), graph.input_i32(dims({1}), {5}));
        expect_consistent(out, cache.shape, GGML_TYPE_F16);
        EXPECT_EQ(out.tensor->type, GGML_TYPE_F16);
        const ggml_tensor* write = out.tensor->src[0];  // the set-rows node under the reshape
        ASSERT_EQ(write->op, GGML_OP_SET_ROWS);
        // In mode 1 the write node must carry the cache tensor itself as its third source, and in
        // mode 0 it must not. The values alone could not tell the modes apart.
        EXPECT_EQ(write->src[2] == cache.tensor, mode == 1);
        EXPECT_EQ(graph.compute(out), with_rows(cache_values, row_values, {5}, width));
    }
}

// The index does not count within a batch entry. The caller adds the entry's offset, so slot 7 of
// entry 1 in a 16-slot cache is row 23. The two entries together have 32 slots, the most that
// slot_values can represent exactly in BF16.
TEST(FastKVSetRowsModuleTest, OneIndexPerBatchEntryNamesARowOfTheFlattenedCache) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_BF16}) {
        SCOPED_TRACE(type);
        ModuleGraph graph;
        const std::int64_t width = 2 * 4;
        const std::vector<float> cache_values = slot_values(2 * 16, width, 1.0f);
        const std::vector<float> row_values = slot_values(2, width, -1.0f);
        // entry 0 writes its slot 3, entry 1 its slot 7 (row 16 + 7 of the flattened cache)
        const TensorValue out = FastKVSetRowsModule({0}).build(
            graph.context(), graph.input(dims({2, 16, 2, 4}), cache_values, type),
            graph.input(dims({2, 1, 2, 4}), row_values), graph.input_i32(dims({2}), {3, 16 + 7}));
        expect_consistent(out, dims({2, 16, 2, 4}), type);
        EXPECT_EQ(graph.compute(out), with_rows(cache_values, row_values, {3, 16 + 7}, width));
    }
}

// The slots are deliberately unsorted: row 0 goes to slot 6, row 1 to slot 1 and row 2 to slot 4.
// A write that sorted the slots or filled a consecutive range would fail here.
TEST(FastKVSetRowsModuleTest, BlockWritesRowsToTheNamedSlots) {
    ModuleGraph graph;
    const std::int64_t width = 2 * 4;
    const std::vector<float> cache_values = slot_values(8, width, 1.0f);
    const std::vector<float> rows = slot_values(3, width, -1.0f);
    const TensorValue out = FastKVSetRowsModule({0}).build_block(graph.context(),
                                                               graph.input(dims({1, 8, 2, 4}), cache_values, GGML_TYPE_F16),
                                                               graph.input(dims({1, 3, 2, 4}), rows),
                                                               graph.input_i32(dims({3}), {6, 1, 4}));
    expect_consistent(out, dims({1, 8, 2, 4}), GGML_TYPE_F16);
    EXPECT_EQ(graph.compute(out), with_rows(cache_values, rows, {6, 1, 4}, width));
}

TEST(FastKVSetRowsModuleTest, RefusesRowWritesInOrder) {
    ModuleGraph graph;
    auto& context = graph.context();
    const TensorValue cache = zeros(graph, dims({1, 16, 2, 4}), GGML_TYPE_F16);
    const TensorValue cache2 = zeros(graph, dims({2, 16, 2, 4}), GGML_TYPE_F16);
    const TensorValue row = zeros(graph, dims({1, 1, 2, 4}));
    const TensorValue row2 = zeros(graph, dims({2, 1, 2, 4}));
    const TensorValue index = graph.input_i32(dims({1}), {0});
    // Takes 16 of 17 steps, starting at step 1. The shape and type are those of the valid cache,
    // so only the layout is left to be refused.
    const TensorValue offset_cache =
        SliceModule({1, 1, 16}).build(context, zeros(graph, dims({1, 17, 2, 4}), GGML_TYPE_F16));
    // Makes tensors without values, which is enough because nothing in this test is computed.
    const auto typed = [&](ggml_type type, const TensorShape& shape) { return core::make_tensor(context, type, shape); };
    const char* types = "FastKVSetRowsModule requires an f32/f16/bf16 cache and an f32 row tensor";
    const char* index_type = "FastKVSetRowsModule requires i32 or i64 row_index tensor";
    struct Case {
        TensorValue cache, row, index;
        const char* message;
    };
    // Three indices for a batch of 2 match neither allowed shape. A single index has an allowed
    // shape, but with a batch of 2 it can't say which entry it means, so the last case is refused
    // for the batch size.
    const Case cases[] = {
        {zeros(graph, dims({16, 2, 4})), row, index, "cache rank mismatch: expected between 4 and 4, got 3"},
        {cache, zeros(graph, dims({1, 2, 2, 4})), index, "row shape mismatch: expected [1, 1, 2, 4], got [1, 2, 2, 4]"},
        {cache2, row2, graph.input_i32(dims({3}), {0, 1, 2}), "FastKVSetRowsModule row_index must have shape {1} or {batch}"},
        {cache, row, graph.input_i32(dims({1, 1}), {0}), "FastKVSetRowsModule row_index must have shape {1} or {batch}"},
        {cache, zeros(graph, dims({1, 1, 2, 4}), GGML_TYPE_F16), index, types},
        {typed(GGML_TYPE_I32, dims({1, 16, 2, 4})), row, index, types},
        {cache, row, typed(GGML_TYPE_I16, dims({1})), index_type},
        {cache, row, zeros(graph, dims({1})), index_type},
        {offset_cache, row, index, "FastKVSetRowsModule requires a contiguous cache tensor"},
        {cache2, row2, index, "FastKVSetRowsModule single row_index mode requires batch size 1"},
    };
    for (const Case& c : cases) {
        expect_error([&] { FastKVSetRowsModule({0}).build(context, c.cache, c.row, c.index); }, c.message);
    }
    // An I64 index is accepted.
    EXPECT_NO_THROW(FastKVSetRowsModule({0}).build(context, cache, row, typed(GGML_TYPE_I64, dims({1}))));
    // A default context has no ggml context. The operands are valid ones from above, so the
    // context alone causes the refusal.
    core::ModuleBuildContext no_context;
    expect_error([&] { FastKVSetRowsModule({0}).build(no_context, cache, row, index); }, "ModuleBuildContext.ggml is null");
}

TEST(FastKVSetRowsModuleTest, RefusesBlockWritesInOrder) {
    ModuleGraph graph;
    auto& context = graph.context();
    const auto typed = [&](ggml_type type, const TensorShape& shape) { return core::make_tensor(context, type, shape); };
    // The last dimension is 32 because Q8_0 stores blocks of 32 elements, and the quantised cache
    // below has to be a tensor ggml can create.
    const TensorValue cache = typed(GGML_TYPE_F16, dims({1, 4, 2, 32}));
    const TensorValue rows = typed(GGML_TYPE_F32, dims({1, 3, 2, 32}));
    const TensorValue indices = typed(GGML_TYPE_I32, dims({3}));
    const char* sequence = "FastKVSetRowsModule block requires one sequence, f32 rows and integer indices";
    const char* layout = "FastKVSetRowsModule block cache type or layout is unsupported";
    struct Case {
        TensorValue cache, rows, indices;
        const char* message;
    };
    // The order shows which check runs first: rank, row shape and index shape, then the sequence
    // rules, then the cache type and layout. Five rows for four slots come with five indices, so
    // the shapes agree and the sequence rule is what refuses them.
    const Case cases[] = {
        {cache, typed(GGML_TYPE_F32, dims({3, 2, 32})), indices, "rows rank mismatch: expected between 4 and 4, got 3"},
        {cache, typed(GGML_TYPE_F32, dims({1, 3, 2, 16})), indices,
         "rows shape mismatch: expected [1, 3, 2, 32], got [1, 3, 2, 16]"},
        {cache, rows, typed(GGML_TYPE_I32, dims({4})), "indices shape mismatch: expected [3], got [4]"},
        {cache, typed(GGML_TYPE_F32, dims({1, 5, 2, 32})), typed(GGML_TYPE_I32, dims({5})), sequence},
        {typed(GGML_TYPE_F16, dims({2, 4, 2, 32})), rows, indices, sequence},
        {cache, typed(GGML_TYPE_F16, dims({1, 3, 2, 32})), indices, sequence},
        {cache, rows, typed(GGML_TYPE_F32, dims({3})), sequence},
        {typed(GGML_TYPE_Q8_0, dims({1, 4, 2, 32})), rows, indices, layout},
        {SliceModule({1, 1, 4}).build(context, typed(GGML_TYPE_F16, dims({1, 5, 2, 32}))), rows, indices, layout},
    };
    for (const Case& c : cases) {
        expect_error([&] { FastKVSetRowsModule({0}).build_block(context, c.cache, c.rows, c.indices); }, c.message);
    }
    // Here the context is checked together with the sequence rules, after the shapes.
    core::ModuleBuildContext no_context;
    // The message is the one for the sequence rules, so a null context can't be told from a bad
    // batch, type or row count by its text.
    expect_error([&] { FastKVSetRowsModule({0}).build_block(no_context, cache, rows, indices); }, sequence);
}

}  // namespace
}  // namespace engine::modules
