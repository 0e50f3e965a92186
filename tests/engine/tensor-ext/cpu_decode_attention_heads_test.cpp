// A decode step's attention (one query row over a cache) runs the query heads that share key and
// value heads side by side, reading each cache row once for all of them. Each head must still get
// the bits it gets alone, which the reference mode computes head by head: caches in F32 and F16,
// laid out as a decode cache is (every head's row of a position together) or head by head,
// groups of two, four and seven heads, heads too wide to group, masked positions, a soft cap
// with per-head slopes, and sinks, at several thread counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

struct AttentionCase {
    std::string name;
    ggml_type cache_type;
    std::int64_t head_dim, heads, kv_heads, positions;
    bool decode_layout;     // the cache holds each position's rows of every head together
    std::int64_t visible;   // positions the mask leaves visible (all when equal to positions)
    float max_bias = 0.0f;  // per-head slopes on the mask
    float softcap = 0.0f;
    bool sinks = false;
};

std::vector<float> attend(const AttentionCase& c, int threads, bool reference) {
    ggml_init_params params{};
    params.mem_size = std::size_t{1} << 20;
    params.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.head_dim, 1, c.heads);
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    std::vector<ggml_tensor*> stored;
    for (ggml_tensor** view : {&k, &v}) {
        if (c.decode_layout) {
            ggml_tensor* cache = ggml_new_tensor_3d(ctx.get(), c.cache_type, c.head_dim, c.kv_heads, c.positions);
            stored.push_back(cache);
            *view = ggml_permute(ctx.get(), cache, 0, 2, 1, 3);
        } else {
            *view = ggml_new_tensor_3d(ctx.get(), c.cache_type, c.head_dim, c.positions, c.kv_heads);
            stored.push_back(*view);
        }
    }
    ggml_tensor* mask = c.visible < c.positions || c.max_bias > 0.0f
                            ? ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, c.positions, 1)
                            : nullptr;
    ggml_tensor* sinks = c.sinks ? ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.heads) : nullptr;
    ggml_tensor* out = ggml_flash_attn_ext(ctx.get(), q, k, v, mask, 0.088f, c.max_bias, c.softcap);
    ggml_flash_attn_ext_add_sinks(out, sinks);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);

    const ggml_backend_ptr backend = tensor_ext_test::cpu_backend(threads, reference);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    EXPECT_NE(buffer, nullptr);

    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto fill = [&](ggml_tensor* t, float spread) {
        std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
        for (float& x : values) x = spread * normal(random);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> halves(values.size());
            ggml_fp32_to_fp16_row(values.data(), halves.data(), static_cast<std::int64_t>(values.size()));
            ggml_backend_tensor_set(t, halves.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        }
    };
    fill(q, 1.0f);
    for (ggml_tensor* cache : stored) fill(cache, 1.0f);
    if (sinks != nullptr) fill(sinks, 2.0f);
    if (mask != nullptr) {
        std::vector<ggml_fp16_t> row(static_cast<std::size_t>(c.positions));
        for (std::int64_t i = 0; i < c.positions; ++i) {
            row[static_cast<std::size_t>(i)] =
                ggml_fp32_to_fp16(i < c.visible ? -0.01f * static_cast<float>(c.positions - i) : -INFINITY);
        }
        ggml_backend_tensor_set(mask, row.data(), 0, ggml_nbytes(mask));
    }
    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    std::vector<float> result(static_cast<std::size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
    return result;
}

TEST(CpuDecodeAttentionHeads, SharedKeyHeadsGiveEachHeadsOwnBits) {
    const AttentionCase cases[] = {
        {"the talker's step: two heads a key head, F32 cache", GGML_TYPE_F32, 128, 16, 8, 140, true, 100},
        {"F16 cache, four heads a key head", GGML_TYPE_F16, 128, 16, 4, 90, true, 77},
        {"seven heads a key head, head by head", GGML_TYPE_F32, 64, 14, 2, 61, false, 61},
        {"heads too wide to group", GGML_TYPE_F32, 320, 4, 2, 33, false, 20},
        {"the widest grouped heads, F16", GGML_TYPE_F16, 256, 6, 3, 45, true, 45},
        {"slopes, a soft cap and sinks", GGML_TYPE_F32, 64, 8, 2, 50, true, 41, 8.0f, 30.0f, true},
        {"one position", GGML_TYPE_F32, 128, 16, 8, 1, true, 1},
    };
    for (const AttentionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> expected = attend(c, 1, true);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const std::vector<float> got = attend(c, threads, false);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), expected.size() * sizeof(float)));
        }
    }
}

}  // namespace
