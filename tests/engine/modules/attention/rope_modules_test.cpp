/*
 * Builds small ggml graphs with the rotary position modules and checks the computed values, result
 * shapes and types, and refusal messages. A typical test puts its inputs into a ModuleGraph, lets
 * a module add nodes through graph.context(), and then runs compute or compute_all on the results.
 * Expected numbers come from attention.json, from a second build that must give the same answer,
 * or from a rotation written out by hand. Shapes list the outermost axis first: RoPEModule takes
 * [batch, steps, heads, width], while the split variants work with heads before steps.
 */
#include "engine/modules/attention/rope_modules.h"

#include <gtest/gtest.h>

#include "engine/modules/layout/transpose_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("attention.json"); }

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// The data is passed as floats whatever `type` is, one per element, so [1, 3, 2, 8] takes 48
// zeros. This suits tests that look at shapes and types and not at numbers.
TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

TensorValue positions(ModuleGraph& graph, std::vector<std::int32_t> values) {
    // The length has to be read before the move. Inside the call below, the order in which
    // arguments are evaluated is unspecified, and a moved-from vector may already report zero
    // elements.
    const auto count = static_cast<std::int64_t>(values.size());
    return graph.input_i32(dims({count}), std::move(values));
}

// The configuration a fixture case was made with.
RoPEConfig case_config(const std::string& name) {
    RoPEConfig config;
    // Three fields come from the fixture and the others keep their defaults. A test that needs
    // rounding therefore sets `rounded` itself after this call.
    config.dimensions = fixture().integer(name, "dimensions");
    config.mode = static_cast<std::int32_t>(fixture().integer(name, "mode"));
    config.freq_base = static_cast<float>(fixture().number(name, "freq_base"));
    return config;
}

std::vector<float> iota_values(std::size_t n) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Repeats every 13 elements and runs from -1.0 to 2.0 in steps of 0.25, all exact in F32.
        // Since 13 shares no factor with 8 or 4, neighbouring rows of those widths differ, and a
        // mixed-up row or stride changes the result.
        values[i] = 0.25f * static_cast<float>(i % 13) - 1.0f;
    }
    return values;
}

TEST(RoPEModuleTest, RefusesNonPositiveDimensions) {
    // A default config has no usable dimension count, so every caller must set one. The refusal
    // comes from the constructor, before there is any graph.
    expect_error([] { RoPEModule({}); }, "RoPEConfig.dimensions must be positive");
}

TEST(RoPEModuleTest, ModesAndPartialDimensionsMatchReference) {
    for (const char* name : {"rope_mode0", "rope_mode0_partial", "rope_mode2", "rope_mode2_partial",
                             "rope_mode2_freq_factors"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue input = fixture().input(graph, name, "input");
        const TensorValue pos = fixture().input_i32(graph, name, "positions");
        // Declared outside the `if` because build receives a pointer to the contained value, which
        // must still be alive at the call. Cases without the key pass nullptr and use the plain
        // frequencies.
        std::optional<TensorValue> factors;
        if (fixture().at(name).find("freq_factors") != nullptr) {
            factors = fixture().input(graph, name, "freq_factors");
        }
        const TensorValue out =
            RoPEModule(case_config(name)).build(graph.context(), input, pos, factors ? &*factors : nullptr);
        // Rotation mixes channels within a row and so keeps the input's shape. That holds for the
        // partial cases too, whose dimensions cover less than the whole width.
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name), 2e-5, 2e-5);
    }
}

TEST(RoPEModuleTest, BatchedRowsRotateWithTheirOwnPositions) {
    ModuleGraph graph;
    const char* name = "rope_batched";
    const TensorValue input = fixture().input(graph, name, "input");
    // Unlike build, build_batched takes a row of positions for each batch entry, as a rank-2
    // [batch, steps] tensor. RefusesBadArguments covers the rank-1 form.
    const TensorValue out = RoPEModule(case_config(name))
                                .build_batched(graph.context(), input, fixture().input_i32(graph, name, "positions"),
                                               nullptr);
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    expect_close(graph.compute(out), fixture().expected(name), 2e-5, 2e-5);
}

TEST(RoPEModuleTest, RoundedNeoxRoundsEveryProductToBf16) {
    ModuleGraph graph;
    const char* name = "rope_rounded_bf16";
    RoPEConfig config = case_config(name);
    // `round_type` is left at its default for this first build, which makes the fixture comparison
    // below a check of that default as well.
    config.rounded = true;
    const TensorValue input = fixture().input(graph, name, "input");
    const TensorValue pos = fixture().input_i32(graph, name, "positions");
    const TensorValue out = RoPEModule(config).build(graph.context(), input, pos, nullptr);
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    // Rounded with F32 products is the plain rotation up to the float rounding of the products.
    config.round_type = GGML_TYPE_F32;
    // The same config object is changed between builds. This works because each temporary module
    // has finished adding its nodes before the next field is set.
    const TensorValue unrounded = RoPEModule(config).build(graph.context(), input, pos, nullptr);
    config.rounded = false;
    const TensorValue plain = RoPEModule(config).build(graph.context(), input, pos, nullptr);
    const auto values = graph.compute_all({out, unrounded, plain});
    // Compared bit for bit: products rounded to BF16 are coarse, so a product left unrounded would
    // show up here, while a tolerance could hide it. The F32 variant below gets a small tolerance
    // because its products are formed in another way than in the plain rotation.
    EXPECT_EQ(values[0], fixture().expected(name));
    expect_close(values[1], values[2], 1e-6, 1e-6);
}

// ggml rotates along its axis 2, which is the steps axis only in the rank-4 form: inputs
// without a heads axis must rotate exactly as their rank-4 form does.
TEST(RoPEModuleTest, InputsWithoutHeadsAxisRotateLikeTheirRank4Form) {
    struct Case {
        TensorShape shape, rank4;
        bool rounded;
    };
    // Shape [2, 3, 8] is [8, 3, 2] in ggml's order, which puts the batch of 2 on axis 2. Its
    // rank-4 form [2, 3, 1, 8] is [8, 1, 3, 2], with the 3 steps on axis 2 where the three
    // positions belong. A rank-2 input also gains a batch axis of 1. Both forms run with and
    // without rounding, since the two take different paths.
    const Case cases[] = {
        {dims({2, 3, 8}), dims({2, 3, 1, 8}), false},
        {dims({3, 8}), dims({1, 3, 1, 8}), false},
        {dims({2, 3, 8}), dims({2, 3, 1, 8}), true},
        {dims({3, 8}), dims({1, 3, 1, 8}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.to_string() + (c.rounded ? " rounded" : ""));
        ModuleGraph graph;
        RoPEConfig config;
        // Full width and mode 2 are the combination that the rounded cases demand; the unrounded
        // ones use it too, so that one config serves all four.
        config.dimensions = 8;
        config.mode = 2;
        config.rounded = c.rounded;
        const RoPEModule rope(config);
        const std::vector<float> values = iota_values(static_cast<std::size_t>(c.shape.num_elements()));
        // The positions are out of order and have gaps, so counting steps from zero would give
        // another result. The row at position 0 has angle zero and stays as it is, while rows 0
        // and 2 turn.
        const TensorValue pos = positions(graph, {4, 0, 9});
        const TensorValue out = rope.build(graph.context(), graph.input(c.shape, values), pos, nullptr);
        const TensorValue reference = rope.build(graph.context(), graph.input(c.rank4, values), pos, nullptr);
        expect_consistent(out, c.shape, GGML_TYPE_F32);
        const auto results = graph.compute_all({out, reference});
        // Exact equality holds because both builds do the same arithmetic on the same numbers. The
        // inequality that follows rules out the case where both merely hand their input back.
        EXPECT_EQ(results[0], results[1]);
        EXPECT_NE(results[0], values);
    }
}

TEST(RoPEModuleTest, TransposedRank3InputIsRotatedByValue) {
    ModuleGraph graph;
    RoPEConfig config;
    config.dimensions = 4;
    const RoPEModule rope(config);
    // Entry [b][s][c] of the view is source[b][c][s]. Its first row is therefore elements 0, 3, 6
    // and 9, or -1.0, -0.25, 0.5 and 1.25. Code that ignored the strides would read elements 0 to
    // 3 instead: -1.0, -0.75, -0.5 and -0.25.
    const std::vector<float> values = iota_values(2 * 4 * 3);
    // [2, 4, 3] viewed as [2, 3, 4]; the dense copy holds the same logical values.
    const TensorValue source = graph.input(dims({2, 4, 3}), values);
    const TensorValue view = TransposeModule({{0, 2, 1}, 3}).build(graph.context(), source);
    const TensorValue pos = positions(graph, {1, 2, 3});
    const TensorValue out = rope.build(graph.context(), view, pos, nullptr);
    // ggml can reshape only contiguous tensors, so the view has to be copied into dense memory
    // before the heads axis is inserted.
    const TensorValue dense = core::wrap_tensor(ggml_cont(graph.context().ggml, view.tensor), view.shape, GGML_TYPE_F32);
    const TensorValue reference = rope.build(graph.context(), core::reshape_tensor(graph.context(), dense, dims({2, 3, 1, 4})),
                                             pos, nullptr);
    const auto results = graph.compute_all({out, reference});
    EXPECT_EQ(results[0], results[1]);
}

TEST(RoPEModuleTest, RefusesBadArguments) {
    ModuleGraph graph;
    // Three steps, two heads and width 8. The cases below start from this valid input and spoil
    // one argument at a time, so that the message can be traced to that argument.
    const TensorValue input = zeros(graph, dims({1, 3, 2, 8}));
    const TensorValue pos = positions(graph, {0, 1, 2});
    const auto make = [](std::int64_t dimensions, std::int32_t mode, bool rounded) {
        RoPEConfig config;
        config.dimensions = dimensions;
        config.mode = mode;
        config.rounded = rounded;
        return RoPEModule(config);
    };
    // Has the right shape and the wrong type. It is given no data, which is fine because the build
    // is refused before anything is computed.
    const TensorValue i64 = core::make_tensor(graph.context(), GGML_TYPE_I64, dims({3}));
    const TensorValue f32 = zeros(graph, dims({3}));
    // Width 8 has 8 / 2 = 4 channel pairs and needs one factor for each, so three factors are one
    // short.
    const TensorValue factors = zeros(graph, dims({3}));
    struct Case {
        std::function<void()> build;
        const char* message;
    };
    // The two rounded cases each break one half of the rule: mode 0 at full width, then mode 2
    // with 4 of 8 dimensions. The last batched case has the right number of positions but lacks
    // the batch axis.
    const Case cases[] = {
        {[&] { make(8, 0, false).build(graph.context(), zeros(graph, dims({8})), pos, nullptr); },
         "input rank mismatch: expected between 2 and 4, got 1"},
        {[&] { make(8, 0, false).build(graph.context(), input, positions(graph, {0, 1, 2, 3}), nullptr); },
         "positions shape mismatch: expected [3], got [4]"},
        {[&] { make(8, 0, false).build(graph.context(), input, i64, nullptr); }, "RoPE positions must be GGML_TYPE_I32"},
        {[&] { make(8, 0, false).build(graph.context(), input, f32, nullptr); }, "RoPE positions must be GGML_TYPE_I32"},
        {[&] { make(10, 0, false).build(graph.context(), input, pos, nullptr); },
         "RoPE dimensions exceed input last dimension"},
        {[&] { make(8, 2, false).build(graph.context(), input, pos, &factors); },
         "RoPE frequency factors shape mismatch: expected [4], got [3]"},
        {[&] { make(8, 0, true).build(graph.context(), input, pos, nullptr); },
         "Rounded RoPE requires full-dimension NEOX rotation"},
        {[&] { make(4, 2, true).build(graph.context(), input, pos, nullptr); },
         "Rounded RoPE requires full-dimension NEOX rotation"},
        {[&] { make(8, 2, false).build_batched(graph.context(), zeros(graph, dims({3, 2, 8})), pos, nullptr); },
         "batched RoPE input rank mismatch: expected between 4 and 4, got 3"},
        {[&] { make(8, 2, false).build_batched(graph.context(), input, pos, nullptr); },
         "batched RoPE positions rank mismatch: expected [1, 3], got [3]"},
    };
    for (const Case& c : cases) {
        expect_error(c.build, c.message);
    }
    // The tensors passed here are valid and belong to `graph`, which leaves the empty context as
    // the sole reason to refuse.
    core::ModuleBuildContext no_context;
    expect_error([&] { make(8, 0, false).build(no_context, input, pos, nullptr); }, "ModuleBuildContext.ggml is null");
}

TEST(SplitRoPEModuleTest, ConstructorRefusals) {
    expect_error([] { SplitRoPEModule({0}); }, "SplitRoPEConfig.dimensions must be positive");
    // 63 passes the check for a positive count and so reaches the one for evenness, which exists
    // because channels turn in pairs. In the same way -4 below is even and fails by its sign
    // alone.
    expect_error([] { SplitRoPEModule({63}); }, "SplitRoPEConfig.dimensions must be even");
    expect_error([] { SplitRoPEAttentionModule({0, 4}); }, "SplitRoPEAttentionConfig.heads must be positive");
    expect_error([] { SplitRoPEAttentionModule({2, -4}); }, "SplitRoPEAttentionConfig.head_dim must be positive");
    expect_error([] { SplitRoPEAttentionModule({2, 5}); }, "SplitRoPEAttentionConfig.head_dim must be even");
}

TEST(SplitRoPEModuleTest, TablesOfOneBatchBroadcastAndFullTablesMatch) {
    ModuleGraph graph;
    const char* name = "split_rope";
    const TensorValue input = fixture().input(graph, name, "input");
    const TensorValue cos = fixture().input(graph, name, "cos");
    const TensorValue sin = fixture().input(graph, name, "sin");
    // Eight dimensions make four pairs, so the cos and sin tables have a last axis of 4, half that
    // of the input.
    const SplitRoPEModule rope({8});
    const TensorValue broadcast = rope.build(graph.context(), input, cos, sin);
    expect_consistent(broadcast, dims({2, 2, 3, 8}), GGML_TYPE_F32);
    // The same tables written out for both batch entries.
    const auto twice = [&](const char* key) {
        std::vector<float> values = fixture().expected(name, key);
        values.insert(values.end(), values.begin(), values.end());
        return graph.input(dims({2, 2, 3, 4}), values);
    };
    const TensorValue full = rope.build(graph.context(), input, twice("cos"), twice("sin"));
    const auto results = graph.compute_all({broadcast, full});
    expect_close(results[0], fixture().expected(name));
    // Repeating the tables must not change a single bit, because both batch entries then multiply
    // by the same factors as under broadcasting.
    EXPECT_EQ(results[0], results[1]);
}

TEST(SplitRoPEModuleTest, RefusesTablesOfAnotherShape) {
    ModuleGraph graph;
    const SplitRoPEModule rope({8});
    const TensorValue input = zeros(graph, dims({1, 2, 3, 8}));
    const TensorValue table = zeros(graph, dims({1, 2, 3, 4}));
    struct Case {
        TensorShape cos, sin;
        const char* message;
    };
    // The input has batch 1, heads 2, steps 3 and width 8, so the tables must be [1, 2, 3, 4]. A
    // batch of 2 is refused here although the test above accepts it, since there the input has two
    // entries as well.
    const Case cases[] = {
        {dims({2, 2, 3, 4}), dims({1, 2, 3, 4}), "SplitRoPE cos shape mismatch"},
        {dims({1, 2, 3, 4}), dims({1, 2, 3, 8}), "SplitRoPE sin shape mismatch"},
        {dims({1, 3, 3, 4}), dims({1, 2, 3, 4}), "SplitRoPE cos shape mismatch"},
        {dims({2, 3, 4}), dims({1, 2, 3, 4}), "cos rank mismatch: expected between 4 and 4, got 3"},
    };
    for (const Case& c : cases) {
        expect_error([&] { rope.build(graph.context(), input, zeros(graph, c.cos), zeros(graph, c.sin)); }, c.message);
    }
    expect_error([&] { rope.build(graph.context(), zeros(graph, dims({1, 2, 3, 6})), table, table); },
                 "input last dimension mismatch: expected 8, got 6");
}

TEST(SplitRoPEAttentionModuleTest, SplitsProjectedRowsIntoHeadsBeforeSteps) {
    ModuleGraph graph;
    const std::vector<float> values = iota_values(3 * 8);
    // One angle for each of 2 heads, 3 steps and 2 channel pairs, from 0 to 3.3. Every head and
    // step has its own angles, so a swap of the two axes can't go unnoticed.
    std::vector<float> angles(2 * 3 * 2);
    for (std::size_t i = 0; i < angles.size(); ++i) {
        angles[i] = 0.3f * static_cast<float>(i);
    }
    std::vector<float> cos_values, sin_values;
    for (float a : angles) {
        cos_values.push_back(std::cos(a));
        sin_values.push_back(std::sin(a));
    }
    const TensorValue cos = graph.input(dims({1, 2, 3, 2}), cos_values);
    const TensorValue sin = graph.input(dims({1, 2, 3, 2}), sin_values);
    const TensorValue out =
        SplitRoPEAttentionModule({2, 4}).build(graph.context(), graph.input(dims({1, 3, 8}), values), cos, sin);
    expect_consistent(out, dims({1, 2, 3, 4}), GGML_TYPE_F32);
    // Head h of step s is input channels [4h, 4h + 4) of row s.
    std::vector<float> expected;
    for (std::size_t h = 0; h < 2; ++h) {
        for (std::size_t s = 0; s < 3; ++s) {
            const float* x = &values[s * 8 + h * 4];
            // For head 1 and step 2, x starts at element 2 * 8 + 4 = 20 and t is (1 * 3 + 2) * 2 =
            // 10, which selects the angles 3.0 and 3.3. The input is stored step by step, the
            // tables head by head.
            const std::size_t t = (h * 3 + s) * 2;
            // Channel i is paired with channel i + 2, half a head further on. The first halves are
            // written in full before the second halves, hence two loops and not one.
            for (std::size_t i = 0; i < 2; ++i) {
                expected.push_back(x[i] * cos_values[t + i] - x[i + 2] * sin_values[t + i]);
            }
            for (std::size_t i = 0; i < 2; ++i) {
                expected.push_back(x[i + 2] * cos_values[t + i] + x[i] * sin_values[t + i]);
            }
        }
    }
    expect_close(graph.compute(out), expected);
    expect_error([&] { SplitRoPEAttentionModule({2, 4}).build(graph.context(), zeros(graph, dims({1, 3, 6})), cos, sin); },
                 "input last dimension mismatch: expected 8, got 6");
    // Heads are split off inside the module, so it accepts exactly rank 3; rows that already have
    // a heads axis are refused.
    expect_error(
        [&] { SplitRoPEAttentionModule({2, 4}).build(graph.context(), zeros(graph, dims({1, 1, 3, 8})), cos, sin); },
        "input rank mismatch: expected between 3 and 3, got 4");
}

}  // namespace
}  // namespace engine::modules
