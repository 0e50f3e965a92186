/*
 * Derives the names and shapes of the encoder's tensors from the architecture constants, without
 * reading a tensor. A small builder prepends the configured prefix and adds the usual suffixes of
 * a convolution or batch norm, while the public function walks the network from input to output:
 * head, TDNN, three dense blocks with their transitions, final projection. Channel counts are
 * carried along by arithmetic, so a changed constant moves the later shapes with it. The table is
 * moved out of the builder as the last step.
 */
#include "engine/modules/speaker/campplus_tensor_shapes.h"

#include <string>

namespace engine::modules {
namespace {

using Arch = CampplusArchitecture;

class CampplusShapes {
public:
    explicit CampplusShapes(const std::string& prefix) : prefix_(prefix + ".") {}

    void conv1d(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel) {
        table_.add(prefix_ + name + ".weight", {out, in, kernel});
        table_.add(prefix_ + name + ".bias", {out});
    }

    // The head's convolutions: with their own bias when merged, beside batch norm `bn` when not.
    void conv2d(const std::string& name, const std::string& bn, std::int64_t in, std::int64_t kernel) {
        const std::int64_t out = Arch::head_channels;
        table_.add(prefix_ + name + ".weight", {out, in, kernel, kernel});
        table_.add(prefix_ + name + ".bias", {out});
        batch_norm(bn, out);
    }

    void batch_norm(const std::string& name, std::int64_t channels) {
        for (const char* part : {".weight", ".bias", ".running_mean", ".running_var"}) {
            table_.add(prefix_ + name + part, {channels});
        }
    }

    // Leaves the builder's table moved from, so this is the last call on it.
    assets::ExpectedTensorShapes take() { return std::move(table_); }

private:
    std::string prefix_;
    assets::ExpectedTensorShapes table_;
};

}  // namespace

assets::ExpectedTensorShapes campplus_tensor_shapes(const CampplusEncoderConfig& config) {
    CampplusShapes t(config.prefix);
    const std::int64_t c = Arch::head_channels;
    t.conv2d("head.conv1", "head.bn1", 1, 3);
    t.conv2d("head.conv2", "head.bn2", c, 3);
    for (const char* block : {"head.layer1.0", "head.layer1.1", "head.layer2.0", "head.layer2.1"}) {
        const std::string name = block;
        t.conv2d(name + ".conv1", name + ".bn1", c, 3);
        t.conv2d(name + ".conv2", name + ".bn2", c, 3);
        t.conv2d(name + ".shortcut.0", name + ".shortcut.1", c, 1);
    }
    // The head's 32 channels at 10 frequency rows are flattened into 320 input channels.
    t.conv1d("xvector.tdnn.linear", Arch::tdnn_channels, 10 * c, 5);
    t.batch_norm("xvector.tdnn.nonlinear.batchnorm", Arch::tdnn_channels);
    for (int b = 0; b < 3; ++b) {
        const std::string block = "xvector.block" + std::to_string(b + 1);
        for (std::int64_t i = 1; i <= Arch::block_layers[b]; ++i) {
            const std::string layer = block + ".tdnnd" + std::to_string(i);
            // Dense growth: a layer reads the block's input plus 32 channels from each earlier
            // layer. Layer 12 of the first block reads 128 + 32 · 11 = 480.
            const std::int64_t in = Arch::block_channels[b] + Arch::growth * (i - 1);
            t.batch_norm(layer + ".nonlinear1.batchnorm", in);
            t.conv1d(layer + ".linear1", Arch::bottleneck, in, 1);
            t.batch_norm(layer + ".nonlinear2.batchnorm", Arch::bottleneck);
            t.conv1d(layer + ".cam_layer.linear_local", Arch::growth, Arch::bottleneck, 3);
            t.conv1d(layer + ".cam_layer.linear1", Arch::context_channels, Arch::bottleneck, 1);
            t.conv1d(layer + ".cam_layer.linear2", Arch::growth, Arch::context_channels, 1);
        }
        const std::string transit = "xvector.transit" + std::to_string(b + 1);
        // The transition halves the grown width: 128 + 32 · 12 = 512 becomes 256, which is the
        // next block's entry in block_channels. The last one takes 1024 to 512.
        const std::int64_t channels = Arch::block_channels[b] + Arch::growth * Arch::block_layers[b];
        t.batch_norm(transit + ".nonlinear.batchnorm", channels);
        t.conv1d(transit + ".linear", channels / 2, channels, 1);
    }
    // This norm sees the 512 channels before pooling; the dense layer after it reads 1024.
    t.batch_norm("xvector.out_nonlinear.batchnorm", Arch::stats_channels / 2);
    t.conv1d("xvector.dense.linear", config.embedding_size, Arch::stats_channels, 1);
    t.batch_norm("xvector.dense.nonlinear.batchnorm", config.embedding_size);
    return t.take();
}

}  // namespace engine::modules
