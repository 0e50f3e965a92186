/*
 * Merges LoRA adapters into a small language model and compares the result with values computed by
 * torch. Each test takes a case from the fixture, writes its base weights and an adapter to
 * temporary files, and passes both to require_assets through the session options. Two adapter
 * layouts are covered: the native one, whose sidecar files replace whole tensors, and the PEFT
 * one, which has factors only. The refusal test starts from a valid native adapter for each case
 * and changes it, so the expected message belongs to that change.
 */
#include "engine/models/cosyvoice3/cosyvoice3_lora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/io/json.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace engine::models::cosyvoice3 {
namespace {

using testing::json_floats;

namespace fs = std::filesystem;
using io::json::Value;
using model_writers::TensorFileBuilder;

constexpr std::int64_t kRows = 7;   // speech-embedding and logits rows of the small model
constexpr std::int64_t kWidth = 4;  // its hidden width

// One case of the torch fixture: base weights, factors and the merged result per target.
struct FixtureCase {
    // The inner dimension shared by the two factors of every target in the case.
    std::int64_t rank = 0;
    double alpha = 0;
    // Passed as the cosyvoice3.lora_scale option, whereas alpha is written into the adapter's own
    // configuration.
    double strength = 0;
    // Each entry holds the base tensor's name and its name in the adapter, the sizes "out" and
    // "in", the base weights "w", the factors "a" and "b", and the expected "merged" values.
    std::vector<Value> targets;
};

// Searches the cases by name and throws if none matches, so a misspelt name stops the test instead
// of giving an empty case that would pass without comparing anything.
FixtureCase fixture_case(const std::string& name) {
    const Value fixture = testing::fixture_json("lora_merge.json");
    for (const Value& entry : fixture.require("cases").as_array()) {
        if (entry.require("name").as_string() != name) continue;
        return {entry.require("rank").as_i64(), entry.require("alpha").as_number(),
                entry.require("strength").as_number(), entry.require("targets").as_array()};
    }
    throw std::runtime_error("no fixture case " + name);
}

void write_text(const fs::path& path, const std::string& text) {
    // Opening the stream truncates an existing file, which the refusal cases use to overwrite a
    // valid config.json. The temporary closes at the end of the statement, so the text is complete
    // before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
}

class CosyVoice3LoraTest : public ::testing::Test {
protected:
    void SetUp() override { other_ = assets::open_tensor_source(write_other()); }

    // Assets whose language model holds the case's base weights, the speech embedding and the
    // logits head; the other five sources are one shared stand-in.
    std::shared_ptr<const CosyVoice3Assets> base_assets(const FixtureCase& test) {
        TensorFileBuilder file(5);
        for (const Value& target : test.targets) {
            // Base weights are stored as [out, in], the shape that the product of B and A has to
            // match.
            file.add(target.require("tensor").as_string(), {target.require("out").as_i64(), target.require("in").as_i64()},
                     json_floats(target.require("w")));
        }
        file.add_random("speech_embedding.weight", {kRows, kWidth}, 0.5f);
        file.add_random("llm_decoder.weight", {kRows, kWidth}, 0.5f);
        file.add_random("llm.model.model.embed_tokens.weight", {11, kWidth}, 0.5f);
        // The counter gives each call its own file, so a second base in the same test does not
        // overwrite one that an open source may still read.
        const fs::path path = base_.path() / ("base_" + std::to_string(written_++) + ".safetensors");
        file.write(path);
        auto assets = std::make_shared<CosyVoice3Assets>();
        assets->hidden_size = kWidth;
        assets->llm_weights = assets::open_tensor_source(path);
        // All of these point to one source, which is enough here because the tests only compare
        // the pointers to see that the networks are shared.
        assets->flow_weights = assets->hift_weights = assets->campplus_weights = other_;
        assets->speech_tokenizer_weights = assets->blank_en_weights = other_;
        return assets;
    }

    // The factors of every target of the case, as "<prefix><target>.lora_A.weight" and ".lora_B.weight".
    static void add_factors(TensorFileBuilder& file, const FixtureCase& test, const std::string& prefix) {
        for (const Value& target : test.targets) {
            const std::string name = prefix + target.require("target").as_string();
            // A is [rank, in] and B is [out, rank], so B times A has the [out, in] shape of the
            // base weight.
            file.add(name + ".lora_A.weight", {test.rank, target.require("in").as_i64()},
                     json_floats(target.require("a")));
            file.add(name + ".lora_B.weight", {target.require("out").as_i64(), test.rank},
                     json_floats(target.require("b")));
        }
    }

    // A native adapter: config.json, lora_weights and the two sidecars.
    fs::path write_native(const fs::path& directory, const FixtureCase& test, std::int64_t lora_r) {
        fs::create_directories(directory);
        // std::to_string writes a double with six decimals, so 4 becomes 4.000000, and a fixture
        // alpha with more digits would be rounded before the merge. The same holds for the
        // strength that the tests pass as the scale.
        write_text(directory / "config.json", "{\"config\": {\"lora_r\": " + std::to_string(lora_r) +
                                                  ", \"lora_alpha\": " + std::to_string(test.alpha) + "}}");
        TensorFileBuilder factors(1);
        add_factors(factors, test, "");
        factors.write(directory / "lora_weights.safetensors");
        // Both sidecars have the same shape, so different seeds are needed to notice if the two
        // were swapped.
        write_sidecar(directory, "speech_embedding", {kRows, kWidth}, 21);
        write_sidecar(directory, "llm_decoder", {kRows, kWidth}, 22);
        return directory;
    }

    static void write_sidecar(const fs::path& directory, const std::string& name, std::vector<std::int64_t> shape,
                              std::uint64_t seed) {
        TensorFileBuilder file(seed);
        // The tensor inside is always called "weight"; the file name alone says which model tensor
        // it replaces.
        file.add_random("weight", shape, 1.0f);
        file.write(directory / (name + ".safetensors"));
    }

    // A PEFT adapter: adapter_config.json and adapter_model.
    static fs::path write_peft(const fs::path& directory, const FixtureCase& test) {
        fs::create_directories(directory);
        write_text(directory / "adapter_config.json", "{\"peft_type\": \"LORA\", \"r\": " + std::to_string(test.rank) +
                                                          ", \"lora_alpha\": " + std::to_string(test.alpha) + "}");
        TensorFileBuilder factors(2);
        // PEFT puts "base_model.model." before the module names, so the loader has to strip it to
        // find the base weight.
        add_factors(factors, test, "base_model.model.");
        factors.write(directory / "adapter_model.safetensors");
        return directory;
    }

    static runtime::SessionOptions options(const fs::path& adapter, const std::string& scale) {
        runtime::SessionOptions result;
        result.options["cosyvoice3.lora"] = adapter.string();
        result.options["cosyvoice3.lora_scale"] = scale;
        return result;
    }

    static void expect_merged_as_torch(const CosyVoice3Assets& adapted, const FixtureCase& test) {
        for (const Value& target : test.targets) {
            const std::string tensor = target.require("tensor").as_string();
            const std::vector<float> merged = adapted.llm_weights->require_f32(
                tensor, std::vector<std::int64_t>{target.require("out").as_i64(), target.require("in").as_i64()});
            const std::vector<float> expected = json_floats(target.require("merged"));
            // A failed assertion leaves only this helper, not the calling test. It keeps the loop
            // below from indexing past the end of expected.
            ASSERT_EQ(merged.size(), expected.size()) << tensor;
            // The merge is float arithmetic done by two implementations, so the values are
            // compared with a tolerance and not bit for bit.
            for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_NEAR(merged[i], expected[i], 1e-6f) << tensor;
        }
    }

    // Returns the message of the exception, or "no failure" if nothing was thrown, so an accepted
    // bad adapter fails the comparison with a readable text.
    static std::string failure(const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }

    fs::path write_other() {
        TensorFileBuilder file(9);
        file.add_random("x.weight", {2, 2}, 1.0f);
        file.write(base_.path() / "other.safetensors");
        return base_.path() / "other.safetensors";
    }

    // Declared before other_, so it is destroyed after it: the source opened on a file in this
    // directory is released first.
    testing::TempDirectory base_;
    testing::TempDirectory adapters_;
    assets::TensorSourcePtr other_;
    int written_ = 0;
};

TEST_F(CosyVoice3LoraTest, WithoutAnAdapterTheAssetsComeBackUnchangedAndTheScaleIsNotRead) {
    const auto assets = base_assets(fixture_case("native"));
    runtime::SessionOptions none;
    // Comparing the shared pointers demands the same object back, not an equal copy.
    EXPECT_EQ(require_assets(assets, none), assets);
    // An empty adapter path counts as no adapter, so the unparsable scale beside it must not raise
    // an error.
    EXPECT_EQ(require_assets(assets, options("", "not a number")), assets);
    // Null assets are refused even when no adapter is asked for.
    EXPECT_EQ(failure([&] { require_assets(nullptr, none); }), "CosyVoice3 session requires assets");
}

TEST_F(CosyVoice3LoraTest, NativeAdapterMergesAsTorchAndReplacesTheSidecarTensors) {
    const FixtureCase test = fixture_case("native");
    const auto assets = base_assets(test);
    // Read before the merge, so that the end of the test can show that the base was not changed.
    const std::vector<float> plain = assets->llm_weights->require_f32("llm_decoder.weight", {kRows, kWidth});
    const fs::path adapter = write_native(adapters_.path() / "native", test, test.rank);

    const auto adapted = require_assets(assets, options(adapter, std::to_string(test.strength)));
    ASSERT_NE(adapted, assets);
    expect_merged_as_torch(*adapted, test);
    for (const char* sidecar : {"speech_embedding", "llm_decoder"}) {
        const auto file = assets::open_tensor_source(adapter / (std::string(sidecar) + ".safetensors"));
        // Exact equality holds because a sidecar replaces the tensor outright: it is neither added
        // to the base nor scaled.
        EXPECT_EQ(adapted->llm_weights->require_f32(std::string(sidecar) + ".weight", {kRows, kWidth}),
                  file->require_f32("weight", {kRows, kWidth}));
    }
    // The loaded model keeps its plain weights; the other networks are shared, not copied.
    EXPECT_EQ(assets->llm_weights->require_f32("llm_decoder.weight", {kRows, kWidth}), plain);
    // Pointer equality: the adapted assets refer to the same open source, so an adapter costs no
    // second copy of this network.
    EXPECT_EQ(adapted->flow_weights, assets->flow_weights);
    EXPECT_EQ(adapted->speech_tokenizer_weights, assets->speech_tokenizer_weights);
    EXPECT_EQ(adapted->hidden_size, assets->hidden_size);
}

TEST_F(CosyVoice3LoraTest, PeftAdapterMergesAsTorchWithItsOwnScaleAndNeedsNoSidecars) {
    const FixtureCase test = fixture_case("peft");
    const auto assets = base_assets(test);
    const fs::path adapter = write_peft(adapters_.path() / "peft", test);
    // The temporary assets live until the end of the full expression, so the reference stays valid
    // throughout the helper.
    expect_merged_as_torch(*require_assets(assets, options(adapter, std::to_string(test.strength))), test);
}

TEST_F(CosyVoice3LoraTest, ALayoutWithBothConfigurationsIsNativeOnlyWithLoraWeights) {
    const FixtureCase peft = fixture_case("peft");
    const auto assets = base_assets(peft);
    const fs::path adapter = write_peft(adapters_.path() / "both", peft);
    // Now both configuration files are present, but there is still no lora_weights file, so
    // adapter_config.json and adapter_model must be the ones used.
    write_text(adapter / "config.json", "{\"config\": {\"lora_r\": 2, \"lora_alpha\": 4}}");
    expect_merged_as_torch(*require_assets(assets, options(adapter, std::to_string(peft.strength))), peft);

    // A lora_weights checkpoint makes it native, which then needs its sidecars.
    TensorFileBuilder factors(3);
    // The PEFT files stay in place, and the native checkpoint now takes precedence over them. No
    // sidecars were written, and the speech embedding is the first one reported missing.
    add_factors(factors, peft, "");
    factors.write(adapter / "lora_weights.safetensors");
    EXPECT_EQ(failure([&] { require_assets(assets, options(adapter, "1")); }),
              "CosyVoice3 adapter is missing speech_embedding");
}

TEST_F(CosyVoice3LoraTest, ACheckpointFileNamedLoraWeightsIsNativeWithSidecarsBesideIt) {
    const FixtureCase test = fixture_case("native");
    const auto assets = base_assets(test);
    const fs::path adapter = write_native(adapters_.path() / "file", test, test.rank);
    // A decoy: reading its alpha of 99 in place of the one in config.json would change the scale
    // and miss the expected values.
    write_text(adapter / "adapter_config.json", "{\"r\": 2, \"lora_alpha\": 99}");
    const auto adapted =
        require_assets(assets, options(adapter / "lora_weights.safetensors", std::to_string(test.strength)));
    expect_merged_as_torch(*adapted, test);
    EXPECT_EQ(adapted->llm_weights->require_f32("llm_decoder.weight", {kRows, kWidth}),
              assets::open_tensor_source(adapter / "llm_decoder.safetensors")->require_f32("weight", {kRows, kWidth}));
}

TEST_F(CosyVoice3LoraTest, RefusesBadNativeAdapters) {
    const FixtureCase test = fixture_case("native");
    const auto assets = base_assets(test);
    struct Case {
        const char* label;
        // Receives the directory of a complete, valid adapter and edits it in place.
        std::function<void(const fs::path&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"rank 0, refused before the unreadable checkpoint is read",
         [](const fs::path& d) {
             write_text(d / "config.json", "{\"config\": {\"lora_r\": 0, \"lora_alpha\": 4}}");
             // With both files bad, the message shows which one is examined first.
             write_text(d / "lora_weights.safetensors", "not a checkpoint");
         },
         "CosyVoice3 LoRA rank must be positive"},
        {"factors of rank 8 while lora_r is 16",
         [](const fs::path& d) {
             write_text(d / "config.json", "{\"config\": {\"lora_r\": 16, \"lora_alpha\": 16}}");
             TensorFileBuilder file(4);
             // These shapes are consistent in themselves: [4, 8] times [8, 5] gives [4, 5]. Only
             // the comparison with the configured rank of 16 reveals the mismatch.
             file.add_random("model.layers.0.mlp.down_proj.lora_A.weight", {8, 5}, 0.5f);
             file.add_random("model.layers.0.mlp.down_proj.lora_B.weight", {4, 8}, 0.5f);
             // This target is the one named in the message, although it was added second.
             file.add_random("llm.model.model.layers.0.self_attn.q_proj.lora_A.weight", {8, 4}, 0.5f);
             file.add_random("llm.model.model.layers.0.self_attn.q_proj.lora_B.weight", {6, 8}, 0.5f);
             file.write(d / "lora_weights.safetensors");
         },
         "CosyVoice3 LoRA factors do not match configured lora_r=16: llm.model.model.layers.0.self_attn.q_proj"},
        {"one weight named in full and without its prefix",
         [](const fs::path& d) {
             TensorFileBuilder file(4);
             // The short name with "llm.model." put before it equals the full one, so both address
             // the same weight. Neither update is applied on top of the other; the pair is
             // refused.
             for (const char* target : {"llm.model.model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.q_proj"}) {
                 file.add_random(std::string(target) + ".lora_A.weight", {2, 4}, 0.5f);
                 file.add_random(std::string(target) + ".lora_B.weight", {6, 2}, 0.5f);
             }
             file.write(d / "lora_weights.safetensors");
         },
         "multiple adapter updates target llm.model.model.layers.0.self_attn.q_proj.weight"},
        {"a target no weight answers to",
         [](const fs::path& d) {
             TensorFileBuilder file(4);
             // Without the leading "model." as well, the name matches neither the full form nor
             // the short form used in the case above.
             file.add_random("layers.0.self_attn.q_proj.lora_A.weight", {2, 4}, 0.5f);
             file.add_random("layers.0.self_attn.q_proj.lora_B.weight", {6, 2}, 0.5f);
             file.write(d / "lora_weights.safetensors");
         },
         "adapter target has no model binding: layers.0.self_attn.q_proj"},
        {"a replacement in the checkpoint and in a sidecar",
         [&](const fs::path& d) {
             TensorFileBuilder file(4);
             add_factors(file, test, "");
             // A checkpoint may carry a whole replacement tensor besides its factors, but then it
             // clashes with the sidecar for the same weight. Neither source wins silently.
             file.add_random("speech_embedding.weight", {kRows, kWidth}, 0.5f);
             file.write(d / "lora_weights.safetensors");
         },
         "CosyVoice3 adapter supplies duplicate replacement: speech_embedding.weight"},
        {"a speech embedding of another shape",
         [](const fs::path& d) { write_sidecar(d, "speech_embedding", {kRows + 1, kWidth}, 3); },
         "tensor shape mismatch for speech_embedding.weight"},
        {"no logits-head sidecar", [](const fs::path& d) { fs::remove(d / "llm_decoder.safetensors"); },
         "CosyVoice3 adapter is missing llm_decoder"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new directory (bad0, bad1 and so on), so edits and deleted files do not
        // leak into the next one. The base assets are shared, since a refused adapter leaves them
        // as they were.
        const fs::path adapter = write_native(adapters_.path() / ("bad" + std::to_string(index++)), test, test.rank);
        c.change(adapter);
        EXPECT_EQ(failure([&] { require_assets(assets, options(adapter, "1")); }), c.message);
    }

    // A configuration alone is not an adapter: with neither kind of checkpoint beside it, the
    // error names the directory that was searched.
    const fs::path empty = adapters_.path() / "empty";
    fs::create_directories(empty);
    write_text(empty / "config.json", "{\"config\": {\"lora_r\": 2, \"lora_alpha\": 4}}");
    EXPECT_EQ(failure([&] { require_assets(assets, options(empty, "1")); }),
              "CosyVoice3 adapter checkpoint is missing in " + empty.string());
}

}  // namespace
}  // namespace engine::models::cosyvoice3
