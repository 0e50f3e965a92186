#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/codecs/s3gen/flow_graph_ops.h"
#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"

// Every tensor of the S3Gen flow decoder (the flow-matching estimator) in one weight store, with
// the sizes its graph needs. Immutable after loading and shared with the decoder runners.

namespace engine::codecs::s3gen {

struct S3FlowDecoderWeights {
    using LinearWeights = FlowLinearWeights;
    using Conv1dWeights = FlowConv1dWeights;
    using LayerNormWeights = FlowLayerNormWeights;

    struct CausalBlockWeights {
        Conv1dWeights conv;   // ".block.0", kernel 3
        LayerNormWeights norm;  // ".block.2"
        // On the CPU the activation is one node.
        bool cpu_nodes = false;
        // On the CPU the norm, the activation and the sum after them are one node; false keeps a
        // node for each (the same bits), for comparing the two.
        bool fused_tail = true;
    };
    struct ResnetBlockWeights {
        LinearWeights mlp;
        CausalBlockWeights block1;
        CausalBlockWeights block2;
        Conv1dWeights res_conv;  // kernel 1
    };
    struct TransformerBlockWeights {
        std::int64_t heads = 0;
        std::int64_t head_dim = 0;
        // On the CPU the attention products read the projections in place, and the three
        // projections are one product (to_qkv); other back ends use to_q, to_k and to_v.
        bool cpu_attention = false;
        // On the CPU each layer norm is computed in the product after it; false keeps a node for
        // it (the same bits), for comparing the two.
        bool fused_norms = true;
        LayerNormWeights norm1;
        LinearWeights to_q;
        LinearWeights to_k;
        LinearWeights to_v;
        LinearWeights to_qkv;
        LinearWeights to_out;
        LayerNormWeights norm3;
        LinearWeights ff_in;
        LinearWeights ff_out;
    };
    // A down or an up block.
    struct StageBlockWeights {
        ResnetBlockWeights resnet;
        std::vector<TransformerBlockWeights> transformers;
        Conv1dWeights conv;  // kernel 3
    };
    struct MidBlockWeights {
        ResnetBlockWeights resnet;
        std::vector<TransformerBlockWeights> transformers;
    };

    std::int32_t flow_mode = 0;
    std::int64_t channels = 0;
    std::int64_t heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t ff_dim = 0;
    std::int64_t in_channels = 0;
    std::int64_t time_embed_dim = 0;
    std::int64_t mid_blocks = 0;
    std::int64_t blocks_per_stage = 0;
    std::int64_t mel_channels = 0;

    LinearWeights time_mlp_linear_1;
    LinearWeights time_mlp_linear_2;
    std::vector<StageBlockWeights> down_blocks;
    std::vector<MidBlockWeights> mid_blocks_weights;
    std::vector<StageBlockWeights> up_blocks;
    CausalBlockWeights final_block;
    Conv1dWeights final_proj;
    bool meanflow = false;
    LinearWeights time_embed_mixer;  // only with meanflow

    const core::ExecutionContext* execution = nullptr;
    std::shared_ptr<core::BackendWeightStore> store;
};

// Reads the decoder under prefix + "decoder.estimator." and uploads it once. The time mixer is
// looked up only with flow_mode 1.
std::shared_ptr<const S3FlowDecoderWeights> load_s3_flow_decoder_weights(const assets::TensorSource& source,
                                                                        const core::ExecutionContext& execution,
                                                                        const S3GenConfig& config,
                                                                        const std::string& prefix,
                                                                        assets::TensorStorageType storage);

// A copy of w (sharing its tensors) whose convolution blocks keep a node for each step after the
// convolution and whose transformer blocks keep a node for each layer norm: the same bits in more
// nodes, for comparing against the fused graph.
S3FlowDecoderWeights with_unfused_block_tails(const S3FlowDecoderWeights& w);

}  // namespace engine::codecs::s3gen
