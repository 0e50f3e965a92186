// The detector's three files, its configuration rules, the layer layout read from the weights
// file and the process-wide cache of loaded records. Generated models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/models/vad/marblenet/marblenet_vad_weights.h"
#include "tests/engine/models/vad/marblenet/marblenet_test_support.h"

namespace {

namespace fs = std::filesystem;
using engine::models::marblenet_vad::load_marblenet_weights_cached;
using engine::models::marblenet_vad::MarbleNetWeights;
using engine::models::marblenet_vad::resolve_marblenet_assets;
using marblenet_test::error_of;
using marblenet_test::ModelSpec;

// The path from a weights file to a loaded record is checked stage by stage: finding the sidecar
// and labels, validating the configuration, describing the layers and sharing the result. Each
// test writes a generated model, alters its spec, tensors or files, and compares the record or the
// error text. load_marblenet_weights_cached runs all the stages, while resolve_marblenet_assets
// covers only the first. Records are shared by file for as long as someone holds them, so a test
// that rewrites a model must drop its pointers before loading again.
TEST(MarbleNetAssetsTest, ResolvesWeightsSidecarAndLabels) {
    const fs::path dir = marblenet_test::fresh_directory("resolve");
    const fs::path weights = marblenet_test::write_model(dir / "model", marblenet_test::tiny_spec(), "frame_vad");
    const fs::path canonical = fs::weakly_canonical(dir / "model");
    const auto paths = resolve_marblenet_assets(dir / "model" / "." / "frame_vad.safetensors");
    // The root keeps the caller's spelling, including the "." component, whereas the three file
    // paths below are canonical.
    EXPECT_EQ(paths.model_root, (dir / "model" / ".").string());
    EXPECT_EQ(paths.weights, (canonical / "frame_vad.safetensors").string());
    // The sidecar's name is the weights file's stem plus "_config.json", so renaming the weights
    // means renaming the sidecar too.
    EXPECT_EQ(paths.config, (canonical / "frame_vad_config.json").string());
    EXPECT_EQ(paths.labels, (canonical / "labels.txt").string());

    // An absolute labels path stays absolute.
    marblenet_test::write_text(dir / "elsewhere.txt", "speech\n");
    ModelSpec spec = marblenet_test::tiny_spec();
    // Override values are raw JSON text, so a string needs its own quotes inside the C++ literal.
    spec.config_overrides["labels_file"] = "\"" + (dir / "elsewhere.txt").string() + "\"";
    const fs::path other = marblenet_test::write_model(dir / "absolute", spec);
    // The labels path comes from the sidecar, and an absolute one is not joined to the model's
    // directory.
    EXPECT_EQ(resolve_marblenet_assets(other).labels, (fs::weakly_canonical(dir) / "elsewhere.txt").string());
}

// Each case writes an intact model, breaks one thing in it and expects an error about that thing
// alone.
TEST(MarbleNetAssetsTest, MissingFilesAndLabelsEntry) {
    const fs::path dir = marblenet_test::fresh_directory("resolve_errors");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        // Takes the model directory because the file errors quote full paths, which are known only
        // once the case has its directory.
        std::function<std::string(const fs::path&)> message;
    };
    const std::vector<Case> cases = {
        {"no_weights", [](const fs::path& d) { fs::remove(d / "marblenet_vad.safetensors"); },
         [](const fs::path& d) {
             return "asset resource file does not exist: " + (d / "marblenet_vad.safetensors").string();
         }},
        // A broken sidecar body is never parsed when the file is missing.
        {"no_sidecar", [](const fs::path& d) { fs::remove(d / "marblenet_vad_config.json"); },
         [](const fs::path& d) {
             return "asset resource file does not exist: " + (d / "marblenet_vad_config.json").string();
         }},
        {"no_labels", [](const fs::path& d) { fs::remove(d / "labels.txt"); },
         [](const fs::path& d) { return "asset resource file does not exist: " + (d / "labels.txt").string(); }},
        {"labels_not_named",
         [](const fs::path& d) { marblenet_test::write_text(d / "marblenet_vad_config.json", "{}"); },
         [](const fs::path&) { return std::string("MarbleNet config is missing labels_file"); }},
        {"labels_not_text",
         [](const fs::path& d) { marblenet_test::write_text(d / "marblenet_vad_config.json", "{\"labels_file\":3}"); },
         [](const fs::path&) { return std::string("MarbleNet config is missing labels_file"); }},
    };
    for (const Case& c : cases) {
        // Every case gets a directory of its own, so the damage done for one cannot reach the
        // next.
        const fs::path model = dir / c.name;
        marblenet_test::write_model(model, marblenet_test::tiny_spec());
        c.damage(model);
        EXPECT_EQ(error_of([&] { resolve_marblenet_assets(model / "marblenet_vad.safetensors"); }), c.message(model))
            << c.name;
        // The cached loader must fail with the same text as the resolver, which shows that it
        // resolves the assets before it reads any weights.
        EXPECT_EQ(error_of([&] { load_marblenet_weights_cached(model / "marblenet_vad.safetensors"); }),
                  c.message(model))
            << c.name;
    }
}

// Takes the whole production path, including the cache. The cache goes by file, so distinct names
// keep the records of different specs apart.
std::shared_ptr<const MarbleNetWeights> load_spec(const std::string& name, const ModelSpec& spec) {
    return load_marblenet_weights_cached(marblenet_test::write_model(marblenet_test::fresh_directory(name), spec));
}

// The unmodified ModelSpec stands for a 16 kHz model. The smaller specs below then probe rounding,
// defaults and the accepted spellings of normalize.
TEST(MarbleNetConfigTest, ReadsTheConfiguration) {
    const auto weights = load_spec("config_16k", ModelSpec{});
    const auto& config = weights->config;
    EXPECT_EQ(config.sample_rate, 16000);
    EXPECT_EQ(config.n_mels, 80);
    EXPECT_EQ(config.n_fft, 512);
    EXPECT_EQ(config.hop_length, 160);  // 0.01 s
    EXPECT_EQ(config.win_length, 400);  // 0.025 s
    EXPECT_EQ(config.num_classes, 2);
    EXPECT_EQ(config.normalize, "None");
    EXPECT_EQ(config.window, "hann");
    ASSERT_EQ(config.blocks.size(), 2u);
    EXPECT_TRUE(config.blocks[0].separable && config.blocks[0].residual);
    EXPECT_EQ(config.blocks[1].dilation, 2);
    // The window and filterbank are compared without tolerance, so the record must hold exactly
    // the values that the test helpers compute.
    EXPECT_EQ(weights->window, marblenet_test::hann_window(400));
    EXPECT_EQ(weights->filterbank, marblenet_test::slaney_filterbank(16000, 512, 80));

    // Half a sample rounds away from zero; absent stride and dilation are 1; strides multiply.
    ModelSpec spec;
    spec.sample_rate = 16;
    spec.n_fft = 8;
    spec.win = 4;
    spec.n_mels = 2;
    // 16 samples per second x 0.03125 s is 0.5 samples, which has to become a hop of 1. Truncation
    // or rounding half to even would give 0, which is refused as invalid.
    spec.config_overrides["window_stride"] = "0.03125";
    spec.config_overrides["normalize"] = "\"null\"";
    // Given as raw JSON so that the first block can leave out stride and dilation, and the other
    // two dilation.
    spec.config_overrides["jasper"] =
        "[{\"filters\":8,\"repeat\":1,\"kernel\":3},{\"filters\":8,\"repeat\":1,\"kernel\":3,\"stride\":2},"
        "{\"filters\":8,\"repeat\":1,\"kernel\":3,\"stride\":3}]";
    // Repeats the layout of the JSON above for the tensors, since the loader reads the layers from
    // the weights file and the two have to agree.
    spec.blocks = {{8, 1, 3, 1, 1, false, false}, {8, 1, 3, 2, 1, false, false}, {8, 1, 3, 3, 1, false, false}};
    const auto small = load_spec("config_rounding", spec);
    EXPECT_EQ(small->config.hop_length, 1);
    EXPECT_EQ(small->config.win_length, 4);
    EXPECT_EQ(small->config.blocks[0].stride, 1);
    EXPECT_EQ(small->config.blocks[0].dilation, 1);
    EXPECT_FALSE(small->config.blocks[0].residual);
    // The strides 1, 2 and 3 multiply to 6. Adding them would also give 6, but without the implied
    // 1 of the first block the sum would be 5.
    EXPECT_EQ(small->config.total_stride, 6);

    // "None", "none" and "null" all load, and the record keeps the spelling it was given, so code
    // that tests the mode must allow for each of them.
    ModelSpec lower;
    lower.config_overrides["normalize"] = "\"none\"";
    EXPECT_EQ(load_spec("config_none", lower)->config.normalize, "none");
}

// The cases cover modes that are not supported, values out of range and JSON of the wrong type or
// with a missing key. The mode errors quote the value as given, even when it is empty.
TEST(MarbleNetConfigTest, RefusesUnsupportedOrInvalidConfigurations) {
    struct Case {
        std::string name;
        // Key to raw JSON text. Entries replace what the tiny spec would write, while the keys in
        // omitted are left out of the sidecar altogether.
        std::map<std::string, std::string> overrides;
        std::set<std::string> omitted;
        std::string message;
    };
    // "NONE" is refused although "None" and "none" load, so the mode is not compared without
    // regard to case. A missing filters entry gives the same error as a zero dilation, not the
    // missing key error that pad_to gives.
    const std::vector<Case> cases = {
        {"per_feature", {{"normalize", "\"per_feature\""}}, {}, "unsupported MarbleNet normalize mode: per_feature"},
        {"empty_normalize", {{"normalize", "\"\""}}, {}, "unsupported MarbleNet normalize mode: "},
        {"capitals", {{"normalize", "\"NONE\""}}, {}, "unsupported MarbleNet normalize mode: NONE"},
        {"hamming", {{"window", "\"hamming\""}}, {}, "unsupported MarbleNet window: hamming"},
        {"no_mels", {{"n_mels", "0"}}, {}, "invalid MarbleNet metadata values"},
        {"no_classes", {{"num_classes", "0"}}, {}, "invalid MarbleNet metadata values"},
        {"hop_rounds_to_zero", {{"window_stride", "0.00001"}}, {}, "invalid MarbleNet metadata values"},
        {"no_blocks", {{"jasper", "[]"}}, {}, "empty MarbleNet jasper config"},
        {"block_without_filters", {{"jasper", "[{\"repeat\":1,\"kernel\":3}]"}}, {},
         "invalid MarbleNet jasper block metadata"},
        {"zero_dilation", {{"jasper", "[{\"filters\":8,\"repeat\":1,\"kernel\":3,\"dilation\":0}]"}}, {},
         "invalid MarbleNet jasper block metadata"},
        {"missing_pad_to", {}, {"pad_to"}, "missing required json key: pad_to"},
        {"fractional_rate", {{"sample_rate", "16000.5"}}, {}, "json number is not an integer"},
        {"textual_window", {{"window", "1"}}, {}, "json value is not a string"},
        {"kernel_list", {{"jasper", "[{\"filters\":8,\"repeat\":1,\"kernel\":[3]}]"}}, {},
         "json value is not a number"},
    };
    for (const Case& c : cases) {
        // Starting from the valid tiny spec each time leaves the listed change as the only
        // possible cause of the refusal.
        ModelSpec spec = marblenet_test::tiny_spec();
        spec.config_overrides = c.overrides;
        spec.config_omitted = c.omitted;
        EXPECT_EQ(error_of([&] { load_spec("refuse_" + c.name, spec); }), c.message) << c.name;
    }
}

// The default spec has one separable block with a residual branch and one plain block without, so
// both naming schemes and both layer lists are covered.
TEST(MarbleNetLayersTest, ReadsTheLayerLayoutOfBothBlockKinds) {
    const auto weights = load_spec("layers", ModelSpec{});
    ASSERT_EQ(weights->blocks.size(), 2u);
    const auto& separable = weights->blocks[0];
    ASSERT_TRUE(separable.separable);
    ASSERT_EQ(separable.separable_layers.size(), 2u);
    // A block fills only the list that matches its kind, so code walking the layers must look at
    // separable first.
    EXPECT_TRUE(separable.layers.empty());
    // Repeat j of a separable block sits at mconv 5j (depthwise), 5j + 1 (pointwise), 5j + 2 (norm).
    const auto& first = separable.separable_layers[0];
    EXPECT_EQ(first.depthwise.weight_name, "encoder.encoder.0.mconv.0.conv.weight");
    EXPECT_EQ(first.depthwise.weight_shape, (std::vector<std::int64_t>{80, 1, 5}));
    // Depthwise means one group per input channel. With 80 channels in 80 groups each filter sees
    // 80 / 80 = 1 channel, which is the middle dimension of the shape above.
    EXPECT_EQ(first.depthwise.groups, 80);
    EXPECT_EQ(first.depthwise.in_channels, 80);
    EXPECT_EQ(first.depthwise.out_channels, 80);
    // Half of kernel 5 less one, (5 - 1) / 2 = 2, which keeps the number of frames unchanged at
    // stride 1.
    EXPECT_EQ(first.depthwise.padding, 2);
    EXPECT_FALSE(first.depthwise.has_bias);
    EXPECT_EQ(first.pointwise.weight_name, "encoder.encoder.0.mconv.1.conv.weight");
    EXPECT_EQ(first.pointwise.in_channels, 80);
    EXPECT_EQ(first.pointwise.padding, 0);
    const auto& second = separable.separable_layers[1];
    EXPECT_EQ(second.depthwise.weight_name, "encoder.encoder.0.mconv.5.conv.weight");
    // The first repeat already reduced the 80 mel channels to the block's 8 filters, so the second
    // repeat works on 8 groups.
    EXPECT_EQ(second.depthwise.groups, 8);
    EXPECT_EQ(second.pointwise.weight_name, "encoder.encoder.0.mconv.6.conv.weight");
    // Norm values are held in the record itself and compared with a second read from the source,
    // whereas convolutions are described by tensor name. For j = 1 the norm sits at 5 + 2 = 7.
    EXPECT_EQ(second.bn.weight, weights->source->require_f32("encoder.encoder.0.mconv.7.weight", {8}));
    EXPECT_EQ(second.bn.running_var, weights->source->require_f32("encoder.encoder.0.mconv.7.running_var", {8}));
    EXPECT_TRUE(separable.residual);
    // The residual branch has its own numbering: res.0.0 is the convolution and res.0.1 the norm.
    EXPECT_EQ(separable.residual_layer.conv.weight_name, "encoder.encoder.0.res.0.0.conv.weight");
    EXPECT_EQ(separable.residual_layer.bn.bias, weights->source->require_f32("encoder.encoder.0.res.0.1.bias", {8}));

    // Repeat j of a plain block sits at mconv 3j (convolution) and 3j + 1 (norm).
    const auto& plain = weights->blocks[1];
    ASSERT_FALSE(plain.separable);
    ASSERT_EQ(plain.layers.size(), 2u);
    EXPECT_EQ(plain.layers[0].conv.weight_name, "encoder.encoder.1.mconv.0.conv.weight");
    // For j = 1 the convolution is at 3 x 1 = 3 and its norm at 4, which the next check reads.
    EXPECT_EQ(plain.layers[1].conv.weight_name, "encoder.encoder.1.mconv.3.conv.weight");
    EXPECT_EQ(plain.layers[1].bn.running_mean,
              weights->source->require_f32("encoder.encoder.1.mconv.4.running_mean", {8}));
    EXPECT_EQ(plain.layers[1].conv.dilation, 2);
    EXPECT_EQ(plain.layers[1].conv.padding, 2);  // dilation 2 x (kernel 3 - 1) / 2
    EXPECT_FALSE(plain.residual);

    EXPECT_EQ(weights->decoder.weight_name, "decoder.layer0.weight");
    EXPECT_EQ(weights->decoder.weight_shape, (std::vector<std::int64_t>{2, 8}));
    // The two-dimensional linear weight, 2 classes by 8 channels, is described as a convolution of
    // width 1, which applies the same matrix to each frame.
    EXPECT_EQ(weights->decoder.kernel_size, 1);
    ASSERT_TRUE(weights->decoder.has_bias);
    EXPECT_EQ(weights->decoder.bias_name, "decoder.layer0.bias");
}

// Tensors are removed or replaced by ones of another shape. A wrong rank has to be reported
// against the layer's name, so that a badly converted file can be traced.
TEST(MarbleNetLayersTest, RefusesLayersOfTheWrongRankOrMissing) {
    struct Case {
        std::string name;
        std::string tensor;
        std::vector<std::int64_t> dims;  // empty: removed
        std::string message;             // expected text, or a part of it for the source's errors
        // True where the whole message is expected. Where it is false, the test asks only that the
        // tensor's name appears, which leaves the rest of the wording free.
        bool exact;
    };
    const std::vector<Case> cases = {
        {"conv_2d",
         "encoder.encoder.1.mconv.0.conv.weight",
         {8, 24},
         "conv weight must be 3D at encoder.encoder.1.mconv.0.conv",
         true},
        {"linear_3d", "decoder.layer0.weight", {2, 8, 1}, "linear weight must be 2D at decoder.layer0", true},
        {"norm_2d",
         "encoder.encoder.0.mconv.2.weight",
         {8, 1},
         "batch norm weight must be 1D at encoder.encoder.0.mconv.2",
         true},
        {"no_residual_norm",
         "encoder.encoder.0.res.0.1.running_var",
         {},
         "encoder.encoder.0.res.0.1.running_var",
         false},
        {"no_decoder_bias", "decoder.layer0.bias", {}, "decoder.layer0.bias", false},
        {"short_window", "preprocessor.featurizer.window", {39}, "preprocessor.featurizer.window", false},
        {"flat_filterbank", "preprocessor.featurizer.fb", {16, 33}, "preprocessor.featurizer.fb", false},
    };
    for (const Case& c : cases) {
        ModelSpec spec = marblenet_test::tiny_spec();
        // Capturing the case by reference is sound because the edit runs inside load_spec, within
        // the same turn of the loop.
        spec.edit_weights = [&](model_writers::TensorFileBuilder& builder) {
            // The old tensor goes first so that the new one can take its name. With empty dims
            // nothing is added and the tensor stays missing.
            builder.remove(c.tensor);
            if (!c.dims.empty()) builder.add_random(c.tensor, c.dims, 0.1f);
        };
        const std::string message = error_of([&] { load_spec("layer_" + c.name, spec); });
        if (c.exact) {
            EXPECT_EQ(message, c.message) << c.name;
        } else {
            // The message is printed on failure, since the fixed part alone would not show what
            // the source actually reported.
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
    }
}

// Three spellings of one path must lead to a single record: a bare file name, an absolute path,
// and one that goes up and back down again.
TEST(MarbleNetWeightsCacheTest, SpellingsOfOneFileShareTheRecordWhileAlive) {
    const fs::path dir = marblenet_test::fresh_directory("cache_share");
    const fs::path file = marblenet_test::write_model(dir, marblenet_test::tiny_spec());
    const fs::path previous = fs::current_path();
    // A bare name has meaning only relative to the working directory, which is state of the whole
    // process and is put back right after the load.
    fs::current_path(dir);
    std::shared_ptr<const MarbleNetWeights> bare;
    // error_of catches a failing load, so the line that restores the directory is reached in
    // either case and later tests do not start in the wrong place.
    const std::string bare_error = error_of([&] { bare = load_marblenet_weights_cached("marblenet_vad.safetensors"); });
    fs::current_path(previous);
    EXPECT_EQ(bare_error, "<no error>");
    auto absolute = load_marblenet_weights_cached(file);
    auto dotted = load_marblenet_weights_cached(dir / ".." / dir.filename() / "." / "marblenet_vad.safetensors");
    // Comparing shared pointers compares addresses, so this asks for the very same record and not
    // merely for equal contents.
    EXPECT_EQ(bare, absolute);
    EXPECT_EQ(dotted, absolute);

    // Once every holder lets go, the next load reads the file again.
    const std::weak_ptr<const MarbleNetWeights> released = absolute;
    bare.reset();
    absolute.reset();
    dotted.reset();
    // Had the cache held a strong reference of its own, the record would still be alive here.
    EXPECT_TRUE(released.expired());
    ModelSpec changed = marblenet_test::tiny_spec();
    // A changed pad_to tells the new file from the old one, so the value 8 below can only come
    // from a fresh read.
    changed.pad_to = 8;
    marblenet_test::write_model(dir, changed);
    const auto reloaded = load_marblenet_weights_cached(file);
    EXPECT_EQ(reloaded->config.pad_to, 8);
}

// Both loads use the same path. If the failure left an entry behind, the second call could not
// return the repaired model.
TEST(MarbleNetWeightsCacheTest, AFailedLoadIsNotCached) {
    const fs::path dir = marblenet_test::fresh_directory("cache_failure");
    ModelSpec bad = marblenet_test::tiny_spec();
    bad.config_overrides["window"] = "\"hamming\"";
    const fs::path file = marblenet_test::write_model(dir, bad);
    EXPECT_EQ(error_of([&] { load_marblenet_weights_cached(file); }), "unsupported MarbleNet window: hamming");
    marblenet_test::write_model(dir, marblenet_test::tiny_spec());
    const auto loaded = load_marblenet_weights_cached(file);
    // Null is tested before source is touched, and the assertion ends the test before the next
    // line would dereference an empty pointer.
    ASSERT_TRUE(loaded && loaded->source);
    EXPECT_EQ(loaded->config.window, "hann");
}

}  // namespace
