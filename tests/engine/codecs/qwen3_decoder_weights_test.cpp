/*
 * Checks how decoder weights get from a checkpoint into typed records: codebook rows computed from
 * stored sums, the shapes, storage types and strides of loaded tensors, and the tensor named when
 * configuration and checkpoint disagree. The codebook test writes a small file of its own, while
 * the others pass the source and back end of a TinyDecoder to load_weights.
 */
#include "engine/codecs/qwen3_decoder_weights.h"

#include "engine/assets/open_tensor_source.h"
#include "tests/engine/codecs/qwen3_decoder_test_support.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace engine::codecs::qwen3 {
namespace {

using testing::TinyDecoder;

TEST(Qwen3DecoderWeights, CodebookRowsDivideByUsageWithFloor) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qwen3_codebook_" + std::to_string(::getpid()) + ".safetensors");
    model_writers::TensorFileBuilder file(1);
    // Row 0 has usage 2, so its sums 4 and -2 become 2 and -1. The other two usages, 0 and
    // 0.000001, both lie below the floor of 0.00001, so row 1 becomes 100,000 and 300,000, and row
    // 2 becomes 50,000 and -25,000.
    file.add("c.cluster_usage", {3}, {2.0f, 0.0f, 0.000001f});
    file.add("c.embedding_sum", {3, 2}, {4.0f, -2.0f, 1.0f, 3.0f, 0.5f, -0.25f});
    file.write(path);
    const auto source = assets::open_tensor_source(path);
    const std::vector<float> rows = normalized_codebook(*source, "c.", 3, 2);
    std::filesystem::remove(path);
    // Unused and nearly unused rows are divided by the floor, never by zero.
    const std::vector<float> expected = {
        2.0f, -1.0f, 1.0f / 0.00001f, 3.0f / 0.00001f, 0.5f / 0.00001f, -0.25f / 0.00001f};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The comparison allows a few units in the last place, so it is equally strict for 2 and
        // for 300,000.
        EXPECT_FLOAT_EQ(rows[i], expected[i]) << i;
    }
}

TEST(Qwen3DecoderWeights, LoadsEveryRecordWithItsShapeAndStorage) {
    TinyDecoder decoder;
    const Qwen3AudioTokenizerDecoderConfig& config = decoder.config();
    // The two storage types differ so that a mix-up shows: f16 must reach the output projection's
    // weight, while the convolution weights and the bias checked below stay f32.
    const auto weights =
        load_weights(*decoder.source(), config, decoder.context().backend(), decoder.context().backend_type(),
                     assets::TensorStorageType::f16, assets::TensorStorageType::f32);
    EXPECT_TRUE(weights->store->uploaded());
    // The codebooks are split into one semantic codebook and three others, four in total.
    EXPECT_EQ(weights->first_codebooks.size(), 1u);
    EXPECT_EQ(weights->rest_codebooks.size(), 3u);
    // A codebook row is half as wide as codebook_dim.
    EXPECT_EQ(weights->first_codebooks[0].values.size(),
              static_cast<std::size_t>(config.codebook_size * config.codebook_dim / 2));
    EXPECT_EQ(weights->first_output_proj.weight.shape, core::TensorShape::from_dims({config.hidden_size, 8}));
    EXPECT_EQ(weights->first_output_proj.weight.type, GGML_TYPE_F16);
    EXPECT_FALSE(weights->first_output_proj.has_bias);
    EXPECT_EQ(weights->input_proj.bias.type, GGML_TYPE_F32);
    EXPECT_EQ(weights->pre_conv.weight.type, GGML_TYPE_F32);
    ASSERT_EQ(weights->layers.size(), 2u);
    ASSERT_EQ(weights->blocks.size(), 4u);
    const std::vector<std::int64_t> dilations = {weights->blocks[0].units[0].conv1.dilation,
                                                 weights->blocks[0].units[1].conv1.dilation,
                                                 weights->blocks[0].units[2].conv1.dilation};
    EXPECT_EQ(dilations, (std::vector<std::int64_t>{1, 3, 9}));
    // The kernel is twice the stride: the last block upsamples by 3, hence 2 * 3 = 6.
    EXPECT_EQ(weights->blocks[3].upsample.kernel, 6);
    EXPECT_EQ(weights->blocks[3].upsample.stride, 3);
    // One group per channel is what makes this convolution depthwise.
    EXPECT_EQ(weights->upsample_stages[0].depthwise.groups, config.latent_dim);
    // The channel count halves in each of the four blocks, which leaves decoder_dim / 16 for the
    // final activation.
    EXPECT_EQ(weights->final_alpha.size(), static_cast<std::size_t>(config.decoder_dim / 16));
    EXPECT_EQ(weights->output_conv.out_channels, 1);
}

TEST(Qwen3DecoderWeights, ConfigurationDisagreeingWithTheCheckpointFailsOnTheTensor) {
    TinyDecoder decoder;
    struct Case {
        const char* name;
        void (*edit)(Qwen3AudioTokenizerDecoderConfig&);
        const char* tensor;
    };
    // Each edit asks for a tensor that the checkpoint holds in another shape or lacks. The blocks
    // count from 1, so a fifth one looks under index 5; the three remaining codebooks count from
    // 0, so an added quantizer looks for layers.3.
    const std::vector<Case> cases = {
        {"wider MLP", [](Qwen3AudioTokenizerDecoderConfig& c) { c.intermediate_size += 1; },
         "decoder.pre_transformer.layers.0.mlp.gate_proj.weight"},
        {"a fifth decoder block", [](Qwen3AudioTokenizerDecoderConfig& c) { c.upsample_rates.push_back(2); },
         "decoder.decoder.5.block.0.alpha"},
        {"more quantizers", [](Qwen3AudioTokenizerDecoderConfig& c) { c.num_quantizers += 1; },
         "decoder.quantizer.rvq_rest.vq.layers.3._codebook.cluster_usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qwen3AudioTokenizerDecoderConfig config = decoder.config();
        c.edit(config);
        try {
            load_weights(*decoder.source(), config, decoder.context().backend(), decoder.context().backend_type(),
                         assets::TensorStorageType::f32, assets::TensorStorageType::f32);
            // Reached only when nothing was thrown. The failure is recorded without leaving the
            // loop, so the later cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.tensor));
        }
    }
}

}  // namespace
}  // namespace engine::codecs::qwen3
