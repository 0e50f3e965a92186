// A decode step's packed query/key/value product, after the row step that gives its column, is
// followed by the per-head query and key norms with their rotations and the key and value cache
// writes of the position. The CPU runs the heads inside the product's step: the share that
// completes a head's rows normalises, rotates and writes that head. Everything the graph gives
// must be what the nodes give one at a time (the back end's reference mode), at every thread
// count, whichever share completes a head (chunks of the product straddle heads at 3 threads);
// where a head would write over the product's column while shares still write their slices of
// it (the graph allocator hands it on when the product is its last reader), the heads stay a step
// of their own.
//
// A product with a bias and no head norms (a Qwen2-style layer) is followed by the bias sum and one
// rotation over its query and key heads together (adjacent in the packed row): each share adds the
// bias to the rows it computed, and the rotation and the writes join the product's step the same
// way. A broadcast bias, or a column whose memory goes on to the rotation, keeps the steps apart.
//
// A product of a few columns (guidance rows, or a short block of positions) without a bias or head
// norms is followed by one rotation of the query and key heads of every column, each at its own
// position: the share that completes a head's rows rotates it in every column and writes its part
// of every column's cache rows, whether each column has a cache of its own (guidance rows) or the
// columns fill consecutive slots of one cache (a block of positions), and whether a cache keeps
// the heads of a position together or each head's positions together (head-major: a cache row per
// head, at its own place in the column).

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/engine/tensor-ext/deterministic_values.h"

namespace {

using tensor_ext_test::counting_cpu_backend;
using tensor_ext_test::deterministic_values;

enum class Heads {
    normed,  // per-head norms and rotations of the query and key groups
    biased,  // a bias sum, then one rotation of the query and key heads together
    joint,   // one rotation of the query and key heads of every column together, no bias
};

struct HeadsCase {
    std::string name;
    std::int64_t width;  // the column's width
    std::int64_t d;      // head width
    std::int64_t nq;     // query heads
    std::int64_t nk;     // key (and value) heads
    int mode;            // rotation mode
    int n_dims;          // rotated dimensions
    bool residual;       // a residual sum before the column's norm
    bool writes;         // the key and value cache writes follow the heads
    ggml_type cache_type;
    bool keep_column;    // the column is a graph output (its memory is not handed on)
    int fused_steps;     // steps at one thread with fusion
    Heads heads = Heads::normed;
    ggml_type weight_type = GGML_TYPE_Q8_0;
    bool bias_first = false;      // the bias sum reads the bias as its first operand
    bool broadcast_bias = false;  // one bias value for every row
    std::int64_t columns = 1;     // joint heads: the product's columns, column c at position 7 + c
    bool block = false;           // joint heads: the columns fill consecutive slots of one cache
    bool freq_factors = false;    // the rotation takes frequency factors
    bool head_major = false;      // joint heads: the caches are [d, slots, nk, caches]
};

struct Outputs {
    std::vector<std::vector<char>> bytes;
    int steps = 0;
};

void set_values(ggml_tensor* t, std::uint32_t seed) {
    const std::vector<float> values = deterministic_values(static_cast<std::size_t>(ggml_nelements(t)), seed);
    std::vector<char> bytes(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// At one thread the abort callback is asked once after each step.
Outputs run_case(const HeadsCase& c, int threads, bool reference) {
    ggml_init_params params{};
    params.mem_size = std::size_t{1} << 20;
    params.no_alloc = true;
    // Inputs, weights and caches in a context (and buffer) of their own; the nodes get their
    // memory from the graph allocator, which hands a node's memory on once its readers are done.
    ggml_context_ptr leaf_context(ggml_init(params));
    ggml_context_ptr context(ggml_init(params));
    ggml_context* leaves = leaf_context.get();
    ggml_context* ctx = context.get();
    const std::int64_t rows = c.d * (c.nq + 2 * c.nk);
    const std::size_t f = sizeof(float);
    const std::int64_t n = c.columns;
    ggml_tensor* x = ggml_new_tensor_2d(leaves, GGML_TYPE_F32, c.width, n);
    ggml_tensor* residual = ggml_new_tensor_2d(leaves, GGML_TYPE_F32, c.width, n);
    ggml_tensor* norm_weight = ggml_new_tensor_1d(leaves, GGML_TYPE_F32, c.width);
    ggml_tensor* weight = ggml_new_tensor_2d(leaves, c.weight_type, c.width, rows);
    ggml_tensor* wq = ggml_new_tensor_1d(leaves, GGML_TYPE_F32, c.d);
    ggml_tensor* wk = ggml_new_tensor_1d(leaves, GGML_TYPE_F32, c.d);
    ggml_tensor* bias = ggml_new_tensor_1d(leaves, GGML_TYPE_F32, c.broadcast_bias ? 1 : rows);
    ggml_tensor* pos = ggml_new_tensor_1d(leaves, GGML_TYPE_I32, n);
    ggml_tensor* freq_factors = ggml_new_tensor_1d(leaves, GGML_TYPE_F32, c.n_dims / 2);
    // guidance rows: a cache per column, the same slot in each; a block: consecutive slots of one
    const std::int64_t slots = c.block ? n : 1;
    const std::int64_t caches = c.block ? 1 : n;
    ggml_tensor* slot = ggml_new_tensor_1d(leaves, GGML_TYPE_I64, slots);
    const auto new_cache = [&] {
        return c.head_major ? ggml_new_tensor_4d(leaves, c.cache_type, c.d, 8, c.nk, caches)
                            : ggml_new_tensor_3d(leaves, c.cache_type, c.d * c.nk, 8, caches);
    };
    ggml_tensor* key_cache = new_cache();
    ggml_tensor* value_cache = new_cache();

    ggml_tensor* sum = c.residual ? ggml_add(ctx, x, residual) : x;
    ggml_tensor* column = ggml_mul(ctx, ggml_rms_norm(ctx, sum, 1e-6f), norm_weight);
    ggml_tensor* qkv = ggml_mul_mat(ctx, weight, ggml_reshape_2d(ctx, column, c.width, n));
    if (c.heads == Heads::biased) {
        // a sum takes its shape from its first operand: a broadcast bias comes second
        qkv = c.bias_first && !c.broadcast_bias ? ggml_add(ctx, ggml_reshape_2d(ctx, bias, rows, 1), qkv)
                                                : ggml_add(ctx, qkv, bias);
    }
    ggml_tensor* q = ggml_view_3d(ctx, qkv, c.d, c.nq, 1, c.d * f, qkv->nb[1], 0);
    ggml_tensor* k = ggml_view_3d(ctx, qkv, c.d, c.nk, 1, c.d * f, qkv->nb[1], c.d * c.nq * f);
    ggml_tensor* v = ggml_view_2d(ctx, qkv, c.d * c.nk, 1, qkv->nb[1], c.d * (c.nq + c.nk) * f);
    const auto rope = [&](ggml_tensor* heads) {
        return ggml_rope_ext(ctx, heads, pos, c.freq_factors ? freq_factors : nullptr, c.n_dims, c.mode, 0, 10000.0f, 1.0f,
                             0.0f, 1.0f, 0.0f, 0.0f);
    };
    // The key and value rows of every column as a cache write takes them: [d * nk, slots, caches],
    // or head-major [d, slots, nk, caches].
    const auto rows_of = [&](ggml_tensor* t, std::size_t offset) {
        return c.head_major ? ggml_view_4d(ctx, t, c.d, slots, c.nk, caches, t->nb[1], c.d * f, t->nb[1] * slots, offset)
                            : ggml_view_3d(ctx, t, c.d * c.nk, slots, caches, t->nb[1], t->nb[1] * slots, offset);
    };
    ggml_tensor* q_rot = nullptr;
    ggml_tensor* k_rot = nullptr;
    if (c.heads == Heads::normed) {
        q_rot = rope(ggml_mul(ctx, ggml_rms_norm(ctx, q, 1e-6f), wq));
        k_rot = rope(ggml_mul(ctx, ggml_rms_norm(ctx, k, 1e-6f), wk));
    } else if (c.heads == Heads::biased) {
        ggml_tensor* qk_rot = rope(ggml_view_3d(ctx, qkv, c.d, c.nq + c.nk, 1, c.d * f, qkv->nb[1], 0));
        q_rot = qk_rot;
        k_rot = ggml_view_2d(ctx, qk_rot, c.d * c.nk, 1, qk_rot->nb[2], c.d * c.nq * f);
    } else {
        q_rot = rope(ggml_view_3d(ctx, qkv, c.d, c.nq + c.nk, n, c.d * f, qkv->nb[1], 0));
        const std::size_t k_offset = c.d * c.nq * f;
        k_rot = rows_of(ggml_reshape_2d(ctx, q_rot, c.d * (c.nq + c.nk), n), k_offset);
        v = rows_of(qkv, c.d * (c.nq + c.nk) * f);
    }

    std::vector<ggml_tensor*> outputs{qkv, q_rot};
    if (c.writes) {
        if (c.heads == Heads::joint) {
            outputs.push_back(ggml_set_rows(ctx, key_cache, k_rot, slot));
            outputs.push_back(ggml_set_rows(ctx, value_cache, v, slot));
        } else {
            outputs.push_back(ggml_set_rows(ctx, ggml_reshape_2d(ctx, key_cache, c.d * c.nk, 8),
                                            ggml_reshape_2d(ctx, k_rot, c.d * c.nk, 1), slot));
            outputs.push_back(ggml_set_rows(ctx, ggml_reshape_2d(ctx, value_cache, c.d * c.nk, 8), v, slot));
        }
    } else {
        outputs.push_back(k_rot);
    }
    if (c.residual) outputs.push_back(sum);
    if (c.keep_column) outputs.push_back(column);

    ggml_cgraph* graph = ggml_new_graph(ctx);
    for (ggml_tensor* in : {x, residual, pos, slot}) ggml_set_input(in);
    for (ggml_tensor* out : outputs) {
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
    }

    Outputs result;
    ggml_backend_ptr backend = counting_cpu_backend(threads, reference, &result.steps);
    ggml_backend_buffer_ptr leaf_buffer(ggml_backend_alloc_ctx_tensors(leaves, backend.get()));
    EXPECT_NE(leaf_buffer, nullptr);
    ggml_backend_buffer_clear(leaf_buffer.get(), 0);
    ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator.get(), graph));

    set_values(x, 31);
    set_values(residual, 32);
    set_values(norm_weight, 33);
    set_values(weight, 34);
    set_values(wq, 35);
    set_values(wk, 36);
    set_values(bias, 37);
    set_values(freq_factors, 38);
    std::vector<std::int32_t> positions(static_cast<std::size_t>(n));
    std::vector<std::int64_t> rows_at(static_cast<std::size_t>(slots));
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = 7 + static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i < rows_at.size(); ++i) rows_at[i] = 3 + static_cast<std::int64_t>(i);
    ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(slot, rows_at.data(), 0, rows_at.size() * sizeof(std::int64_t));

    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor* out : outputs) {
        std::vector<char>& bytes = result.bytes.emplace_back(ggml_nbytes(out));
        ggml_backend_tensor_get(out, bytes.data(), 0, bytes.size());
    }
    return result;
}

template <std::size_t N>
void expect_the_bits_of_the_nodes_one_at_a_time(const HeadsCase (&cases)[N]) {
    for (const HeadsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outputs separate = run_case(c, 1, true);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const Outputs fused = run_case(c, threads, false);
            ASSERT_EQ(fused.bytes.size(), separate.bytes.size());
            for (std::size_t i = 0; i < fused.bytes.size(); ++i) {
                EXPECT_EQ(fused.bytes[i], separate.bytes[i]) << "output " << i;
            }
            if (threads == 1) {
                EXPECT_EQ(fused.steps, c.fused_steps);
            }
        }
    }
}

TEST(CpuProductHeads, GiveTheBitsOfTheNodesOneAtATime) {
    const HeadsCase cases[] = {
        // the column's norm, the product, both head groups and both cache writes in one step
        {"talker-like heads, f32 caches", 512, 128, 8, 4, GGML_ROPE_TYPE_NEOX, 128, false, true, GGML_TYPE_F32, true, 1},
        {"residual sum first, f16 caches", 256, 64, 4, 2, GGML_ROPE_TYPE_NEOX, 64, true, true, GGML_TYPE_F16, true, 1},
        {"normal rotation of part of each head", 256, 32, 6, 2, 0, 16, false, true, GGML_TYPE_F32, true, 1},
        // no cache writes: the groups alone join the product
        {"heads without cache writes", 256, 64, 4, 2, GGML_ROPE_TYPE_NEOX, 64, false, false, GGML_TYPE_F32, true, 1},
        // the allocator hands the column's memory on to the heads: a step of their own
        {"column handed on", 512, 128, 8, 4, GGML_ROPE_TYPE_NEOX, 128, false, true, GGML_TYPE_F32, false, 2},
    };
    expect_the_bits_of_the_nodes_one_at_a_time(cases);
}

TEST(CpuProductHeads, BiasedHeadsGiveTheBitsOfTheNodesOneAtATime) {
    const Heads b = Heads::biased;
    const ggml_type q8 = GGML_TYPE_Q8_0;
    const ggml_type f32 = GGML_TYPE_F32;
    const int neox = GGML_ROPE_TYPE_NEOX;
    const HeadsCase cases[] = {
        // the column's norm, the product, its bias, the rotation and both cache writes in one step
        {"language-model heads, f32 caches", 896, 64, 14, 2, neox, 64, false, true, f32, true, 1, b},
        {"residual sum first, f16 caches and weights", 256, 64, 4, 2, neox, 64, true, true, GGML_TYPE_F16, true, 1, b,
         GGML_TYPE_F16},
        {"normal rotation of part of each head", 256, 32, 6, 2, 0, 16, false, true, f32, true, 1, b},
        {"bias as the first operand", 256, 64, 4, 2, neox, 64, true, true, f32, true, 1, b, q8, true},
        // no cache writes: the sum and the rotation alone join the product
        {"rotation without cache writes", 256, 64, 4, 2, neox, 64, false, false, f32, true, 1, b},
        // one bias value broadcast over the row is not the product's epilogue
        {"broadcast bias", 256, 64, 4, 2, neox, 64, false, true, f32, true, 4, b, q8, false, true},
        // a column wider than the rotated heads: the allocator hands its memory on to the rotation
        {"column handed on", 2048, 64, 14, 2, neox, 64, false, true, f32, false, 4, b},
    };
    expect_the_bits_of_the_nodes_one_at_a_time(cases);
}

TEST(CpuProductHeads, HeadsOverColumnsGiveTheBitsOfTheNodesOneAtATime) {
    const Heads j = Heads::joint;
    const ggml_type f32 = GGML_TYPE_F32;
    const ggml_type f16 = GGML_TYPE_F16;
    const int neox = GGML_ROPE_TYPE_NEOX;
    HeadsCase cases[] = {
        // the column's norm, the product, the rotation of both columns and both cache writes in one step
        {"guidance pair, f32 caches, frequency factors", 512, 64, 8, 8, neox, 64, true, true, f32, true, 1, j},
        {"one column, f16 caches", 256, 64, 4, 4, neox, 64, false, true, f16, true, 1, j},
        {"normal rotation of part of each head, pair", 256, 32, 6, 2, 0, 16, true, true, f32, true, 1, j},
        // more than two columns take the dot kernels' own chunks, not the prepared ones
        {"block of three positions in one cache", 256, 64, 4, 2, neox, 64, true, true, f16, true, 1, j},
        {"four columns of f16 weights", 256, 64, 4, 2, neox, 64, false, true, f32, true, 1, j, f16},
        // no cache writes: the rotation alone joins the product
        {"rotation without cache writes", 256, 64, 4, 2, neox, 64, false, false, f32, true, 1, j},
        // the allocator hands the column's memory on to the rotation: steps of their own
        {"column handed on", 2048, 64, 14, 2, neox, 64, false, true, f32, false, 3, j},
        // a cache row per head: each head's key and value rows lie at their own place in a column
        {"guidance pair, head-major caches", 512, 64, 8, 8, neox, 64, true, true, f32, true, 1, j},
        {"block of three positions, head-major caches", 256, 32, 6, 3, 0, 16, true, true, f16, true, 1, j},
    };
    const std::int64_t columns[] = {2, 1, 2, 3, 4, 2, 2, 2, 3};
    static_assert(std::size(columns) == std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) cases[i].columns = columns[i];
    cases[0].freq_factors = true;
    cases[7].freq_factors = true;
    for (const std::size_t i : {std::size_t{3}, std::size_t{8}}) cases[i].block = true;
    for (const std::size_t i : {std::size_t{7}, std::size_t{8}}) cases[i].head_major = true;
    expect_the_bits_of_the_nodes_one_at_a_time(cases);
}

}  // namespace
