/*
 * Checks a self-attention module that projects its input to queries, keys and values, applies
 * rotary positions and grouped attention, and projects back to the hidden size. One test computes
 * outputs and compares them with fixture values. Two others compute nothing: they build the graph
 * and walk it from the output with nodes_of, to read the rotation parameters and count packed
 * matrix products. The last tests cover refusals at construction and at build. Most cases start
 * from small_config, whose sizes fit the fixture weights.
 */
#include "engine/modules/attention/projected_grouped_self_attention_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/modules/attention/causal_masks.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("attention.json"); }

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// Hidden 16, four query heads and two key/value heads of width 4, NEOX rotation; layers whose
// index + 1 is even use base 500 and scale 0.5.
ProjectedGroupedSelfAttentionConfig small_config() {
    ProjectedGroupedSelfAttentionConfig config;
    config.hidden_size = 16;
    config.attention_heads = 4;
    config.kv_heads = 2;
    config.head_dim = 4;
    config.rope = true;
    config.rope_mode = 2;
    config.rope_theta = 10000.0f;
    config.rope_global_theta = 500.0f;
    config.rope_global_freq_scale = 0.5f;
    config.rope_global_period = 2;
    return config;
}

ProjectedGroupedSelfAttentionWeights fixture_weights(ModuleGraph& graph, bool bias) {
    const char* name = "self_attention";
    // The bias stays an empty tensor unless it is wanted, and the flag in the weights has to agree
    // with use_bias in the config. The callers pass the same value to both or leave both off.
    const auto linear = [&](const std::string& key) {
        LinearWeights w{fixture().input(graph, name, key + "_weight"), {}, bias};
        if (bias) {
            w.bias = fixture().input(graph, name, key + "_bias");
        }
        return w;
    };
    ProjectedGroupedSelfAttentionWeights weights{linear("q"), linear("k"), linear("v"), linear("o"), {}, {}};
    // The norms are filled in whatever the config says, so the same weights serve cases with and
    // without Q/K norm, and qk_norm makes the choice.
    weights.q_norm = {fixture().input(graph, name, "q_norm"), true, {}, false};
    weights.k_norm = {fixture().input(graph, name, "k_norm"), true, {}, false};
    return weights;
}

// The prefill mask as F16 values of a graph input.
TensorValue causal_mask(ModuleGraph& graph, std::int64_t steps) {
    std::vector<float> values;
    for (std::uint16_t bits : causal_prefill_mask_values(1, steps)) {
        // graph.input takes floats and stores them in the requested type, so the bits must be
        // decoded first. Passed as plain numbers, 0xFC00 would become 64512 and not minus
        // infinity. Zero and minus infinity both survive the way back to F16 unchanged.
        values.push_back(ggml_fp16_to_fp32(bits));
    }
    // The mask is built for a batch of one and has no batch dimension, so one steps by steps mask
    // serves the whole input.
    return graph.input(dims({steps, steps}), values, GGML_TYPE_F16);
}

TEST(ProjectedGroupedSelfAttentionModuleTest, MatchesReference) {
    struct Case {
        const char* expected;
        AttentionLowering lowering;
        bool mask;
        std::int64_t layer;
    };
    // Layers are chosen by the period of 2: 1 and 3 are global because 2 and 4 divide evenly,
    // while 0 and 2 are not. Within each pair the lowering and the layer differ but the reference
    // is the same, since the weights don't depend on the layer index.
    const Case cases[] = {
        {"qk_norm_causal", AttentionLowering::Explicit, false, 1},
        {"qk_norm_causal", AttentionLowering::Flash, true, 3},
        {"bias_prefix_rope", AttentionLowering::Explicit, false, 0},
        {"bias_prefix_rope", AttentionLowering::FlashViewPreserving, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " " + std::to_string(static_cast<int>(c.lowering)));
        // The reference name selects the whole setup. Q/K norm goes with causal attention, and
        // biases go with prefix rotation. Norm and prefix rotation can't be combined, because the
        // constructor refuses that pair.
        const bool qk_norm = std::string(c.expected) == "qk_norm_causal";
        ProjectedGroupedSelfAttentionConfig config = small_config();
        config.lowering = c.lowering;
        config.qk_norm = qk_norm ? 1 : 0;
        config.causality = qk_norm ? AttentionCausality::Causal : AttentionCausality::NonCausal;
        config.use_bias = !qk_norm;
        config.projected_prefix_rope = !qk_norm;
        ModuleGraph graph;
        std::optional<TensorValue> mask;
        // Only the causal flash case sets this, since a flash lowering can't apply causality
        // without a mask. The explicit causal case runs without one.
        if (c.mask) {
            mask = causal_mask(graph, 3);
        }
        const TensorValue out = ProjectedGroupedSelfAttentionModule(config).build(
            graph.context(), fixture().input(graph, "self_attention", "input"),
            fixture().input_i32(graph, "self_attention", "positions"), fixture_weights(graph, config.use_bias), c.layer,
            mask);
        expect_consistent(out, dims({2, 3, 16}), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected("self_attention", c.expected), 1e-4, 1e-5);
    }
}

// Every node of one op reachable from the output.
std::vector<const ggml_tensor*> nodes_of(const ggml_tensor* output, ggml_op op) {
    std::vector<const ggml_tensor*> found;
    std::set<const ggml_tensor*> seen;
    // An explicit stack replaces recursion, so a deep graph can't exhaust the call stack. The
    // order of the result follows the walk and is not the order of execution.
    std::vector<const ggml_tensor*> pending{output};
    while (!pending.empty()) {
        const ggml_tensor* t = pending.back();
        pending.pop_back();
        // Unused source slots of a node are null. A tensor reached by two paths is counted once,
        // which the exact node counts in the tests below rely on.
        if (t == nullptr || !seen.insert(t).second) {
            continue;
        }
        if (t->op == op) {
            found.push_back(t);
        }
        for (const ggml_tensor* src : t->src) {
            pending.push_back(src);
        }
    }
    return found;
}

float op_param_f32(const ggml_tensor* node, int index) {
    float value = 0.0f;
    // ggml keeps operator parameters as 32-bit integers, and float parameters are stored as their
    // bit pattern. Copying the bytes restores the float, where converting the integer would give a
    // different number. The index counts 4-byte slots, not bytes.
    std::memcpy(&value, reinterpret_cast<const std::int32_t*>(node->op_params) + index, sizeof value);
    return value;
}

// With a period of 6, the layers whose index + 1 is a multiple of 6 are global. A period of 0
// means no layer is, and it must not end in a division by zero.
TEST(ProjectedGroupedSelfAttentionModuleTest, GlobalLayersUseTheGlobalBaseAndScale) {
    for (std::int64_t period : {0, 6}) {
        ProjectedGroupedSelfAttentionConfig config = small_config();
        config.rope_global_period = period;
        // One module serves all the layers, since the layer index is an argument of build and not
        // part of the config.
        const ProjectedGroupedSelfAttentionModule module(config);
        for (std::int64_t layer = 0; layer < 18; ++layer) {
            SCOPED_TRACE(std::to_string(period) + " layer " + std::to_string(layer));
            // A new graph for each layer keeps the rotation nodes found below to those of a single
            // build.
            ModuleGraph graph;
            const TensorValue out = module.build(graph.context(), fixture().input(graph, "self_attention", "input"),
                                                 fixture().input_i32(graph, "self_attention", "positions"),
                                                 fixture_weights(graph, false), layer, std::nullopt);
            // The global layers are listed by hand, so the test does not repeat the formula it is
            // meant to check.
            const bool global = period == 6 && (layer == 5 || layer == 11 || layer == 17);
            const auto ropes = nodes_of(out.tensor, GGML_OP_ROPE);
            ASSERT_EQ(ropes.size(), 2u);  // queries and keys
            for (const ggml_tensor* rope : ropes) {
                EXPECT_EQ(op_param_f32(rope, 5), global ? 500.0f : 10000.0f);  // freq_base
                EXPECT_EQ(op_param_f32(rope, 6), global ? 0.5f : 1.0f);        // freq_scale
            }
        }
    }
}

// The packed product is expected only on CUDA, without biases, with float weights and a wide
// enough output. Each row after the first changes one of these conditions. Nothing is computed, so
// the tensors need no values.
TEST(ProjectedGroupedSelfAttentionModuleTest, PackedProjectionOnlyWhereTheCudaKernelIsSound) {
    struct Case {
        core::BackendType backend;
        std::int64_t head_dim;
        bool bias;
        ggml_type weight_type;
        std::size_t packed;
    };
    const auto cuda = core::BackendType::cuda;
    // The widths in the first row are the outputs of q, k, v and o: 16 heads times 64, 4 times 64
    // twice, and the hidden size. With a head width of 24, q is 384 wide and still packed, while k
    // and v shrink to 96 and are not, which leaves q and o.
    const Case cases[] = {
        {cuda, 64, false, GGML_TYPE_F16, 4},   // widths 1024, 256, 256, 1024
        {cuda, 24, false, GGML_TYPE_F16, 2},   // k and v are 96 wide: linear
        {cuda, 64, true, GGML_TYPE_F16, 0},    // biases
        {cuda, 64, false, GGML_TYPE_Q8_0, 0},  // quantised weights
        {core::BackendType::cpu, 64, false, GGML_TYPE_F16, 0},
        {core::BackendType::hip, 64, false, GGML_TYPE_F16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.head_dim) + (c.bias ? " bias " : " ") + std::to_string(c.weight_type));
        ProjectedGroupedSelfAttentionConfig config;
        config.hidden_size = 1024;
        config.attention_heads = 16;
        config.kv_heads = 4;
        config.head_dim = c.head_dim;
        config.use_bias = c.bias;
        // Packing has to be allowed in the config. It is on in every case, so a count of 0 comes
        // from the other conditions.
        config.allow_fast_packed_projection = true;
        config.auto_projection_precision = true;
        ModuleGraph graph(c.backend);
        auto& context = graph.context();
        const auto linear = [&](std::int64_t out, std::int64_t in) {
            // The bias tensor is always created, but the flag says whether it is used. The cases
            // without bias therefore also show that its mere presence does not prevent packing.
            return LinearWeights{core::make_tensor(context, c.weight_type, dims({out, in})),
                                 core::make_tensor(context, GGML_TYPE_F32, dims({out})), c.bias};
        };
        const std::int64_t q_width = 16 * c.head_dim;
        const std::int64_t kv_width = 4 * c.head_dim;
        // The output projection runs the other way, from the joined query heads back to the hidden
        // size, so its arguments are swapped compared with q.
        const ProjectedGroupedSelfAttentionWeights weights{linear(q_width, 1024), linear(kv_width, 1024),
                                                           linear(kv_width, 1024), linear(1024, q_width), {}, {}};
        const TensorValue out = ProjectedGroupedSelfAttentionModule(config).build(
            context, core::make_tensor(context, GGML_TYPE_F32, dims({1, 3, 1024})),
            core::make_tensor(context, GGML_TYPE_I32, dims({3})), weights, 0, std::nullopt);
        expect_consistent(out, dims({1, 3, 1024}), GGML_TYPE_F32);
        const auto packed = nodes_of(out.tensor, GGML_OP_MUL_MAT_PACK4);
        EXPECT_EQ(packed.size(), c.packed);
        // Float weights are projected in F32 precision, quantised ones as built.
        const std::int32_t precision = ggml_is_quantized(c.weight_type) ? GGML_PREC_DEFAULT : GGML_PREC_F32;
        for (const ggml_tensor* node : packed) {
            // A matrix product node keeps its precision in the first operator parameter.
            EXPECT_EQ(node->op_params[0], precision);
        }
    }
}

TEST(ProjectedGroupedSelfAttentionModuleTest, ConstructorRefusals) {
    struct Case {
        std::function<void(ProjectedGroupedSelfAttentionConfig&)> change;
        const char* message;
    };
    // Each change is applied to a config that is otherwise valid. Where two fields change, the
    // second is needed to reach the check: 8 heads over 3 leave a remainder, the epsilon is paired
    // with an active norm, and prefix rotation is refused only together with a norm. The scalar of
    // 16 differs from the head width of 4.
    const Case cases[] = {
        {[](auto& c) { c.kv_heads = 0; }, "ProjectedGroupedSelfAttentionConfig dimensions must be positive"},
        {[](auto& c) { c.head_dim = -4; }, "ProjectedGroupedSelfAttentionConfig dimensions must be positive"},
        {[](auto& c) { c.attention_heads = 8, c.kv_heads = 3; },
         "ProjectedGroupedSelfAttentionConfig attention_heads must be divisible by kv_heads"},
        {[](auto& c) { c.qk_norm = 1, c.qk_norm_eps = 0.0f; },
         "ProjectedGroupedSelfAttentionConfig qk_norm_eps must be positive"},
        {[](auto& c) { c.rope_theta = 0.0f; }, "ProjectedGroupedSelfAttentionConfig RoPE theta values must be positive"},
        {[](auto& c) { c.rope_global_theta = -1.0f; },
         "ProjectedGroupedSelfAttentionConfig RoPE theta values must be positive"},
        {[](auto& c) { c.qk_norm = 2, c.projected_prefix_rope = true; },
         "ProjectedGroupedSelfAttention projected-prefix RoPE is incompatible with Q/K norm"},
        {[](auto& c) { c.query_pre_attn_scalar = 16.0f; },
         "ProjectedGroupedSelfAttention requires query_pre_attn_scalar == head_dim"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so one change can't leak into the next.
        ProjectedGroupedSelfAttentionConfig config = small_config();
        c.change(config);
        expect_error([&] { ProjectedGroupedSelfAttentionModule{config}; }, c.message);
    }
    // Unset or equal to head_dim; without RoPE the theta values are not read.
    for (float scalar : {0.0f, -1.0f, 4.0f}) {
        ProjectedGroupedSelfAttentionConfig config = small_config();
        config.query_pre_attn_scalar = scalar;
        EXPECT_NO_THROW(ProjectedGroupedSelfAttentionModule{config});
    }
    ProjectedGroupedSelfAttentionConfig no_rope = small_config();
    no_rope.rope = false;
    no_rope.rope_theta = 0.0f;
    EXPECT_NO_THROW(ProjectedGroupedSelfAttentionModule{no_rope});
}

TEST(ProjectedGroupedSelfAttentionModuleTest, BuildRefusals) {
    ModuleGraph graph;
    const ProjectedGroupedSelfAttentionWeights weights = fixture_weights(graph, false);
    const TensorValue input = fixture().input(graph, "self_attention", "input");
    const TensorValue positions = fixture().input_i32(graph, "self_attention", "positions");
    ProjectedGroupedSelfAttentionConfig unknown_norm = small_config();
    unknown_norm.qk_norm = 2;
    // Construction and build are both inside the lambda, so the test holds whichever of them
    // raises the error. The value 2 is one the module has no norm for.
    expect_error(
        [&] {
            ProjectedGroupedSelfAttentionModule(unknown_norm)
                .build(graph.context(), input, positions, weights, 0, std::nullopt);
        },
        "Unsupported projected grouped self-attention QK norm");
    const ProjectedGroupedSelfAttentionModule module(small_config());
    // The input must have batch, steps and hidden size. Two dimensions are refused, not taken as a
    // batch of one.
    expect_error(
        [&] {
            module.build(graph.context(), graph.input(dims({3, 16}), std::vector<float>(48, 0.0f)), positions, weights,
                         0, std::nullopt);
        },
        "ProjectedGroupedSelfAttention input rank mismatch: expected between 3 and 3, got 2");
    // Positions are shared by the batch and need one entry per step. The fixture input has 3
    // steps, so 4 positions are refused and not cut to length.
    expect_error(
        [&] { module.build(graph.context(), input, graph.input_i32(dims({4}), {0, 1, 2, 3}), weights, 0, std::nullopt); },
        "ProjectedGroupedSelfAttention positions shape mismatch: expected [3], got [4]");
}

}  // namespace
}  // namespace engine::modules
