/*
 * Lists the name and shape of each tensor the tokenizer's checkpoint has to hold, built from the
 * configuration alone: two convolutions, then `blocks` identical transformer blocks, then the
 * quantiser's projection.
 */
#include "engine/modules/speech_tokenizer/s3_tokenizer_tensor_shapes.h"

#include <string>

namespace engine::modules {

assets::ExpectedTensorShapes s3_tokenizer_tensor_shapes(const S3TokenizerConfig& config, std::int64_t blocks) {
    assets::ExpectedTensorShapes t;
    const std::int64_t h = config.hidden_size;
    const std::string e = config.prefix + ".encoder.";
    t.conv1d(e + "conv1", h, config.n_mels, config.conv_kernel_size);
    t.conv1d(e + "conv2", h, h, config.conv_kernel_size);
    for (std::int64_t i = 0; i < blocks; ++i) {
        const std::string block = e + "blocks." + std::to_string(i);
        t.layer_norm(block + ".attn_ln", h);
        t.linear(block + ".attn.query", h, h);
        // The key projection has no bias tensor, so false keeps one from being expected.
        t.linear(block + ".attn.key", h, h, false);
        t.linear(block + ".attn.value", h, h);
        t.linear(block + ".attn.out", h, h);
        // Depthwise kernel: the middle 1 means each of the h channels is filtered on its own.
        t.add(block + ".attn.fsmn_block.weight", {h, 1, config.fsmn_kernel_size});
        t.layer_norm(block + ".mlp_ln", h);
        t.linear(block + ".mlp.0", 4 * h, h);
        t.linear(block + ".mlp.2", h, 4 * h);
    }
    t.linear(config.prefix + ".quantizer._codebook.project_down", config.quantizer_dim, h);
    return t;
}

}  // namespace engine::modules
