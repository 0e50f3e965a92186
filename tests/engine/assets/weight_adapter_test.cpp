/*
 * Checks how adapter checkpoints become weight updates, and how those are attached to the tensors
 * of a model. The fixture writes safetensors files and an optional JSON configuration to disk, and
 * read_weight_adapter turns them into updates and replacements keyed by target name.
 * WeightAdapterBindings then maps those names to model tensors, and bind_weight_adapter checks
 * shapes, splits sliced targets and sets the merge mode. Reading needs no model, so file errors
 * show up in the first step and shape mismatches with the model in the second.
 */
#include "engine/assets/weight_adapter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/assets/weight_adapter_bindings.h"
#include "tests/engine/assets/assets_test_support.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

using assets_test::error_of;
using assets_test::f32_bytes;
using assets_test::MemoryTensorSource;
using engine::io::SafeTensorWriteEntry;

// The ramp gives each position a predictable value, so a test can rebuild the expected factor from
// its size alone. The default scale has to agree with the default of ramp, which the first test
// relies on for its comparison.
SafeTensorWriteEntry matrix(const std::string& name, std::int64_t rows, std::int64_t cols, float scale = 0.01f) {
    return {name, "F32", {rows, cols}, f32_bytes(assets_test::ramp(static_cast<std::size_t>(rows * cols), scale))};
}

// An empty shape stands for a rank 0 tensor, which still holds one value.
SafeTensorWriteEntry scalar(const std::string& name, float value) {
    return {name, "F32", {}, f32_bytes({value})};
}

// Throws if the target is absent or holds a Kronecker update. The reference points into the
// adapter, so the adapter must outlive it and a temporary must not be passed.
const LowRankWeightUpdate& low_rank(const WeightAdapter& adapter, const std::string& target) {
    return std::get<LowRankWeightUpdate>(adapter.updates.at(target).update);
}

class WeightAdapterTest : public assets_test::SafetensorsFileTest {
protected:
    // An adapter directory with adapter_model.safetensors and, when given, adapter_config.json.
    fs::path adapter(const std::vector<SafeTensorWriteEntry>& entries, const std::string& config = "") {
        // The paths are fixed, so each call writes to the same place. An empty config does not
        // delete an existing adapter_config.json, which is why tests clear the directory before
        // switching to an adapter without one.
        write_file("adapter/adapter_model.safetensors", entries);
        if (!config.empty()) {
            write("adapter/adapter_config.json", config);
        }
        return root_ / "adapter";
    }

    // The LoRA example: layers.0.q_proj with A [8, 64] and B [128, 8].
    fs::path q_proj_adapter(const std::string& config) {
        // A maps 64 inputs to rank 8 and B maps rank 8 to 128 outputs, so the update is for a
        // [128, 64] weight.
        return adapter({matrix("base_model.model.layers.0.q_proj.lora_A.weight", 8, 64),
                        matrix("base_model.model.layers.0.q_proj.lora_B.weight", 128, 8)},
                       config);
    }

    // The defaults leave the scale to the checkpoint: strength 1, no explicit scale, and no demand
    // that scaling metadata be present.
    static WeightAdapterReadOptions options(float strength = 1.0f, std::optional<float> scale = std::nullopt,
                                            bool require_scale_metadata = false) {
        return WeightAdapterReadOptions{strength, scale, require_scale_metadata};
    }
};

// The effective scale is strength * alpha / rank, or strength * alpha / sqrt(rank) when use_rslora
// is set.
TEST_F(WeightAdapterTest, ReadsLoraFactorsWithTheirConfiguredScale) {
    const WeightAdapter adapter = read_weight_adapter(q_proj_adapter(R"({"r": 8, "lora_alpha": 16})"), options());
    ASSERT_EQ(adapter.updates.size(), 1u);
    // The target name is the tensor name without the base_model.model prefix and the factor
    // suffix.
    const LowRankWeightUpdate& update = low_rank(adapter, "layers.0.q_proj");
    EXPECT_EQ(update.rank, 8);
    EXPECT_EQ(update.in, 64);
    EXPECT_EQ(update.out, 128);
    EXPECT_EQ(update.a, assets_test::ramp(8 * 64));
    EXPECT_EQ(update.b, assets_test::ramp(128 * 8));
    // 1 * 16 / 8 = 2, which is exact in float and so can be compared without tolerance.
    EXPECT_EQ(adapter.updates.at("layers.0.q_proj").scale, 2.0f);
    // Reading gives a default mode; the mode a model really uses is set later, when the adapter is
    // bound.
    EXPECT_EQ(adapter.updates.at("layers.0.q_proj").merge_mode, WeightMergeMode::delta_f32);

    fs::remove_all(root_ / "adapter");
    const fs::path rslora = q_proj_adapter(R"({"r": 8, "lora_alpha": 16, "use_rslora": true})");
    // 16 / sqrt(8) is about 5.657. The square root is not exact, so the comparison allows a few
    // units in the last place.
    EXPECT_FLOAT_EQ(read_weight_adapter(rslora, options()).updates.at("layers.0.q_proj").scale, 16.0f / std::sqrt(8.0f));
    // The checkpoint file itself may be named; its directory holds the configuration.
    EXPECT_FLOAT_EQ(read_weight_adapter(rslora / "adapter_model.safetensors", options(0.5f))
                        .updates.at("layers.0.q_proj")
                        .scale,
                    0.5f * 16.0f / std::sqrt(8.0f));
}

// Goes through the sources of a scale: configuration, explicit option, default, and an alpha
// tensor in the checkpoint.
TEST_F(WeightAdapterTest, ScalesFromOptionsDefaultsAndAlphaTensors) {
    // The factors have rank 8, so a configured rank of 4 is refused instead of being used in the
    // division.
    EXPECT_EQ(error_of([&] { read_weight_adapter(q_proj_adapter(R"({"r": 4})"), options()); }),
              "adapter configured rank differs from factors: layers.0.q_proj");
    // Without this, the configuration with r = 4 would remain and the next adapter would not be
    // bare.
    fs::remove_all(root_ / "adapter");
    const fs::path bare = q_proj_adapter("");
    EXPECT_EQ(error_of([&] { read_weight_adapter(bare, options(1.0f, std::nullopt, true)); }),
              "adapter has no scaling metadata for layers.0.q_proj; specify its effective scale explicitly");
    // An explicit scale satisfies the demand for metadata, and strength still multiplies it: 2 *
    // 0.5 = 1.
    EXPECT_EQ(read_weight_adapter(bare, options(2.0f, 0.5f, true)).updates.at("layers.0.q_proj").scale, 1.0f);
    // Without metadata, alpha is the rank and the scale is the strength.
    EXPECT_EQ(read_weight_adapter(bare, options(0.75f)).updates.at("layers.0.q_proj").scale, 0.75f);

    fs::remove_all(root_ / "adapter");
    const fs::path down_up = adapter({matrix("lora_unet_down_blocks_0_attn.lora_down.weight", 8, 64),
                                      matrix("lora_unet_down_blocks_0_attn.lora_up.weight", 128, 8),
                                      scalar("lora_unet_down_blocks_0_attn.alpha", 4.0f)});
    // The alpha tensor counts as scaling metadata, so the strict option accepts this file. The
    // scale is 4 / 8 = 0.5.
    const WeightAdapter read = read_weight_adapter(down_up, options(1.0f, std::nullopt, true));
    // lora_down plays the part of A and lora_up of B, and the lora_unet_ prefix is dropped from
    // the target.
    EXPECT_EQ(low_rank(read, "down_blocks_0_attn").rank, 8);
    EXPECT_EQ(read.updates.at("down_blocks_0_attn").scale, 0.5f);

    WeightAdapterBindings bindings;
    // The binding is given with dots while the checkpoint name has underscores; the two must still
    // meet.
    bindings.add("down_blocks.0.attn.weight", "unet.down.0.attn");
    MemoryTensorSource model;
    // Binding checks the shape against the model, so it has to be output 128 by input 64.
    model.add("unet.down.0.attn", "F32", {128, 64}, f32_bytes(std::vector<float>(128 * 64)));
    const WeightAdapter bound = bind_weight_adapter(model, read, bindings, WeightMergeMode::accumulate);
    // The mode passed to the bind call takes the place of the one set when reading, while the
    // scale is carried over.
    EXPECT_EQ(bound.updates.at("unet.down.0.attn").merge_mode, WeightMergeMode::accumulate);
    EXPECT_EQ(bound.updates.at("unet.down.0.attn").scale, 0.5f);
}

// A pattern has to match the whole name, or the whole rest of it after a dot. A looser search
// would let q_proj also catch q_proj_extra.
TEST_F(WeightAdapterTest, PatternsOverrideAlphaAfterADottedPrefix) {
    const fs::path path = adapter({matrix("layers.0.q_proj.lora_A.weight", 8, 4), matrix("layers.0.q_proj.lora_B.weight", 2, 8),
                                   matrix("layers.0.q_proj_extra.lora_A.weight", 8, 4),
                                   matrix("layers.0.q_proj_extra.lora_B.weight", 2, 8)},
                                  R"({"r": 8, "lora_alpha": 16, "alpha_pattern": {"q_proj": 32}})");
    const WeightAdapter read = read_weight_adapter(path, options());
    // The pattern replaces alpha with 32, so 32 / 8 = 4. The other target keeps the general alpha,
    // 16 / 8 = 2.
    EXPECT_EQ(read.updates.at("layers.0.q_proj").scale, 4.0f);
    EXPECT_EQ(read.updates.at("layers.0.q_proj_extra").scale, 2.0f);

    // Both patterns match layers.0.q_proj with different alphas, and this is refused instead of
    // letting one win. The raw string hands doubled backslashes to JSON, which turns each pair
    // into a single one for the regular expression.
    write("adapter/adapter_config.json", R"({"alpha_pattern": {"q_proj": 32, "layers\\.0\\..*": 8}})");
    EXPECT_EQ(error_of([&] { read_weight_adapter(path, options()); }), "ambiguous adapter alpha_pattern for layers.0.q_proj");
    // The first pattern agrees with the rank 8 of q_proj. The second demands 4 for q_proj_extra,
    // whose factors also have rank 8, so that target is the one reported.
    write("adapter/adapter_config.json", R"({"rank_pattern": {"layers\\.\\d+\\.q_proj": 8, "q_proj_extra": 4}})");
    EXPECT_EQ(error_of([&] { read_weight_adapter(path, options()); }),
              "adapter configured rank differs from factors: layers.0.q_proj_extra");
}

// Patterns come from a file anyone may hand over: they must neither stall nor crash the reader.
TEST_F(WeightAdapterTest, HostilePatternsNeitherHangNorCrash) {
    // Only the PEFT naming reads the configuration; a long target makes backtracking explode.
    const std::string target(4000, 'a');
    // Each pattern needs a final b, c or x that the target of 4000 letters a lacks. A matcher that
    // backtracks would try a vast number of ways to split the letters before giving up.
    const fs::path config_path = adapter({matrix("base_model.model." + target + ".lora_A.weight", 2, 4),
                                          matrix("base_model.model." + target + ".lora_B.weight", 3, 2)},
                                         R"({"alpha_pattern": {"(a+)+b": 1, "(a|aa)*c": 2, "(.*a){20}x": 3}})");
    // No pattern applies and no general alpha is given, so alpha falls back to the rank and the
    // scale is 2 / 2 = 1.
    EXPECT_EQ(read_weight_adapter(config_path, options()).updates.at(target).scale, 1.0f);

    // 2000 bytes is above the limit of 1024. The rank given with the pattern equals the real one,
    // so the length is the sole reason to refuse it.
    const std::string long_pattern(2000, 'a');
    write("adapter/adapter_config.json", R"({"rank_pattern": {")" + long_pattern + R"(": 2}})");
    EXPECT_EQ(error_of([&] { read_weight_adapter(config_path, options()); }),
              "invalid regular expression: pattern is longer than 1024 bytes");
    write("adapter/adapter_config.json", R"({"rank_pattern": {"(a)\\1": 2}})");
    // rfind with position 0 can match only at the start, so this tests for a prefix and lets the
    // message go on with further detail.
    EXPECT_EQ(error_of([&] { read_weight_adapter(config_path, options()); }).rfind(
                  "invalid regular expression: backreferences are not supported", 0),
              0u);
}

// The first case sets two unsupported options and expects the DoRA message, which fixes the order
// of the checks. In the last case the string "4" must not be taken as rank 4, since that would
// clash with the factors of rank 8.
TEST_F(WeightAdapterTest, RefusesUnsupportedConfigurations) {
    const struct {
        std::string config;
        std::string error;
    } cases[] = {
        {R"({"use_dora": true, "fan_in_fan_out": true})", "DoRA adapters are not supported"},
        {R"({"fan_in_fan_out": true})", "adapter requires unsupported transposed, QALoRA, or bias updates"},
        {R"({"use_qalora": true})", "adapter requires unsupported transposed, QALoRA, or bias updates"},
        {R"({"lora_bias": true})", "adapter requires unsupported transposed, QALoRA, or bias updates"},
        {R"({"use_dora": "true", "r": "4", "lora_alpha": null})", "<no error>"},  // other JSON types are absent
    };
    for (const auto& c : cases) {
        // Each case starts from an empty directory, so no file of the previous one can affect it.
        fs::remove_all(root_ / "adapter");
        EXPECT_EQ(error_of([&] { read_weight_adapter(q_proj_adapter(c.config), options()); }), c.error) << c.config;
    }
}

// A Kronecker factor may be stored whole or as two matrices to be multiplied. This checkpoint has
// w1 whole and w2 in two parts, so both paths run in one read.
TEST_F(WeightAdapterTest, ReadsKroneckerFactorsWholeOrDecomposed) {
    // Small integers, so every product is exact.
    const std::vector<float> w1{1, 2, 3, 4, 5, 6};
    const std::vector<float> left{1, 2, 3, 4, 5, 6, 7, 8};           // [4, 2]
    const std::vector<float> right{1, 0, 2, -1, 3, 2, 1, 0, -2, 1};  // [2, 5]
    // The lycoris_ prefix is dropped, which leaves blk as the target. The shared dimension of the
    // two w2 parts, 2, serves as the rank.
    const fs::path path = adapter({{"lycoris_blk.lokr_w1", "F32", {2, 3}, f32_bytes(w1)},
                                   {"lycoris_blk.lokr_w2_a", "F32", {4, 2}, f32_bytes(left)},
                                   {"lycoris_blk.lokr_w2_b", "F32", {2, 5}, f32_bytes(right)}});
    // Only two whole factors make a scale without metadata well defined.
    EXPECT_EQ(error_of([&] { read_weight_adapter(path, options(1.0f, std::nullopt, true)); }),
              "adapter has no scaling metadata for blk; specify its effective scale explicitly");
    const WeightAdapter read = read_weight_adapter(path, options());
    const auto& update = std::get<KroneckerWeightUpdate>(read.updates.at("blk").update);
    EXPECT_EQ(update.w1, w1);
    std::vector<float> product(20, 0.0f);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 5; ++k) {
            for (int j = 0; j < 2; ++j) {
                // Plain row by column product. The first element is 1 * 1 + 2 * 2 = 5, and the
                // whole result is [4, 5].
                product[i * 5 + k] += left[i * 2 + j] * right[j * 5 + k];
            }
        }
    }
    EXPECT_EQ(update.w2, product);
    EXPECT_EQ((std::vector<std::int64_t>{update.w1_rows, update.w1_cols, update.w2_rows, update.w2_cols}),
              (std::vector<std::int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(read.updates.at("blk").scale, 1.0f);  // rank 2, alpha defaults to it
    // Rows and columns multiply separately: 2 * 4 = 8 and 3 * 5 = 15.
    EXPECT_EQ(weight_update_shape(read.updates.at("blk")), (std::vector<std::int64_t>{8, 15}));

    WeightAdapterBindings bindings;
    bindings.add("blk", "model.blk");
    MemoryTensorSource model;
    // One column short of the 15 the update produces. The adapter was read without complaint, so
    // the mismatch must come out when it is bound.
    model.add("model.blk", "F32", {8, 14}, f32_bytes(std::vector<float>(8 * 14)));
    EXPECT_EQ(error_of([&] { bind_weight_adapter(model, read, bindings, WeightMergeMode::delta_f32); }),
              "tensor shape mismatch for model.blk");
}

TEST_F(WeightAdapterTest, ReportsMalformedCheckpoints) {
    // Names are normalised before they are compared, so lora_A.weight and lora_A.default.weight
    // collide, as do x.weight and its prefixed form. An alpha of 1e38 is accepted because 1e38 / 2
    // is still a finite float. A lone alpha tensor makes an entry with no factors, reported as a
    // LoKr without w1. Decomposed w1 and w2 must share one rank, so inner sizes 1 and 3 are
    // refused.
    const struct {
        std::vector<SafeTensorWriteEntry> entries;
        std::string error;
    } cases[] = {
        {{matrix("x.lora_A.weight", 2, 4), matrix("x.lora_B", 3, 2)}, "mixed adapter formats for x"},
        {{matrix("x.lora_A.weight", 2, 4), matrix("x.lora_A.default.weight", 2, 4)}, "duplicate adapter factor: x.lora_A.weight"},
        {{matrix("x.lora_A", 2, 4)}, "adapter is missing an A/B pair: x"},
        {{matrix("x.lora_A", 2, 4), matrix("x.lora_B", 3, 3)}, "adapter A/B rank mismatch: x"},
        {{matrix("x.lora_A", 2, 4), matrix("x.lora_B", 3, 2), matrix("x.lokr_w1", 2, 2)}, "mixed adapter formats for x"},
        {{matrix("x.lora_down.weight", 2, 4), matrix("x.lora_up.weight", 3, 2), scalar("x.alpha", NAN)},
         "adapter scalar must have one finite value: x.alpha"},
        {{matrix("x.lora_down.weight", 2, 4), matrix("x.lora_up.weight", 3, 2), scalar("x.alpha", 1e38f)},
         "<no error>"},
        {{{"x.lora_down.weight", "F32", {8}, f32_bytes(std::vector<float>(8))}, matrix("x.lora_up.weight", 3, 2)},
         "adapter factor must be a non-empty matrix: x.lora_down.weight"},
        {{matrix("x.lokr_w1", 2, 2), matrix("x.lokr_w1_a", 2, 1), matrix("x.lokr_w2", 2, 2)},
         "adapter supplies full and decomposed w1"},
        {{matrix("x.lokr_w1", 2, 2)}, "adapter is missing LoKr factor w2"},
        {{matrix("x.lokr_w1_a", 2, 1), matrix("x.lokr_w1_b", 1, 2), matrix("x.lokr_w2_a", 2, 3), matrix("x.lokr_w2_b", 3, 2)},
         "adapter LoKr factor rank mismatch: w2"},
        {{matrix("x.lora_down.weight", 2, 4), matrix("x.lora_up.weight", 3, 2), scalar("y.alpha", 1.0f)},
         "adapter is missing LoKr factor w1"},
        {{matrix("x.extra", 2, 2)}, "unsupported adapter tensor: x.extra"},
        {{matrix("x.weight", 2, 2), matrix("base_model.model.x.weight", 2, 2)}, "duplicate adapter replacement: x.weight"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_ / "adapter");
        // The text "<no error>" stands for a call that did not throw, so accepted inputs fit in
        // the same table as refused ones.
        EXPECT_EQ(error_of([&] { read_weight_adapter(adapter(c.entries), options()); }), c.error) << c.error;
    }
    // A checkpoint without tensors; the engine's writer refuses to make one.
    fs::remove_all(root_ / "adapter");
    fs::create_directories(root_ / "adapter");
    // A safetensors file starts with its header length as 8 little-endian bytes, here 2, followed
    // by the JSON header {}. The explicit count of 10 is needed because the string would otherwise
    // end at the first zero byte.
    write("adapter/adapter_model.safetensors", std::string("\x02\0\0\0\0\0\0\0{}", 10));
    EXPECT_EQ(error_of([&] { read_weight_adapter(root_ / "adapter", options()); }), "adapter has no supported tensors");
    const fs::path whole_lokr = adapter({matrix("x.lokr_w1", 2, 2), matrix("x.lokr_w2", 2, 2)});
    // With both factors whole, there is no rank to divide by, so the strict option asks for no
    // metadata and the scale is just the strength, 0.5.
    EXPECT_EQ(read_weight_adapter(whole_lokr, options(0.5f, std::nullopt, true)).updates.at("x").scale, 0.5f);

    // root_ has no checkpoint directly in it, as the last check of this test shows. Getting the
    // strength error here means the options are checked before the directory is searched.
    EXPECT_EQ(error_of([&] { read_weight_adapter(root_, options(NAN)); }), "adapter strength and scale must be finite");
    EXPECT_EQ(error_of([&] { read_weight_adapter(root_, options(1.0f, INFINITY)); }),
              "adapter strength and scale must be finite");
    EXPECT_EQ(error_of([&] { read_weight_adapter(root_, options()); }), "missing adapter_model checkpoint in " + root_.string());
}

// A target can be looked up with dots or underscores, and with or without the .weight ending; all
// four spellings lead to one binding.
TEST(WeightAdapterBindings, FindsTargetsByDottedAndUnderscoreNames) {
    WeightAdapterBindings bindings;
    bindings.add("layers.0.q_proj.weight", "model.layers.0.attn.q");
    for (const char* target : {"layers.0.q_proj", "layers.0.q_proj.weight", "layers_0_q_proj", "layers_0_q_proj.weight"}) {
        ASSERT_EQ(bindings.resolve(target).size(), 1u) << target;
        // Zero offset and zero rows mean the whole tensor, which is what the short form of add
        // produces.
        EXPECT_EQ(bindings.resolve(target).front(), (WeightAdapterTarget{"model.layers.0.attn.q", 0, 0})) << target;
    }
    EXPECT_EQ(error_of([&] { bindings.resolve("layers.1.q_proj"); }), "adapter target has no model binding: layers.1.q_proj");
    bindings.add("layers.0.q_proj", "model.layers.0.attn.q");  // the same list again is accepted
    // The earlier binding was added with the .weight ending, so the ending plays no part in
    // telling two bindings apart.
    EXPECT_EQ(error_of([&] { bindings.add("layers.0.q_proj", "other"); }),
              "ambiguous adapter target binding: layers.0.q_proj");
    // An underscore spelling that clashes with a dotted one is refused too, otherwise a later
    // lookup by underscores could mean either tensor.
    EXPECT_EQ(error_of([&] { bindings.add("layers_0_q_proj", "other"); }),
              "ambiguous adapter target binding: layers_0_q_proj");
}

// One update with 96 output rows is divided among three model tensors of 32 rows, as when a
// combined layer is stored split in the model.
TEST(WeightAdapterBindings, SplitsLowRankUpdatesOverRowSlices) {
    LowRankWeightUpdate qkv{assets_test::ramp(2 * 5), assets_test::ramp(96 * 2, 0.3f), 2, 5, 96};
    WeightAdapter adapter;
    adapter.updates["qkv"] = WeightUpdate{qkv, 0.25f, WeightMergeMode::delta_f32};
    MemoryTensorSource model;
    for (const char* name : {"q", "k", "v"}) {
        model.add(name, "F32", {32, 5}, f32_bytes(std::vector<float>(32 * 5)));
    }
    // Has 56 rows, so that a slice from 40 to 96 is valid by itself and the gap before it is the
    // thing being tested.
    model.add("rest", "F32", {56, 5}, f32_bytes(std::vector<float>(56 * 5)));

    WeightAdapterBindings bindings;
    // Each entry gives the model tensor, its first output row and its number of rows. Together
    // they have to cover rows 0 to 96 without gap or overlap.
    bindings.add("qkv", {{"q", 0, 32}, {"k", 32, 32}, {"v", 64, 32}});
    const WeightAdapter bound = bind_weight_adapter(model, adapter, bindings, WeightMergeMode::delta_bf16);
    ASSERT_EQ(bound.updates.size(), 3u);
    for (const auto& [name, offset] : {std::pair{"q", 0}, std::pair{"k", 32}, std::pair{"v", 64}}) {
        const auto& slice = std::get<LowRankWeightUpdate>(bound.updates.at(name).update);
        EXPECT_EQ(slice.out, 32);
        // Slicing output rows leaves the input side alone, so each part keeps the full A.
        EXPECT_EQ(slice.a, qkv.a);
        // B is row-major with one column per rank, so row offsets are multiplied by 2. For k, rows
        // 32 to 64 are the values from 64 up to 128.
        EXPECT_EQ(slice.b, std::vector<float>(qkv.b.begin() + offset * 2, qkv.b.begin() + (offset + 32) * 2)) << name;
        EXPECT_EQ(bound.updates.at(name).scale, 0.25f);
        EXPECT_EQ(bound.updates.at(name).merge_mode, WeightMergeMode::delta_bf16);
    }

    // Examples: rest starting at 40 leaves rows 32 to 40 uncovered; q and k alone reach row 64 of
    // 96; a slice from 80 with 32 rows ends at 112, beyond the output. A valid slice of 32 rows
    // still fails on rest, which has 56, and naming q twice would give one tensor two updates.
    const struct {
        std::vector<WeightAdapterTarget> targets;
        std::string error;
    } cases[] = {
        {{{"q", 0, 32}, {"rest", 40, 56}}, "adapter output slices overlap or leave a gap: qkv"},
        {{{"q", 0, 32}, {"k", 32, 32}}, "adapter output rows were not fully bound: qkv"},
        {{{"q", 0, 32}, {"k", 80, 32}}, "adapter output slice is invalid: qkv"},
        {{{"q", -1, 32}, {"k", 32, 32}}, "adapter output slice is invalid: qkv"},
        {{{"q", 0, 32}, {"k", 32, 0}}, "adapter output slice is invalid: qkv"},  // 0 rows: all 96
        {{{"q", 0, 32}, {"rest", 32, 32}, {"v", 64, 32}}, "tensor shape mismatch for rest"},
        {{{"q", 0, 32}, {"q", 32, 32}, {"v", 64, 32}}, "multiple adapter updates target q"},
    };
    for (const auto& c : cases) {
        // A new object for each case, because adding a different target list for qkv to an
        // existing one would be refused as ambiguous.
        WeightAdapterBindings sliced;
        sliced.add("qkv", c.targets);
        EXPECT_EQ(error_of([&] { bind_weight_adapter(model, adapter, sliced, WeightMergeMode::delta_f32); }), c.error);
    }
}

// A replacement carries finished values instead of a delta, so the bf16 mode has nothing to merge
// and applies its rounding to the values themselves while binding.
TEST(WeightAdapterBindings, BindsReplacementsWholeAndRoundsThemInBf16Mode) {
    WeightAdapter adapter;
    const std::vector<float> values = assets_test::ramp(6, 0.123f);
    adapter.replacements["norm.weight"] = WeightReplacement{{2, 3}, values};
    MemoryTensorSource model;
    model.add("decoder.norm.weight", "F32", {2, 3}, f32_bytes(std::vector<float>(6)));
    WeightAdapterBindings bindings;
    bindings.add("norm.weight", "decoder.norm.weight");
    // The float mode must hand the values over unchanged.
    EXPECT_EQ(bind_weight_adapter(model, adapter, bindings, WeightMergeMode::delta_f32)
                  .replacements.at("decoder.norm.weight")
                  .values,
              values);
    EXPECT_EQ(bind_weight_adapter(model, adapter, bindings, WeightMergeMode::delta_bf16)
                  .replacements.at("decoder.norm.weight")
                  .values,
              assets_test::bf16_rounded(values));

    WeightAdapterBindings sliced;
    // The slices cover both rows of the tensor and so are valid by themselves; what is refused is
    // splitting a replacement at all. The binding for norm also serves the replacement named
    // norm.weight.
    sliced.add("norm", {{"decoder.norm.weight", 0, 1}, {"decoder.norm.weight", 1, 1}});
    EXPECT_EQ(error_of([&] { bind_weight_adapter(model, adapter, sliced, WeightMergeMode::delta_f32); }),
              "sliced full replacements are not supported: norm.weight");
    WeightAdapter lokr;
    // A Kronecker product is not cut by rows the way B is in a low-rank update, so a sliced
    // binding is refused for it as well.
    lokr.updates["norm"] = WeightUpdate{KroneckerWeightUpdate{{1}, {1}, 1, 1, 1, 1}, 1.0f, WeightMergeMode::delta_f32};
    EXPECT_EQ(error_of([&] { bind_weight_adapter(model, lokr, sliced, WeightMergeMode::delta_f32); }),
              "sliced LoKr targets are not supported: norm");

    // Each replacement would fit by itself. The error comes from two names leading to one model
    // tensor, where the result would depend on which was applied last.
    WeightAdapter twice;
    twice.replacements["a.weight"] = WeightReplacement{{2, 3}, values};
    twice.replacements["b.weight"] = WeightReplacement{{2, 3}, values};
    WeightAdapterBindings both;
    both.add("a", "decoder.norm.weight");
    both.add("b", "decoder.norm.weight");
    EXPECT_EQ(error_of([&] { bind_weight_adapter(model, twice, both, WeightMergeMode::delta_f32); }),
              "multiple adapter replacements target decoder.norm.weight");
}

TEST(WeightAdapterShapes, RequireTensorShapeComparesLogicalDims) {
    MemoryTensorSource model;
    model.add("w", "F32", {4, 1}, f32_bytes(std::vector<float>(4)));
    // Passes by not throwing; an exception here would fail the test.
    require_tensor_shape(model, "w", {4, 1});
    // [4] and [4, 1] hold the same four values but differ in rank, and that is enough for a
    // mismatch.
    EXPECT_EQ(error_of([&] { require_tensor_shape(model, "w", {4}); }), "tensor shape mismatch for w");
    // An unknown name is reported as missing and not as a wrong shape.
    EXPECT_EQ(error_of([&] { require_tensor_shape(model, "x", {4}); }), "missing tensor: x");
}

}  // namespace
}  // namespace engine::assets
