/*
 * Runs scaled dot-product attention through its different lowerings and checks that they agree
 * with reference numbers, build the intended ggml nodes and refuse operands they can't handle.
 * Tests get q, k and v as [batch, heads, steps, width] from the fixture or from generated data,
 * choose a lowering and causality through sdpa(), and build into a ModuleGraph. Results have steps
 * before heads, [batch, steps, heads, width]. Most value checks compare with attention.json, and a
 * larger case uses a plain loop implementation instead. Some tests only inspect the built node or
 * the refusal, with nothing computed.
 */
#include "engine/modules/attention/scaled_dot_product_attention_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/modules/layout/transpose_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("attention.json"); }

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

ScaledDotProductAttentionModule sdpa(std::int64_t head_dim, AttentionLowering lowering,
                                     AttentionCausality causality = AttentionCausality::NonCausal) {
    // The config is filled by position, so the order of these four values matters. Precision stays
    // at the default in this whole file, and causality is off unless a test asks for it.
    return ScaledDotProductAttentionModule({head_dim, lowering, GGML_PREC_DEFAULT, causality});
}

// CudaFp16Head40 is left out because it insists on the CUDA backend, F16 operands and width 40. It
// has its own test near the end.
constexpr AttentionLowering kCpuLowerings[] = {AttentionLowering::Explicit, AttentionLowering::Flash,
                                               AttentionLowering::FlashViewPreserving,
                                               AttentionLowering::ExplicitCpuPerHead};

// The fixture's q, k, v (k and v in `kv_type`) and, when asked for, its mask in `mask_type`.
struct Operands {
    TensorValue q, k, v;
    // Empty unless a mask type was requested, and can be handed to build as it is.
    std::optional<TensorValue> mask;
};

Operands operands(ModuleGraph& graph, ggml_type kv_type = GGML_TYPE_F32, std::optional<ggml_type> mask_type = {}) {
    // q stays F32 even when k and v are F16, so the F16 test also covers operands of mixed type.
    Operands o{fixture().input(graph, "sdpa", "q"), fixture().input(graph, "sdpa", "k", kv_type),
               fixture().input(graph, "sdpa", "v", kv_type), std::nullopt};
    if (mask_type) {
        o.mask = fixture().input(graph, "sdpa", "mask", *mask_type);
    }
    return o;
}

TEST(ScaledDotProductAttentionModuleTest, RefusesNonPositiveHeadDim) {
    // Zero is the boundary of the check; -8 shows that the sign matters and not just the size.
    for (std::int64_t head_dim : {0, -8}) {
        expect_error([&] { sdpa(head_dim, AttentionLowering::Explicit); },
                     "ScaledDotProductAttentionConfig.head_dim must be positive");
    }
}

TEST(ScaledDotProductAttentionModuleTest, EveryCpuLoweringMatchesReference) {
    // Read from the fixture and not from q, because the result swaps heads and steps: q of [2, 3,
    // 5, 8] gives [2, 5, 3, 8].
    const TensorShape context_shape = fixture().expected_shape("sdpa", "non_causal");
    for (AttentionLowering lowering : kCpuLowerings) {
        SCOPED_TRACE(static_cast<int>(lowering));
        ModuleGraph graph;
        const Operands o = operands(graph);
        const TensorValue out = sdpa(8, lowering).build(graph.context(), o.q, o.k, o.v, std::nullopt, std::nullopt);
        expect_consistent(out, context_shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected("sdpa", "non_causal"));
    }
}

TEST(ScaledDotProductAttentionModuleTest, CausalWithoutMaskCountsFromTheFirstKey) {
    // The two flash lowerings are missing here since they refuse causal attention without a mask,
    // as LoweringRules checks. The explicit ones derive the restriction themselves: query i sees
    // keys 0 to i, even where there are more keys than queries.
    for (AttentionLowering lowering : {AttentionLowering::Explicit, AttentionLowering::ExplicitCpuPerHead}) {
        SCOPED_TRACE(static_cast<int>(lowering));
        ModuleGraph graph;
        const Operands o = operands(graph);
        const TensorValue out = sdpa(8, lowering, AttentionCausality::Causal)
                                    .build(graph.context(), o.q, o.k, o.v, std::nullopt, std::nullopt);
        expect_close(graph.compute(out), fixture().expected("sdpa", "causal"));
    }
}

TEST(ScaledDotProductAttentionModuleTest, MaskCarriesTheCausalStructure) {
    struct Case {
        AttentionLowering lowering;
        ggml_type mask_type;
    };
    // Flash takes F16 masks only; the explicit softmax takes both.
    const Case cases[] = {{AttentionLowering::Explicit, GGML_TYPE_F32},
                          {AttentionLowering::Explicit, GGML_TYPE_F16},
                          {AttentionLowering::Flash, GGML_TYPE_F16},
                          {AttentionLowering::FlashViewPreserving, GGML_TYPE_F16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lowering));
        ModuleGraph graph;
        // The mask is loaded in the type under test, while k and v remain F32. A failure therefore
        // points to the handling of the mask.
        const Operands o = operands(graph, GGML_TYPE_F32, c.mask_type);
        // With a mask, Causal adds nothing: the result is the masked reference.
        const TensorValue out = sdpa(8, c.lowering, AttentionCausality::Causal)
                                    .build(graph.context(), o.q, o.k, o.v, o.mask, std::nullopt);
        expect_close(graph.compute(out), fixture().expected("sdpa", "masked"));
    }
}

TEST(ScaledDotProductAttentionModuleTest, F16KeysAndValuesAgreeAcrossLowerings) {
    for (AttentionLowering lowering : kCpuLowerings) {
        SCOPED_TRACE(static_cast<int>(lowering));
        ModuleGraph graph;
        const Operands o = operands(graph, GGML_TYPE_F16);
        const TensorValue out = sdpa(8, lowering).build(graph.context(), o.q, o.k, o.v, std::nullopt, std::nullopt);
        // Storing k and v as F16 rounds each value by up to about one part in 2048, or 0.0005. The
        // reference was made for unrounded inputs, so the usual tolerance would be too tight, and
        // 2e-3 leaves room for that rounding.
        expect_close(graph.compute(out), fixture().expected("sdpa", "non_causal"), 0.0, 2e-3);
    }
}

// softmax(q k^T / sqrt(D)) v for one batch entry, written out; [heads, steps, D] row-major in,
// [steps, heads, D] out.
std::vector<float> naive_attention(const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, std::int64_t heads, std::int64_t queries,
                                   std::int64_t keys, std::int64_t width, bool causal) {
    // Needs at least one key. With none, the sums below would end in zero divided by zero.
    std::vector<float> out(static_cast<std::size_t>(heads * queries * width));
    for (std::int64_t h = 0; h < heads; ++h) {
        for (std::int64_t i = 0; i < queries; ++i) {
            std::vector<double> weights(static_cast<std::size_t>(keys), 0.0);
            // Starting at minus infinity lets the first score win whatever its sign; a start at
            // zero would be wrong for a row of negative scores.
            double largest = -std::numeric_limits<double>::infinity();
            // Query 0 sees one key and query 9 sees ten. With 12 keys and 10 queries, the last two
            // keys stay hidden from every causal query. The `min` matters in the opposite case,
            // where queries outnumber keys.
            const std::int64_t visible = causal ? std::min(keys, i + 1) : keys;
            for (std::int64_t j = 0; j < visible; ++j) {
                double dot = 0.0;
                for (std::int64_t d = 0; d < width; ++d) {
                    // Sums are kept in double so that the reference adds hardly any rounding of
                    // its own; the result becomes F32 only when it is stored. The casts are needed
                    // for q alone, as k is then widened by the multiplication.
                    dot += static_cast<double>(q[static_cast<std::size_t>((h * queries + i) * width + d)]) *
                           k[static_cast<std::size_t>((h * keys + j) * width + d)];
                }
                // The slot first holds the raw score and is overwritten with its exponential
                // below. That takes a second pass, because the largest score is known only after
                // this loop has ended.
                weights[static_cast<std::size_t>(j)] = dot / std::sqrt(static_cast<double>(width));
                largest = std::max(largest, weights[static_cast<std::size_t>(j)]);
            }
            double total = 0.0;
            for (std::int64_t j = 0; j < visible; ++j) {
                // Subtracting the largest score leaves the softmax unchanged, as the common factor
                // cancels in sum / total. It makes every exponent zero or less, so exp can't
                // overflow, and the best key contributes exactly 1, so `total` is at least 1.
                // Scores 1000 and 999 become 1 and about 0.368.
                weights[static_cast<std::size_t>(j)] = std::exp(weights[static_cast<std::size_t>(j)] - largest);
                total += weights[static_cast<std::size_t>(j)];
            }
            for (std::int64_t d = 0; d < width; ++d) {
                double sum = 0.0;
                for (std::int64_t j = 0; j < visible; ++j) {
                    sum += weights[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>((h * keys + j) * width + d)];
                }
                // Writes steps before heads, unlike the inputs. With 4 heads, 10 queries and width
                // 64, head 1 of query 2 is read from q at (1 * 10 + 2) * 64 = 768 and stored at (2
                // * 4 + 1) * 64 = 576.
                out[static_cast<std::size_t>((i * heads + h) * width + d)] = static_cast<float>(sum / total);
            }
        }
    }
    return out;
}

TEST(ScaledDotProductAttentionModuleTest, FourHeadsOfWidth64OverMoreKeysThanQueries) {
    // The fixed seed makes runs repeatable. Another standard library may turn it into other normal
    // values, which does no harm because the reference is computed from the same vectors and not
    // stored.
    std::mt19937 rng(64);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto random = [&](std::size_t n) {
        std::vector<float> values(n);
        for (float& x : values) {
            x = normal(rng);
        }
        return values;
    };
    // Drawn once, outside the loop, so the causal and the plain run see the same numbers and
    // differ in visibility alone. The single batch entry matches what naive_attention expects.
    const std::vector<float> q = random(4 * 10 * 64);
    const std::vector<float> k = random(4 * 12 * 64);
    const std::vector<float> v = random(4 * 12 * 64);
    // More keys than queries tells two readings of causality apart: counting from the first key
    // lets query 0 see key 0 only, while aligning the ends would let it see keys 0 to 2.
    for (AttentionCausality causality : {AttentionCausality::NonCausal, AttentionCausality::Causal}) {
        const bool causal = causality == AttentionCausality::Causal;
        SCOPED_TRACE(causal);
        ModuleGraph graph;
        const TensorValue out = sdpa(64, AttentionLowering::Explicit, causality)
                                    .build(graph.context(), graph.input(dims({1, 4, 10, 64}), q),
                                           graph.input(dims({1, 4, 12, 64}), k), graph.input(dims({1, 4, 12, 64}), v),
                                           std::nullopt, std::nullopt);
        expect_consistent(out, dims({1, 10, 4, 64}), GGML_TYPE_F32);
        expect_close(graph.compute(out), naive_attention(q, k, v, 4, 10, 12, 64, causal));
    }
}

TEST(ScaledDotProductAttentionModuleTest, ValueWidthMayDifferOnlyWhenExplicit) {
    ModuleGraph graph;
    const Operands o = operands(graph);
    // Values of width 6 beside queries and keys of width 8. Scores come from q and k alone, so the
    // explicit form can weight values of any width, and the result takes its last axis from v.
    const TensorValue narrow = fixture().input(graph, "sdpa", "v_narrow");
    const TensorValue out =
        sdpa(8, AttentionLowering::Explicit).build(graph.context(), o.q, o.k, narrow, std::nullopt, std::nullopt);
    expect_consistent(out, dims({2, 5, 3, 6}), GGML_TYPE_F32);
    for (AttentionLowering lowering : {AttentionLowering::Flash, AttentionLowering::FlashViewPreserving}) {
        expect_error([&] { sdpa(8, lowering).build(graph.context(), o.q, o.k, narrow, std::nullopt, std::nullopt); },
                     "ScaledDotProductAttention flash lowering requires equal Q/K/V widths");
    }
    // Computed after the refused builds in the same graph, which shows that they leave the earlier
    // result usable.
    expect_close(graph.compute(out), fixture().expected("sdpa", "narrow_value"));
}

TEST(ScaledDotProductAttentionModuleTest, OneElementScoreScaleReplacesTheScale) {
    ModuleGraph graph;
    const Operands o = operands(graph);
    const auto scale = static_cast<float>(fixture().number("sdpa", "score_scale"));
    // The scale is a tensor in the graph and not a number in the config, so its value is supplied
    // with the other inputs.
    const TensorValue one = graph.input(dims({1}), {scale});
    const TensorValue out = sdpa(8, AttentionLowering::Explicit).build(graph.context(), o.q, o.k, o.v, std::nullopt, one);

    const std::string message =
        "ScaledDotProductAttention tensor score scale requires explicit lowering and one element";
    // Two elements break the size half of the rule with the permitted lowering. The loop below
    // does the opposite: one element, with each of the other lowerings.
    const TensorValue two = zeros(graph, dims({2}));
    expect_error([&] { sdpa(8, AttentionLowering::Explicit).build(graph.context(), o.q, o.k, o.v, std::nullopt, two); },
                 message);
    // The F32 operands of width 8 would not suit CudaFp16Head40 either, yet the message about the
    // scale is expected. The check on the scale therefore has to come before that lowering's own
    // demands.
    for (AttentionLowering lowering : {AttentionLowering::Flash, AttentionLowering::FlashViewPreserving,
                                       AttentionLowering::ExplicitCpuPerHead, AttentionLowering::CudaFp16Head40}) {
        expect_error([&] { sdpa(8, lowering).build(graph.context(), o.q, o.k, o.v, std::nullopt, one); }, message);
    }
    expect_close(graph.compute(out), fixture().expected("sdpa", "scaled_by_tensor"));
}

TEST(ScaledDotProductAttentionModuleTest, UnknownCausalityIsNonCausal) {
    ModuleGraph graph;
    const Operands o = operands(graph);
    // 2 is neither of the two named values. The explicit path restricts keys for Causal alone, so
    // any other value gives the full result. CudaFp16Head40 is stricter and refuses this same
    // value, see LoweringRules.
    const TensorValue out = sdpa(8, AttentionLowering::Explicit, static_cast<AttentionCausality>(2))
                                .build(graph.context(), o.q, o.k, o.v, std::nullopt, std::nullopt);
    expect_close(graph.compute(out), fixture().expected("sdpa", "non_causal"));
}

TEST(ScaledDotProductAttentionModuleTest, ViewPreservingFlashReadsStridedViewsWithoutCopies) {
    ModuleGraph graph;
    // q arrives as [batch, steps, heads, width] and is viewed as [batch, heads, steps, width].
    const TensorValue q_rows = fixture().input(graph, "sdpa", "q");
    const TensorValue q_view = TransposeModule({{0, 2, 1, 3}, 4}).build(graph.context(), q_rows);
    const TensorValue k = zeros(graph, dims({2, 5, 7, 8}));
    const TensorValue v = zeros(graph, dims({2, 5, 7, 8}));
    const TensorValue preserved = sdpa(8, AttentionLowering::FlashViewPreserving)
                                      .build(graph.context(), q_view, k, v, std::nullopt, std::nullopt);
    EXPECT_EQ(preserved.tensor->op, GGML_OP_FLASH_ATTN_EXT);
    // Compares pointers: the attention node must take the transposed view itself as its query, not
    // a copy with equal contents.
    EXPECT_EQ(preserved.tensor->src[0], q_view.tensor);
    const TensorValue copied =
        sdpa(8, AttentionLowering::Flash).build(graph.context(), q_view, k, v, std::nullopt, std::nullopt);
    // Plain Flash makes strided operands dense first, so its query source is a copy node. It does
    // so only where needed, as the next check on k shows.
    EXPECT_EQ(copied.tensor->src[0]->op, GGML_OP_CONT);
    EXPECT_EQ(copied.tensor->src[1], k.tensor);  // already dense: no copy
    const auto values = graph.compute_all({preserved, copied});
    EXPECT_EQ(values[0], values[1]);
}

TEST(ScaledDotProductAttentionModuleTest, RefusesMismatchedOperands) {
    struct Case {
        TensorShape q, k, v;
        const char* message;
    };
    // One mismatch at a time: the rank of each operand, batch, heads, key and value steps, and
    // last the width of q and then of k against the configured 8. A differing width of v is no
    // error for the explicit lowering and so has no row.
    const Case cases[] = {
        {dims({2, 5, 8}), dims({1, 2, 7, 8}), dims({1, 2, 7, 8}), "q_heads rank mismatch: expected between 4 and 4, got 3"},
        {dims({1, 2, 5, 8}), dims({2, 7, 8}), dims({1, 2, 7, 8}), "k_heads rank mismatch: expected between 4 and 4, got 3"},
        {dims({1, 2, 5, 8}), dims({1, 2, 7, 8}), dims({7, 8}), "v_heads rank mismatch: expected between 4 and 4, got 2"},
        {dims({1, 2, 5, 8}), dims({2, 2, 7, 8}), dims({2, 2, 7, 8}), "ScaledDotProductAttention batch size mismatch"},
        {dims({1, 4, 5, 8}), dims({1, 2, 7, 8}), dims({1, 2, 7, 8}), "ScaledDotProductAttention head count mismatch"},
        {dims({1, 2, 5, 8}), dims({1, 2, 7, 8}), dims({1, 2, 6, 8}), "ScaledDotProductAttention key/value step mismatch"},
        {dims({1, 2, 5, 4}), dims({1, 2, 7, 8}), dims({1, 2, 7, 8}), "ScaledDotProductAttention head dimension mismatch"},
        {dims({1, 2, 5, 8}), dims({1, 2, 7, 4}), dims({1, 2, 7, 8}), "ScaledDotProductAttention head dimension mismatch"},
    };
    for (const Case& c : cases) {
        // A new graph for each case keeps the operands of one refusal out of the next.
        ModuleGraph graph;
        expect_error(
            [&] {
                sdpa(8, AttentionLowering::Explicit)
                    .build(graph.context(), zeros(graph, c.q), zeros(graph, c.k), zeros(graph, c.v), std::nullopt,
                           std::nullopt);
            },
            c.message);
    }
}

TEST(ScaledDotProductAttentionModuleTest, LoweringRules) {
    struct Case {
        AttentionLowering lowering;
        AttentionCausality causality;
        core::BackendType backend;
        ggml_type type;
        std::int64_t width;
        bool mask;
        const char* message;
    };
    using enum AttentionLowering;
    const auto causal = AttentionCausality::Causal;
    const auto plain = AttentionCausality::NonCausal;
    const auto cpu = core::BackendType::cpu;
    const auto cuda = core::BackendType::cuda;
    const char* fp16 = "CUDA FP16 head-40 attention requires FP16 Q/K/V and no mask";
    // The four rows that expect `fp16` each spoil one condition: element type, width, backend,
    // then the absence of a mask. Causality has a message of its own, and there even an unknown
    // value is refused, since that kernel accepts NonCausal and nothing else. The last row casts a
    // number that names no lowering.
    const Case cases[] = {
        {Flash, causal, cpu, GGML_TYPE_F32, 8, false,
         "ScaledDotProductAttention flash lowering requires an explicit causal mask"},
        {FlashViewPreserving, causal, cpu, GGML_TYPE_F32, 8, false,
         "ScaledDotProductAttention view-preserving flash lowering requires an explicit causal mask"},
        {ExplicitCpuPerHead, plain, cuda, GGML_TYPE_F32, 8, false,
         "ScaledDotProductAttention ExplicitCpuPerHead requires CPU backend"},
        {ExplicitCpuPerHead, plain, core::BackendType::metal, GGML_TYPE_F32, 8, false,
         "ScaledDotProductAttention ExplicitCpuPerHead requires CPU backend"},
        {ExplicitCpuPerHead, plain, cpu, GGML_TYPE_F32, 8, true,
         "ScaledDotProductAttention ExplicitCpuPerHead does not support attention masks"},
        {CudaFp16Head40, plain, cuda, GGML_TYPE_F32, 40, false, fp16},
        {CudaFp16Head40, plain, cuda, GGML_TYPE_F16, 64, false, fp16},
        {CudaFp16Head40, plain, cpu, GGML_TYPE_F16, 40, false, fp16},
        {CudaFp16Head40, plain, cuda, GGML_TYPE_F16, 40, true, fp16},
        {CudaFp16Head40, causal, cuda, GGML_TYPE_F16, 40, false,
         "CUDA FP16 head-40 attention does not support causal attention"},
        {CudaFp16Head40, static_cast<AttentionCausality>(2), cuda, GGML_TYPE_F16, 40, false,
         "CUDA FP16 head-40 attention does not support causal attention"},
        {static_cast<AttentionLowering>(5), plain, cpu, GGML_TYPE_F32, 8, false,
         "Unsupported scaled dot-product attention lowering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ModuleGraph graph(c.backend);
        const TensorShape shape = dims({1, 2, 3, c.width});
        std::optional<TensorValue> mask;
        if (c.mask) {
            // One row per query and one column per key, both 3 here. F16 is the type that flash
            // lowerings take too.
            mask = zeros(graph, dims({3, 3}), GGML_TYPE_F16);
        }
        // Counted after the mask exists, so that the mask isn't taken for something the refused
        // build added.
        const int before = graph.tensor_count();
        expect_error(
            [&] {
                sdpa(c.width, c.lowering, c.causality)
                    .build(graph.context(), zeros(graph, shape, c.type), zeros(graph, shape, c.type),
                           zeros(graph, shape, c.type), mask, std::nullopt);
            },
            c.message);
        // The operands are created inside the lambda and account for the three. A higher count
        // would mean that the module had added nodes before it noticed the problem, leaving
        // remains in the caller's graph.
        EXPECT_EQ(graph.tensor_count(), before + 3);  // the three operands, no node
    }
}

TEST(ScaledDotProductAttentionModuleTest, CudaHead40BuildsTheF16Kernel) {
    ModuleGraph graph(core::BackendType::cuda);
    const TensorValue q = zeros(graph, dims({2, 3, 5, 40}), GGML_TYPE_F16);
    // Serves as both keys and values, which is allowed because their steps and width agree. Its 7
    // steps differ from the 5 of q, so the result shape shows that steps come from the queries.
    const TensorValue kv = zeros(graph, dims({2, 3, 7, 40}), GGML_TYPE_F16);
    const TensorValue out =
        sdpa(40, AttentionLowering::CudaFp16Head40).build(graph.context(), q, kv, kv, std::nullopt, std::nullopt);
    // The result stays F16, where the other lowerings return F32. A caller that goes on in F32 has
    // to convert it.
    expect_consistent(out, dims({2, 5, 3, 40}), GGML_TYPE_F16);
    EXPECT_EQ(out.tensor->op, GGML_OP_FLASH_ATTN_F16_HEAD40);
    EXPECT_EQ(out.tensor->type, GGML_TYPE_F16);
    float scale = 0.0f;
    // ggml keeps operator parameters as an array of 32-bit integers. Copying the bytes is the
    // valid way to read a float from it, and the scale is expected in the first slot: 1 /
    // sqrt(40), about 0.158.
    std::memcpy(&scale, out.tensor->op_params, sizeof scale);
    EXPECT_FLOAT_EQ(scale, 1.0f / std::sqrt(40.0f));
    // The kernel has no other width, for values as for queries.
    const TensorValue narrow = zeros(graph, dims({2, 3, 7, 32}), GGML_TYPE_F16);
    expect_error(
        [&] {
            sdpa(40, AttentionLowering::CudaFp16Head40).build(graph.context(), q, kv, narrow, std::nullopt, std::nullopt);
        },
        "CUDA FP16 head-40 attention requires FP16 Q/K/V and no mask");
}

TEST(ScaledDotProductAttentionModuleTest, NullContextIsRefusedFirst) {
    core::ModuleBuildContext context;
    // The operands are empty as well. Expecting the message about the context means it must be
    // checked before any operand is looked at.
    expect_error([&] { sdpa(8, AttentionLowering::Explicit).build(context, {}, {}, {}, std::nullopt, std::nullopt); },
                 "ModuleBuildContext.ggml is null");
}

}  // namespace
}  // namespace engine::modules
