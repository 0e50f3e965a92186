/*
 * Loads the estimator's weights from a tensor source into one backend store and returns them as a
 * shared, read-only set. The sizes are copied from the config first, because the loader reads them
 * through a reference to the same object while it fills in the blocks. Each block helper builds
 * tensor names by extending a prefix and sets the CPU flags by which the graph code later picks
 * its nodes. One upload after the last load fills the store. A second function derives a copy that
 * runs through the separate, unfused nodes.
 */
#include "engine/codecs/s3gen/s3_flow_decoder_weights.h"

namespace engine::codecs::s3gen {
namespace {

constexpr std::uint64_t kDecoderWeightContextBytes = 2147483648;

using W = S3FlowDecoderWeights;

// Keeps references only, so the store, the source and the sizes must outlive it; the sizes have to
// be set before the first block is loaded.
class DecoderLoader {
public:
    DecoderLoader(core::BackendWeightStore& store, const assets::TensorSource& source, const W& sizes,
                  assets::TensorStorageType storage, bool cpu)
        : store_(store), source_(source), sizes_(sizes), storage_(storage), cpu_(cpu) {}

    // Applied to a time embedding per batch element.
    W::LinearWeights linear(const std::string& name, std::int64_t out, std::int64_t in, bool has_bias) {
        return load_flow_linear(store_, source_, name, out, in, has_bias, storage_);
    }

    // Applied to every frame.
    W::LinearWeights frame_linear(const std::string& name, std::int64_t out, std::int64_t in, bool has_bias) {
        return load_flow_frame_linear(store_, source_, name, out, in, has_bias, storage_, cpu_);
    }

    // Takes out before in, like the linears, whereas the block helpers below take in before out.
    W::Conv1dWeights conv(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel) {
        return load_flow_conv1d(store_, source_, name, out, in, kernel, storage_, cpu_);
    }

    W::CausalBlockWeights causal_block(const std::string& p, std::int64_t in, std::int64_t out) {
        W::CausalBlockWeights w;
        w.conv = conv(p + ".block.0", out, in, 3);
        // The norm runs over the convolution's result, so it has `out` values.
        w.norm = load_flow_layer_norm(store_, source_, p + ".block.2", out);
        w.cpu_nodes = cpu_;
        return w;
    }

    W::ResnetBlockWeights resnet_block(const std::string& p, std::int64_t in, std::int64_t out) {
        W::ResnetBlockWeights w;
        w.mlp = linear(p + ".mlp", out, sizes_.time_embed_dim, true);
        w.block1 = causal_block(p + ".block1", in, out);
        w.block2 = causal_block(p + ".block2", out, out);
        // A one-frame kernel brings the input to `out` channels so that it can be added to
        // block2's result. It is loaded even when in equals out, since the forward pass applies it
        // in every residual block.
        w.res_conv = conv(p + ".res_conv", out, in, 1);
        return w;
    }

    W::TransformerBlockWeights transformer_block(const std::string& p) {
        const std::int64_t d = sizes_.channels;
        const std::int64_t inner = sizes_.heads * sizes_.head_dim;
        W::TransformerBlockWeights w;
        w.heads = sizes_.heads;
        w.head_dim = sizes_.head_dim;
        w.cpu_attention = cpu_;
        w.norm1 = load_flow_layer_norm(store_, source_, p + ".norm1", d);
        if (cpu_) {
            // The order q, k, v is fixed: the attention slices the joined product by position.
            // With 8 heads of 64, inner is 512 and the queries are outputs 0-511, the keys
            // 512-1023 and the values 1024-1535. Only to_qkv is filled here and only the three
            // separate layers otherwise, matching the branch cpu_attention selects.
            w.to_qkv = load_flow_frame_linears_joined(
                store_, source_, {p + ".attn1.to_q", p + ".attn1.to_k", p + ".attn1.to_v"}, inner, d, storage_);
        } else {
            w.to_q = frame_linear(p + ".attn1.to_q", inner, d, false);
            w.to_k = frame_linear(p + ".attn1.to_k", inner, d, false);
            w.to_v = frame_linear(p + ".attn1.to_v", inner, d, false);
        }
        w.to_out = frame_linear(p + ".attn1.to_out.0", d, inner, true);
        w.norm3 = load_flow_layer_norm(store_, source_, p + ".norm3", d);
        w.ff_in = frame_linear(p + ".ff.net.0.proj", sizes_.ff_dim, d, true);
        w.ff_out = frame_linear(p + ".ff.net.2", d, sizes_.ff_dim, true);
        return w;
    }

    std::vector<W::TransformerBlockWeights> transformers(const std::string& p) {
        std::vector<W::TransformerBlockWeights> blocks;
        for (std::int64_t i = 0; i < sizes_.blocks_per_stage; ++i) {
            // The index is appended directly, so p must end in a dot: "x.1." gives "x.1.0",
            // "x.1.1" and so on.
            blocks.push_back(transformer_block(p + std::to_string(i)));
        }
        return blocks;
    }

    W::StageBlockWeights stage_block(const std::string& p, std::int64_t in) {
        W::StageBlockWeights w;
        w.resnet = resnet_block(p + ".0", in, sizes_.channels);
        w.transformers = transformers(p + ".1.");
        w.conv = conv(p + ".2", sizes_.channels, sizes_.channels, 3);
        return w;
    }

private:
    core::BackendWeightStore& store_;
    const assets::TensorSource& source_;
    const W& sizes_;
    assets::TensorStorageType storage_;
    bool cpu_;
};

}  // namespace

std::shared_ptr<const S3FlowDecoderWeights> load_s3_flow_decoder_weights(const assets::TensorSource& source,
                                                                        const core::ExecutionContext& execution,
                                                                        const S3GenConfig& config,
                                                                        const std::string& prefix,
                                                                        assets::TensorStorageType storage) {
    auto w = std::make_shared<W>();
    w->flow_mode = config.flow_mode;
    w->channels = config.decoder_channels;
    w->heads = config.decoder_heads;
    w->head_dim = config.decoder_head_dim;
    w->ff_dim = config.decoder_ff_dim;
    w->in_channels = config.decoder_in_channels;
    w->time_embed_dim = config.time_embed_dim;
    w->mid_blocks = config.decoder_mid_blocks;
    w->blocks_per_stage = config.decoder_blocks_per_stage;
    w->mel_channels = config.mel_channels;
    // Held as a plain pointer: the execution context must outlive any use of it through these
    // weights.
    w->execution = &execution;
    w->store = std::make_shared<core::BackendWeightStore>(execution.backend(), execution.backend_type(),
                                                          "s3gen.decoder.weights", kDecoderWeightContextBytes);
    DecoderLoader load(*w->store, source, *w, storage, execution.backend_type() == core::BackendType::cpu);
    // The prefix is joined as it stands, so a non-empty one must bring its own trailing dot.
    const std::string p = prefix + "decoder.estimator.";
    const std::int64_t d = w->channels;
    const std::int64_t e = w->time_embed_dim;
    w->time_mlp_linear_1 = load.linear(p + "time_mlp.linear_1", e, w->in_channels, true);
    w->time_mlp_linear_2 = load.linear(p + "time_mlp.linear_2", e, e, true);
    // Four inputs are stacked along the channels (x, mu, speaker, cond), each mel_channels wide:
    // 80 mel channels would give 320.
    w->down_blocks.push_back(load.stage_block(p + "down_blocks.0", 4 * config.mel_channels));
    for (std::int64_t m = 0; m < w->mid_blocks; ++m) {
        const std::string name = p + "mid_blocks." + std::to_string(m);
        W::MidBlockWeights mid;
        mid.resnet = load.resnet_block(name + ".0", d, d);
        mid.transformers = load.transformers(name + ".1.");
        w->mid_blocks_weights.push_back(std::move(mid));
    }
    // Twice the channels, because the down block's skip output is concatenated to the middle
    // blocks' result.
    w->up_blocks.push_back(load.stage_block(p + "up_blocks.0", 2 * d));
    w->final_block = load.causal_block(p + "final_block", d, d);
    w->final_proj = load.conv(p + "final_proj", config.mel_channels, d, 1);
    if (config.flow_mode == 1) {
        w->meanflow = true;
        // The embeddings of t and r are joined end to end, 2 * e values, and mixed back to e.
        w->time_embed_mixer = load.linear(p + "time_embed_mixer", e, 2 * e, false);
    }
    w->store->upload(execution.config().threads);  // the widening writers use the computation's threads
    return w;
}

S3FlowDecoderWeights with_unfused_block_tails(const S3FlowDecoderWeights& w) {
    // The copy shares the store and its tensors; only the flags differ. They are read on the CPU
    // paths alone, so elsewhere the copy builds the same graph.
    S3FlowDecoderWeights copy = w;
    const auto unfuse = [](S3FlowDecoderWeights::ResnetBlockWeights& resnet,
                           std::vector<S3FlowDecoderWeights::TransformerBlockWeights>& transformers) {
        resnet.block1.fused_tail = false;
        resnet.block2.fused_tail = false;
        for (auto& transformer : transformers) transformer.fused_norms = false;
    };
    for (auto& block : copy.down_blocks) unfuse(block.resnet, block.transformers);
    for (auto& block : copy.mid_blocks_weights) unfuse(block.resnet, block.transformers);
    for (auto& block : copy.up_blocks) unfuse(block.resnet, block.transformers);
    copy.final_block.fused_tail = false;
    return copy;
}

}  // namespace engine::codecs::s3gen
