/*
 * Writes synthetic CosyVoice3 GGUF packages into temporary directories, loads them with
 * load_cosyvoice3_assets and checks either the dimensions and weight sources that come back or the
 * text of the refusal. Such a case sets options, may alter the component list through
 * write_package, and then loads the file. The two tests at the end write no package: they pair
 * generated components with the networks that read them and hold each against the table from
 * cosyvoice3_tensor_shapes. Several tests compare error texts in full or in part, so a reworded
 * loader message has to be changed here too.
 */
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/gguf_package_mutation.h"
#include "tests/support/scoped_temporary_directory.h"
#include "tests/support/shape_mutation_check.h"

namespace engine::models::cosyvoice3 {
namespace {

using model_writers::CosyVoice3PackageOptions;
using model_writers::SyntheticComponent;
using testing::TempDirectory;
using ::testing::HasSubstr;

// The change runs on the finished component list just before writing, so a case can store a shape
// that its options do not describe. An empty change must be tested first: calling an empty
// std::function throws std::bad_function_call.
std::filesystem::path write_package(const std::filesystem::path& directory, const CosyVoice3PackageOptions& options,
                                    const std::function<void(std::vector<SyntheticComponent>&)>& change = {}) {
    std::vector<SyntheticComponent> components = testing::asset_check_components(options);
    if (change) change(components);
    return model_writers::write_cosyvoice3_package(directory, options, components);
}

TEST(CosyVoice3AssetsTest, TakesTextVocabularyAndWidthFromTheFileAndKeepsTheFamilyDimensions) {
    TempDirectory directory;
    const std::filesystem::path gguf = write_package(directory.path(), {});

    const std::shared_ptr<const CosyVoice3Assets> assets = load_cosyvoice3_assets(gguf);
    // No option is set here, so 151936 and 32 are what the default package stores. The next test
    // stores 1000 and 1024 and gets those back.
    EXPECT_EQ(assets->text_vocab_size, 151936);
    EXPECT_EQ(assets->hidden_size, 32);
    // The expected path is canonicalised as well, so the comparison holds when the temporary
    // directory is reached through a symbolic link.
    EXPECT_EQ(assets->gguf_path, std::filesystem::weakly_canonical(gguf).string());
    EXPECT_EQ(assets->model_root, assets->resources.model_root().string());
    EXPECT_TRUE(assets->resources.has_file("vocab_json"));
    // The order here must match the list of numbers below. These values do not follow the stored
    // width: num_heads * head_dim is 14 * 64 = 896 although hidden_size is 32 in this package.
    const std::vector<std::int64_t> fixed{assets->intermediate_size, assets->num_layers,       assets->num_heads,
                                          assets->num_kv_heads,      assets->head_dim,         assets->speech_vocab_size,
                                          assets->extra_speech_rows, assets->mel_channels,     assets->flow_width,
                                          assets->flow_depth,        assets->flow_heads,       assets->flow_head_dim,
                                          assets->flow_ff_mult,      assets->token_mel_ratio,  assets->lookahead,
                                          assets->speaker_width};
    EXPECT_EQ(fixed, (std::vector<std::int64_t>{4864, 24, 14, 2, 64, 6561, 200, 80, 1024, 22, 16, 64, 2, 2, 3, 192}));
    EXPECT_TRUE(assets->flow_weights->has_tensor("decoder.rand_noise"));
    EXPECT_TRUE(assets->hift_weights->has_tensor("conv_pre.parametrizations.weight.original1"));
    // A null source has to end the test at the ASSERT, because the next line dereferences it. In
    // this package each of the three components holds a single tensor.
    for (const auto& source : {assets->campplus_weights, assets->speech_tokenizer_weights, assets->blank_en_weights}) {
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->tensors().size(), 1u);
    }
}

TEST(CosyVoice3AssetsTest, LoadsAWiderLanguageModelWhoseCheckedShapesUseThatWidth) {
    TempDirectory directory;
    CosyVoice3PackageOptions options;
    options.hidden_size = 1024;
    options.text_vocab_size = 1000;
    // q8_0 packs a row in blocks of 32 values, so the widths of quantised tensors must divide by
    // 32; 1024 gives 32 blocks.
    options.weight_type = assets::TensorStorageType::q8_0;
    const std::shared_ptr<const CosyVoice3Assets> assets = load_cosyvoice3_assets(write_package(directory.path(), options));
    EXPECT_EQ(assets->hidden_size, 1024);
    EXPECT_EQ(assets->text_vocab_size, 1000);
    // This 1024 is the fixed flow width, which the first test also finds beside a hidden_size of
    // 32. It equals the language model's width here only by the choice of option.
    EXPECT_EQ(assets->flow_width, 1024);
}

// A case spoils the package in one of two ways: through the row count, or through the change to
// the component list. The good row count is 6761, which is speech_vocab_size + extra_speech_rows =
// 6561 + 200, so cases that use a change keep that number and fail on their own tensor alone.
struct BadPackageCase {
    const char* label;
    std::int64_t speech_embedding_rows;
    std::function<void(std::vector<SyntheticComponent>&)> change;
    const char* message;
};

TEST(CosyVoice3AssetsTest, RefusesAPackageWithTheNameOfTheOffendingTensor) {
    const BadPackageCase cases[] = {
        {"speech embedding of 6763 rows", 6763, {}, "tensor shape mismatch for speech_embedding.weight"},
        {"text embedding of rank 3", 6761,
         [](auto& components) {
             // The vocabulary size and the width are both taken from this tensor's shape, so its
             // rank is checked by itself. The trailing 1 leaves the element count of a 1000 by 32
             // matrix and is still refused.
             testing::find_tensor(components, "llm.model.model.embed_tokens.weight").shape = {1000, 32, 1};
         },
         "CosyVoice3 LLM embedding must be rank 2"},
        {"key projection of another width", 6761,
         [](auto& components) {
             // The 128 is right, num_kv_heads * head_dim = 2 * 64. Only the 48 is wrong, since
             // this package is 32 wide.
             testing::find_tensor(components, "llm.model.model.layers.0.self_attn.k_proj.weight").shape = {128, 48};
         },
         "tensor shape mismatch for llm.model.model.layers.0.self_attn.k_proj.weight"},
        {"noise table one frame short", 6761,
         [](auto& components) { testing::find_tensor(components, "decoder.rand_noise").shape = {1, 80, 14999}; },
         "tensor shape mismatch for decoder.rand_noise"},
        {"vocoder output convolution of kernel 5", 6761,
         [](auto& components) {
             testing::find_tensor(components, "conv_post.parametrizations.weight.original1").shape = {18, 64, 5};
         },
         "tensor shape mismatch for conv_post.parametrizations.weight.original1"},
    };
    for (const BadPackageCase& test : cases) {
        SCOPED_TRACE(test.label);
        TempDirectory directory;
        CosyVoice3PackageOptions options;
        options.speech_embedding_rows = test.speech_embedding_rows;
        const std::filesystem::path gguf = write_package(directory.path(), options, test.change);
        try {
            // ADD_FAILURE records the unwanted success and carries on without throwing, so the
            // handler runs only for the loader's own error. An exception of another type passes
            // the handler and fails the test.
            load_cosyvoice3_assets(gguf);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), test.message);
        }
    }
}

// Sessions build the text tokenizer; embedded files it cannot be built from are refused by the
// load, not by the first session.
TEST(CosyVoice3AssetsTest, EmbeddedTokenizerFilesThatDoNotParseAreRefusedByTheLoad) {
    TempDirectory directory;
    const test_support::ScopedTemporaryDirectory temporary(directory.path() / "unpacked");
    const std::filesystem::path gguf = write_package(directory.path() / "model", {});
    const model_writers::GgufPackageMutator package(gguf);
    const std::filesystem::path changed = directory.path() / "changed.gguf";
    // An object cut off after a comma, an empty file, and text that is no JSON at all. Both the
    // vocabulary and the tokenizer configuration have to be parsed by the load for all three to
    // fail.
    const struct {
        const char* file;
        const char* contents;
    } cases[] = {
        {"CosyVoice-BlankEN/vocab.json", "{\"a\": 0,"},
        {"CosyVoice-BlankEN/vocab.json", ""},
        {"CosyVoice-BlankEN/tokenizer_config.json", "not json"},
    };
    // Each pass writes its result to the same changed path and replaces one file of the package,
    // so the damage does not add up from case to case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.contents);
        package.write_with_file(c.file, c.contents, changed);
        try {
            load_cosyvoice3_assets(changed);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            // Only the start is compared; the detail after the parenthesis is left open.
            EXPECT_THAT(error.what(), ::testing::StartsWith("CosyVoice3 text tokenizer files are invalid ("));
        }
    }
    // The source package still loads, so the refusals above come from the replaced files and not
    // from the rest of the package.
    EXPECT_NO_THROW(load_cosyvoice3_assets(gguf));
}

TEST(CosyVoice3AssetsTest, AMissingCheckedTensorIsNamed) {
    TempDirectory directory;
    const std::filesystem::path gguf =
        write_package(directory.path(), {}, [](auto& components) { testing::remove_tensor(components, "llm_decoder.weight"); });
    EXPECT_THROW(
        {
            try {
                // The handler checks the text and then rethrows. Without the rethrow EXPECT_THROW
                // would see no exception and fail; a load that succeeds fails it in the same way.
                load_cosyvoice3_assets(gguf);
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), HasSubstr("llm_decoder.weight"));
                throw;
            }
        },
        std::runtime_error);
}

TEST(CosyVoice3AssetsTest, APathWithoutACosyVoice3BundleFails) {
    TempDirectory directory;
    // First a directory that exists but holds no package, then a file name that does not exist.
    EXPECT_THROW(load_cosyvoice3_assets(directory.path()), std::runtime_error);
    EXPECT_THROW(load_cosyvoice3_assets(directory.path() / "absent.gguf"), std::runtime_error);
}

TEST(CosyVoice3AssetsTest, AFailedLoadCachesNothing) {
    TempDirectory directory;
    CosyVoice3PackageOptions bad;
    bad.speech_embedding_rows = 6763;
    const std::filesystem::path gguf = write_package(directory.path(), bad);
    EXPECT_THROW(load_cosyvoice3_assets(gguf), std::runtime_error);

    // The good package must land on the path that has just failed. On another path, a failure
    // remembered for the first one would go unnoticed.
    ASSERT_EQ(write_package(directory.path(), {}), gguf);
    EXPECT_EQ(load_cosyvoice3_assets(gguf)->hidden_size, 32);
}

}  // namespace
}  // namespace engine::models::cosyvoice3

namespace engine::models::cosyvoice3 {
namespace {

// The generated package at the family's widths (a language model 896 wide), metadata only, with
// the network of each component the sessions read it as; the text model is never read.
struct GeneratedNetwork {
    SyntheticComponent component;
    CosyVoice3Network network;
};

// Fills dims as well as reading it: hidden_size goes into the options, and the speech tokenizer's
// source comes back in dims. Call it before asking for any table with the same dims. A component
// whose prefix is not listed below is dropped.
std::vector<GeneratedNetwork> generated_networks(CosyVoice3Assets& dims) {
    CosyVoice3PackageOptions options;
    options.hidden_size = dims.hidden_size;
    const std::pair<const char*, CosyVoice3Network> read[] = {
        {"llm", CosyVoice3Network::llm},
        {"flow", CosyVoice3Network::flow},
        {"hift", CosyVoice3Network::hift},
        {"campplus", CosyVoice3Network::campplus},
        {"speech_tokenizer", CosyVoice3Network::speech_tokenizer},
    };
    std::vector<GeneratedNetwork> networks;
    for (SyntheticComponent& component : model_writers::cosyvoice3_package_inventory(options)) {
        for (const auto& [prefix, network] : read) {
            if (component.prefix != prefix) continue;
            // The source is made from the component before the component is moved into the result.
            if (network == CosyVoice3Network::speech_tokenizer) {
                dims.speech_tokenizer_weights = model_writers::make_synthetic_tensor_source(component, 1);
            }
            networks.push_back({std::move(component), network});
        }
    }
    return networks;
}

TEST(CosyVoice3TensorShapesTest, EveryGeneratedTensorTheSessionsReadIsInItsNetworksTableAtItsShape) {
    CosyVoice3Assets dims;
    const std::vector<GeneratedNetwork> networks = generated_networks(dims);
    // A prefix that no longer matched would drop its network without a sound, and the loop below
    // would pass without having checked it.
    ASSERT_EQ(networks.size(), 5u);
    for (const GeneratedNetwork& generated : networks) {
        test_support::expect_table_holds_component(generated.component,
                                                   cosyvoice3_tensor_shapes(dims, generated.network));
    }
}

// Each tensor alone with its shape changed as a damaged package would record it: the check names it.
TEST(CosyVoice3TensorShapesTest, AnyTensorAtAnotherShapeIsRefusedByName) {
    CosyVoice3Assets dims;
    // The range expression is evaluated once, before the first pass, so dims already holds the
    // speech tokenizer source when the first table is built.
    for (const GeneratedNetwork& generated : generated_networks(dims)) {
        test_support::expect_every_table_mutant_refused(generated.component,
                                                        cosyvoice3_tensor_shapes(dims, generated.network));
    }
}

}  // namespace
}  // namespace engine::models::cosyvoice3
