#include "ggml-cpu-ext-relative-attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu-ext-attention.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

// The relative-position attention node against the materialised graph it replaces: both score
// matrices whole, the positional one shifted by padding one zero column in front and re-cutting
// each head's rows after dropping the first L values, their sum, the library's softmax with the
// mask, then the context. The node's chains are those nodes' chains, so the bits must match at
// every length, head count, mask form and thread count.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_bit_difference;
using tensor_ext_test::make_context;
constexpr auto fill = tensor_ext_test::fill_normal;
constexpr float kMaskedKey = -10000.0f;

enum class MaskForm { none, key_row, full };

// ((q + u) k^T + shift((q + v) p^T)) * scale + mask, softmax, times v, with every score matrix held.
ggml_tensor* materialised(ggml_context* ctx, ggml_tensor* q, ggml_tensor* u, ggml_tensor* bv, ggml_tensor* keys_t,
                          ggml_tensor* positions_t, ggml_tensor* v, ggml_tensor* full_mask, float scale) {
    const int64_t length = q->ne[1];
    ggml_tensor* ac = ggml_cpu_attention_scores(ctx, ggml_add(ctx, q, u), keys_t);        // {L, L, H}
    ggml_tensor* bd = ggml_cpu_attention_scores(ctx, ggml_add(ctx, q, bv), positions_t);  // {2L - 1, L, H}
    ggml_tensor* padded = ggml_pad_ext(ctx, bd, 1, 0, 0, 0, 0, 0, 0, 0);                   // {2L, L, H}
    ggml_tensor* shifted = ggml_cont(ctx, ggml_view_3d(ctx, padded, length, length, bd->ne[2],
                                                       static_cast<size_t>(2 * length - 1) * sizeof(float),
                                                       padded->nb[2], static_cast<size_t>(length) * sizeof(float)));
    ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, shifted), full_mask, scale, 0.0f);
    return ggml_cpu_attention_values(ctx, p, v);
}

TEST(CpuRelativeAttention, GivesTheBitsOfTheMaterialisedScores) {
    struct Case {
        std::string name;
        int64_t heads, head_dim, length, valid;
        MaskForm mask;
        int threads;
    };
    const std::vector<Case> cases = {
        {"one frame", 1, 4, 1, 1, MaskForm::none, 1},
        {"one frame of eight heads, key row", 8, 8, 1, 1, MaskForm::key_row, 3},
        {"odd length, no mask", 1, 5, 37, 37, MaskForm::none, 1},
        {"odd length, padded keys masked by a key row", 8, 16, 37, 30, MaskForm::key_row, 3},
        {"padded keys masked by the whole matrix", 8, 16, 53, 41, MaskForm::full, 8},
        {"several blocks and a short last one, one head", 1, 64, 101, 90, MaskForm::key_row, 8},
        {"the encoder's width, blocks over threads", 8, 64, 130, 127, MaskForm::key_row, 3},
        {"the encoder's width, one thread", 8, 64, 130, 64, MaskForm::full, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{256} << 20);
        std::mt19937 rng(7);
        const int64_t width = c.heads * c.head_dim;
        const int64_t positions = 2 * c.length - 1;
        ggml_tensor* q = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, c.length);
        ggml_tensor* v = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, width, c.length);
        ggml_tensor* u = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, width);
        ggml_tensor* bv = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, width);
        ggml_tensor* keys_t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.length, c.head_dim, c.heads);
        ggml_tensor* positions_t = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, positions, c.head_dim, c.heads);
        for (ggml_tensor* t : {q, v, u, bv, keys_t, positions_t}) fill(t, rng);
        ggml_tensor* full = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.length, c.length);
        ggml_tensor* key_row = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.length, 1);
        for (int64_t k = 0; k < c.length; ++k) {
            const float m = k < c.valid ? 0.0f : kMaskedKey;
            static_cast<float*>(key_row->data)[k] = m;
            for (int64_t i = 0; i < c.length; ++i) static_cast<float*>(full->data)[i * c.length + k] = m;
        }
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
        ggml_tensor* node_mask = c.mask == MaskForm::full ? full : c.mask == MaskForm::key_row ? key_row : nullptr;

        const uint64_t runs = ggml_cpu_relative_attention_run();
        ggml_tensor* node = ggml_cpu_relative_attention(ctx.get(), q, u, bv, keys_t, positions_t, v, node_mask, scale);
        ggml_tensor* expected = materialised(ctx.get(), q, u, bv, keys_t, positions_t, v,
                                             c.mask == MaskForm::none ? nullptr : full, scale);
        compute(ctx.get(), node, c.threads);
        compute(ctx.get(), expected, c.threads);
        EXPECT_EQ(ggml_cpu_relative_attention_run(), runs + 1);
        EXPECT_EQ(first_bit_difference(node, static_cast<const float*>(expected->data), ggml_nelements(expected)), "");
    }
}

}  // namespace
