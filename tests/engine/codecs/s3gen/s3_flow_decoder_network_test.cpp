// The estimator's one-node Mish on the CPU against the node chain it stands for, and the
// estimator whose convolution blocks end in one node against the graph with a node per step.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/codecs/s3gen/s3_flow_decoder_network.h"
#include "engine/codecs/s3gen/s3_flow_decoder_weights.h"
#include "engine/core/tensor_transfer.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpu-ext-products.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

TEST(S3FlowDecoderNetwork, CpuMishGivesTheBitsOfTheNodeChain) {
    // Overflowing exponentials, values near zero of both signs, and a spread of ordinary values.
    std::vector<float> values = {100.0f, 89.0f, 88.0f, -100.0f, -20.0f, 0.0f, -0.0f, 1e-30f, -1e-30f, 1.0f, -1.0f};
    model_writers::SeededValues seeded(9);
    const std::vector<float> spread = seeded.uniform(3 * 7 * 2 - static_cast<std::int64_t>(values.size()), 12.0f);
    values.insert(values.end(), spread.begin(), spread.end());

    StageGraph stage;
    ggml_context* ctx = stage.begin(testing::cpu_context(), 64, "context");
    ggml_tensor* x = pinned_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 7, 3, 2), "x");
    ggml_tensor* fused = cpu_mish_activation(ctx, x);
    ggml_tensor* chain = mish_activation(ctx, x, stage.constants);
    stage.finish({fused, chain}, 64, "allocation");
    ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
    stage.compute("compute");

    const std::vector<float> got = core::read_tensor_f32(fused);
    const std::vector<float> expected = core::read_tensor_f32(chain);
    ASSERT_EQ(got.size(), values.size());
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
            << "x = " << values[i] << ": " << got[i] << " vs " << expected[i];
    }
}

// The whole estimator with each convolution block's norm, Mish and the sum after it (the time
// embedding after the first block of a residual block, the residual path after its second) in
// one node, which also hands the frames to the transformer blocks laid out as they take them, and
// each transformer layer norm in the product after it (and, where both feed-forward weights are
// laid out as panels, the feed-forward in one node), against the same weights with a node for each
// step and a transposed copy: the same bits at any thread count, for frame counts that fill no
// whole block of frames, both flow modes, batch of two, layers narrow and wide enough for panels
// on either instruction set, and fewer nodes.
TEST(S3FlowDecoderNetwork, FusedBlockTailsGiveTheBitsOfTheSeparateNodes) {
    struct Case {
        std::string name;
        std::int32_t mode;
        std::int64_t frames;
        int threads;
        std::int64_t channels = 0;  // the decoder's width (its feed-forward four times it); 0: the tiny config's
    };
    const std::vector<Case> cases = {
        {"one frame, one thread", 0, 1, 1},
        {"frames past a block, three threads", 0, 37, 3},
        {"mean flow, eight threads", 1, 19, 8},
        {"wide layers, frames past a block, three threads", 0, 37, 3, 128},
        {"wide layers, mean flow, eight threads", 1, 50, 8, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3GenConfig config = model_writers::tiny_s3gen_config(c.mode);
        if (c.channels > 0) {
            config.decoder_channels = c.channels;
            config.decoder_head_dim = c.channels / config.decoder_heads;
            config.decoder_ff_dim = 4 * c.channels;
        }
        const testing::S3GenCheckpoint checkpoint(config, 12);
        core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, c.threads, {}});
        const auto fused = load_s3_flow_decoder_weights(*checkpoint.source(), context, config, "flow.",
                                                        assets::TensorStorageType::f32);
        const S3FlowDecoderWeights separate = with_unfused_block_tails(*fused);
        constexpr std::int64_t kBatch = 2;
        const std::int64_t channels = fused->mel_channels;

        StageGraph stage;
        ggml_context* ctx = stage.begin(context, 1 << 16, "context");
        const auto input = [&](const char* name, std::int64_t a, std::int64_t b, std::int64_t d = 1) {
            return pinned_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, b, d), name);
        };
        S3FlowDecoderGraphInputs in;
        in.x = input("x", c.frames, channels, kBatch);
        in.mu = input("mu", c.frames, channels, kBatch);
        in.t = input("t", fused->in_channels, kBatch);
        if (fused->meanflow) in.r = input("r", fused->in_channels, kBatch);
        in.spks = input("spks", channels, kBatch);
        in.cond = input("cond", c.frames, channels, kBatch);
        in.mask = pinned_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.frames, c.frames, fused->heads, kBatch),
                               "mask");
        ggml_tensor* one_node = build_s3_flow_decoder_estimator(ctx, *fused, in, stage.constants).output;
        ggml_tensor* node_each = build_s3_flow_decoder_estimator(ctx, separate, in, stage.constants).output;
        stage.finish({one_node, node_each}, 1 << 16, "allocation");
        const auto nodes_of = [&](ggml_tensor* output) {
            ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1 << 14, false);
            ggml_build_forward_expand(graph, output);
            return ggml_graph_n_nodes(graph);
        };
        EXPECT_LT(nodes_of(one_node), nodes_of(node_each));

        model_writers::SeededValues values(21);
        for (ggml_tensor* t : {in.x, in.mu, in.t, in.r, in.spks, in.cond}) {
            if (t == nullptr) continue;
            const std::vector<float> v = values.uniform(ggml_nelements(t), 2.0f);
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(ggml_nelements(in.mask)), ggml_fp32_to_fp16(0.0f));
        for (std::size_t i = 0; i < mask.size(); ++i) {
            // the last key frame hidden from every query, so the mask is read
            if (c.frames > 1 && static_cast<std::int64_t>(i) % c.frames == c.frames - 1) {
                mask[i] = ggml_fp32_to_fp16(-INFINITY);
            }
        }
        ggml_backend_tensor_set(in.mask, mask.data(), 0, ggml_nbytes(in.mask));

        const std::uint64_t before = ggml_cpu_channel_norm_mish_run();
        const std::uint64_t normed_before = ggml_cpu_normed_frame_linears_run();
        const std::uint64_t feed_forwards_before = ggml_cpu_frame_feed_forwards_run();
        stage.compute("compute");
        // two blocks in each residual block, and the final block
        const std::uint64_t resnets =
            fused->down_blocks.size() + fused->mid_blocks_weights.size() + fused->up_blocks.size();
        EXPECT_EQ(ggml_cpu_channel_norm_mish_run() - before, 2 * resnets + 1);
        // two layer norms in each transformer block
        std::uint64_t transformers = 0;
        for (const auto& block : fused->down_blocks) transformers += block.transformers.size();
        for (const auto& block : fused->mid_blocks_weights) transformers += block.transformers.size();
        for (const auto& block : fused->up_blocks) transformers += block.transformers.size();
        ASSERT_GT(transformers, 0u);
        // the feed-forward's own node where this build lays both of its weights out as panels; else
        // its first linear takes the norm
        const bool feed_forward_node = ggml_cpu_frame_linear_panel_width(config.decoder_ff_dim) > 0 &&
                                       ggml_cpu_frame_linear_panel_width(config.decoder_channels) > 0;
        if (c.channels > 0) {
            EXPECT_TRUE(feed_forward_node);
        }
        EXPECT_EQ(ggml_cpu_frame_feed_forwards_run() - feed_forwards_before, feed_forward_node ? transformers : 0u);
        EXPECT_EQ(ggml_cpu_normed_frame_linears_run() - normed_before, (feed_forward_node ? 1 : 2) * transformers);

        const std::vector<float> got = core::read_tensor_f32(one_node);
        const std::vector<float> expected = core::read_tensor_f32(node_each);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof(float)), 0)
                << "value " << i << ": " << got[i] << " vs " << expected[i];
        }
    }
}

}  // namespace
}  // namespace engine::codecs::s3gen
