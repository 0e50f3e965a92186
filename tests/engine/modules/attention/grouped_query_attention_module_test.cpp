/*
 * Checks attention in which several query heads share one key/value head. Outputs of the explicit
 * and the two flash lowerings are compared with reference values from the fixture, with and
 * without a mask. The explicit lowering is also compared with plain attention over key/value heads
 * that were repeated by hand, which needs no reference values. The remaining tests build graphs
 * from zero inputs and expect a refusal for mismatched shapes, unsupported lowerings and a missing
 * mask.
 */
#include "engine/modules/attention/grouped_query_attention_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("attention.json"); }

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

// The default head width of 8 is that of the fixture tensors. Precision is fixed, so the tests
// vary only lowering, causality and width.
GroupedQueryAttentionModule gqa(AttentionLowering lowering,
                                AttentionCausality causality = AttentionCausality::NonCausal,
                                std::int64_t head_dim = 8) {
    return GroupedQueryAttentionModule({head_dim, lowering, GGML_PREC_DEFAULT, causality});
}

TEST(GroupedQueryAttentionModuleTest, RefusesNonPositiveHeadDim) {
    // The module is only constructed here and never built, so the check has to be in the
    // constructor.
    expect_error([] { gqa(AttentionLowering::Explicit, AttentionCausality::NonCausal, 0); },
                 "GroupedQueryAttentionConfig.head_dim must be positive");
}

// Eight query heads over two key/value heads: query head h reads key/value head h / 4.
TEST(GroupedQueryAttentionModuleTest, LoweringsShareKeyValueHeadsLikeTheReference) {
    struct Case {
        AttentionLowering lowering;
        AttentionCausality causality;
        bool mask;
        const char* expected;
    };
    using enum AttentionLowering;
    // Lowerings that share an expected name must agree with the same reference. The masked rows
    // pair the explicit lowering with NonCausal and the flash ones with Causal, and all three must
    // give the same result. Causal without a mask appears for the explicit lowering alone, because
    // the flash lowerings refuse it.
    const Case cases[] = {
        {Explicit, AttentionCausality::NonCausal, false, "non_causal"},
        {Flash, AttentionCausality::NonCausal, false, "non_causal"},
        {FlashViewPreserving, AttentionCausality::NonCausal, false, "non_causal"},
        {Explicit, AttentionCausality::Causal, false, "causal"},
        {Explicit, AttentionCausality::NonCausal, true, "masked"},
        {Flash, AttentionCausality::Causal, true, "masked"},
        {FlashViewPreserving, AttentionCausality::Causal, true, "masked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.lowering)) + " " + c.expected);
        ModuleGraph graph;
        std::optional<TensorValue> mask;
        if (c.mask) {
            mask = fixture().input(graph, "gqa", "mask", GGML_TYPE_F16);
        }
        const TensorValue out = gqa(c.lowering, c.causality)
                                    .build(graph.context(), fixture().input(graph, "gqa", "q"),
                                           fixture().input(graph, "gqa", "k"), fixture().input(graph, "gqa", "v"), mask);
        // Heads and steps change places: queries enter as batch 2, 8 heads, 4 steps, width 8, and
        // the result has the steps before the heads.
        expect_consistent(out, dims({2, 4, 8, 8}), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected("gqa", c.expected));
    }
}

// Heads [batch, heads, steps, width] row-major with each head repeated `group` times in a row.
std::vector<float> repeat_heads(const std::vector<float>& x, std::int64_t batch, std::int64_t heads,
                                std::int64_t head_size, std::int64_t group) {
    std::vector<float> out;
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t h = 0; h < heads; ++h) {
            // head_size is steps times width, here 6 times 8, or 48. Head 0 of batch entry 1
            // therefore starts at (1 * 2 + 0) * 48 = 96.
            const auto first = x.begin() + (b * heads + h) * head_size;
            // The copies of a head must be adjacent. Two heads repeated four times give 0 0 0 0 1
            // 1 1 1, which matches query head h reading head h / 4; alternating copies would pair
            // most queries with the wrong head.
            for (std::int64_t g = 0; g < group; ++g) {
                out.insert(out.end(), first, first + head_size);
            }
        }
    }
    return out;
}

// Sharing a head must be the same as giving each query head its own copy. The comparison is exact,
// not within a tolerance, so the two modules have to do the same arithmetic in both causality
// settings.
TEST(GroupedQueryAttentionModuleTest, ExplicitEqualsScaledDotProductAttentionOverRepeatedHeads) {
    for (AttentionCausality causality : {AttentionCausality::NonCausal, AttentionCausality::Causal}) {
        ModuleGraph graph;
        const auto& c = fixture().at("gqa");
        const TensorValue q = fixture().input(graph, "gqa", "q");
        const TensorValue grouped =
            gqa(AttentionLowering::Explicit, causality)
                .build(graph.context(), q, fixture().input(graph, "gqa", "k"), fixture().input(graph, "gqa", "v"),
                       std::nullopt);
        // Two batch entries with 2 heads each, repeated 4 times, give 2 by 8 heads of 6 steps and
        // width 8, or 768 values, the length repeat_heads returns.
        const TensorShape repeated_shape = dims({2, 8, 6, 8});
        const TensorValue k = graph.input(repeated_shape, repeat_heads(Fixture::floats(c.require("k")), 2, 2, 48, 4));
        const TensorValue v = graph.input(repeated_shape, repeat_heads(Fixture::floats(c.require("v")), 2, 2, 48, 4));
        const TensorValue plain = ScaledDotProductAttentionModule({8, AttentionLowering::Explicit, GGML_PREC_DEFAULT, causality})
                                      .build(graph.context(), q, k, v, std::nullopt, std::nullopt);
        // Both outputs are requested from one graph and share the query input.
        const auto values = graph.compute_all({grouped, plain});
        EXPECT_EQ(values[0], values[1]);
    }
}

TEST(GroupedQueryAttentionModuleTest, RefusesMismatchedOperands) {
    struct Case {
        AttentionLowering lowering;
        TensorShape q, k, v;
        const char* message;
    };
    using enum AttentionLowering;
    const char* width = "GroupedQueryAttention head dimension mismatch";
    // Apart from the fault under test, the operands fit together. Eight query heads over three
    // key/value heads leave a remainder of 2. The fourth width case has q, k and v agreeing on 4,
    // so it fails against the configured width of 8 and not against another operand. The two
    // unsupported lowerings get valid shapes, so only the lowering can be refused.
    const Case cases[] = {
        {Explicit, dims({8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 6, 8}),
         "q_heads rank mismatch: expected between 4 and 4, got 3"},
        {Explicit, dims({1, 8, 4, 8}), dims({2, 2, 6, 8}), dims({2, 2, 6, 8}), "GroupedQueryAttention batch size mismatch"},
        {Explicit, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 4, 6, 8}),
         "GroupedQueryAttention key/value head count mismatch"},
        {Explicit, dims({1, 8, 4, 8}), dims({1, 3, 6, 8}), dims({1, 3, 6, 8}),
         "GroupedQueryAttention query heads must be divisible by key/value heads"},
        {Explicit, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 5, 8}), "GroupedQueryAttention key/value step mismatch"},
        {Explicit, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 6, 4}), width},
        {Flash, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 6, 4}), width},
        {FlashViewPreserving, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 6, 4}), width},
        {Explicit, dims({1, 8, 4, 4}), dims({1, 2, 6, 4}), dims({1, 2, 6, 4}), width},
        {CudaFp16Head40, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 6, 8}),
         "Unsupported grouped-query attention lowering"},
        {ExplicitCpuPerHead, dims({1, 8, 4, 8}), dims({1, 2, 6, 8}), dims({1, 2, 6, 8}),
         "Unsupported grouped-query attention lowering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ModuleGraph graph;
        expect_error(
            [&] {
                // The default NonCausal setting matters for the flash cases: with Causal and no
                // mask they could be refused for the missing mask instead.
                gqa(c.lowering).build(graph.context(), zeros(graph, c.q), zeros(graph, c.k), zeros(graph, c.v),
                                      std::nullopt);
            },
            c.message);
    }
}

// The explicit lowering accepts Causal without a mask, as the tests above show. The flash
// lowerings can't, so a caller who switches lowering must also supply a mask.
TEST(GroupedQueryAttentionModuleTest, FlashNeedsAnExplicitCausalMask) {
    for (AttentionLowering lowering : {AttentionLowering::Flash, AttentionLowering::FlashViewPreserving}) {
        ModuleGraph graph;
        expect_error(
            [&] {
                gqa(lowering, AttentionCausality::Causal)
                    .build(graph.context(), zeros(graph, dims({1, 8, 4, 8})), zeros(graph, dims({1, 2, 6, 8})),
                           zeros(graph, dims({1, 2, 6, 8})), std::nullopt);
            },
            "GroupedQueryAttention flash lowering requires an explicit causal mask");
    }
}

}  // namespace
}  // namespace engine::modules
