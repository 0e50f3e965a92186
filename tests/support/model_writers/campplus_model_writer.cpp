/*
 * Generates the tensors of a CAM++ speaker encoder, from the two-dimensional convolution head
 * through three densely connected blocks to the final embedding layer. One walk over the
 * architecture serves both batch-norm layouts: where a norm can be merged into the convolution
 * before it, the merged layout leaves the norm out and may give the convolution a bias instead.
 * The tensors go into a builder that the caller may share with other models, and
 * write_campplus_weights wraps this for a checkpoint of its own.
 */
#include "tests/support/model_writers/campplus_model_writer.h"

#include <cmath>

namespace model_writers {
namespace {

using Arch = engine::modules::CampplusArchitecture;
using engine::modules::CampplusBatchNormLayout;

// Keeps references to the builder and the options, so both must outlive it; the one use below is a
// temporary that ends with its statement.
class CampplusTensorWriter {
public:
    CampplusTensorWriter(TensorFileBuilder& builder, const CampplusWriterOptions& options)
        : builder_(builder), options_(options), merged_(options.layout == CampplusBatchNormLayout::merged) {}

    void write() {
        const std::int64_t c = Arch::head_channels;
        conv2d_with_bn("head.conv1", "head.bn1", 1, 3);
        conv2d_with_bn("head.conv2", "head.bn2", c, 3);
        for (const char* block : {"head.layer1.0", "head.layer1.1", "head.layer2.0", "head.layer2.1"}) {
            const std::string name = block;
            conv2d_with_bn(name + ".conv1", name + ".bn1", c, 3);
            conv2d_with_bn(name + ".conv2", name + ".bn2", c, 3);
            // Only the first unit of each head layer, whose name ends in 0, has a shortcut
            // convolution, with kernel 1.
            if (name.back() == '0') conv2d_with_bn(name + ".shortcut.0", name + ".shortcut.1", c, 1);
        }
        conv1d("xvector.tdnn.linear", Arch::tdnn_channels, 10 * c, 5, merged_ && options_.optional_biases);
        if (!merged_) batch_norm("xvector.tdnn.nonlinear.batchnorm", Arch::tdnn_channels, true);
        for (int b = 0; b < 3; ++b) {
            const std::string block = "xvector.block" + std::to_string(b + 1);
            for (std::int64_t i = 1; i <= Arch::block_layers[b]; ++i) {
                const std::string layer = block + ".tdnnd" + std::to_string(i);
                // Dense connections: each layer also sees the outputs of all layers before it in
                // the block, so the third one takes the block's channels plus twice the growth.
                const std::int64_t in = Arch::block_channels[b] + Arch::growth * (i - 1);
                // This norm comes before the layer's first convolution and stays separate in both
                // layouts, unlike nonlinear2, which follows linear1 and can be merged into it.
                batch_norm(layer + ".nonlinear1.batchnorm", in, true);
                conv1d(layer + ".linear1", Arch::bottleneck, in, 1, merged_ && options_.optional_biases);
                if (!merged_) batch_norm(layer + ".nonlinear2.batchnorm", Arch::bottleneck, true);
                conv1d(layer + ".cam_layer.linear_local", Arch::growth, Arch::bottleneck, 3, false);
                conv1d(layer + ".cam_layer.linear1", Arch::context_channels, Arch::bottleneck, 1, true);
                conv1d(layer + ".cam_layer.linear2", Arch::growth, Arch::context_channels, 1, true);
            }
            const std::string transit = "xvector.transit" + std::to_string(b + 1);
            // After the last layer the block's input and all its growth are joined, and the
            // transit convolution halves that width.
            const std::int64_t channels = Arch::block_channels[b] + Arch::growth * Arch::block_layers[b];
            batch_norm(transit + ".nonlinear.batchnorm", channels, true);
            conv1d(transit + ".linear", channels / 2, channels, 1, merged_ && options_.optional_biases);
        }
        if (!merged_) batch_norm("xvector.out_nonlinear.batchnorm", 512, true);
        conv1d("xvector.dense.linear", options_.embedding_size, Arch::stats_channels, 1, false);
        // The last norm has no learned scale or offset, so only its running statistics are
        // written, in either layout.
        batch_norm("xvector.dense.nonlinear.batchnorm", options_.embedding_size, false);
    }

private:
    std::string full(const std::string& name) const { return options_.prefix + "." + name; }

    void conv1d(const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel, bool bias) {
        // The scale falls with the square root of the number of inputs summed per output: 100
        // inputs give 0.17, 400 give 0.085.
        builder_.add_random(full(name) + ".weight", {out, in, kernel}, 1.7f / std::sqrt(float(in * kernel)));
        if (bias) builder_.add_random(full(name) + ".bias", {out}, 0.1f);
    }

    // Merged: the convolution with its bias. Separate: without bias, and the batch norm.
    void conv2d_with_bn(const std::string& name, const std::string& bn, std::int64_t in, std::int64_t kernel) {
        const std::int64_t out = Arch::head_channels;
        builder_.add_random(full(name) + ".weight", {out, in, kernel, kernel},
                            1.7f / std::sqrt(float(in * kernel * kernel)));
        if (merged_) {
            builder_.add_random(full(name) + ".bias", {out}, 0.1f);
        } else {
            batch_norm(bn, out, true);
        }
    }

    // The variance and the scale are drawn from ranges well above zero, so normalizing never
    // divides by a value near zero and no channel is switched off or flipped.
    void batch_norm(const std::string& name, std::int64_t channels, bool affine) {
        if (affine) {
            builder_.add_random_between(full(name) + ".weight", {channels}, 0.6f, 1.4f);
            builder_.add_random(full(name) + ".bias", {channels}, 0.2f);
        }
        builder_.add_random(full(name) + ".running_mean", {channels}, 0.2f);
        builder_.add_random_between(full(name) + ".running_var", {channels}, 0.5f, 1.5f);
    }

    TensorFileBuilder& builder_;
    const CampplusWriterOptions& options_;
    bool merged_;
};

}  // namespace

// Adds to the caller's builder without writing a file, so the encoder can share a checkpoint with
// other models or serve just for its layout.
void add_campplus_tensors(TensorFileBuilder& builder, const CampplusWriterOptions& options) {
    CampplusTensorWriter(builder, options).write();
}

void write_campplus_weights(const std::filesystem::path& path, const CampplusWriterOptions& options,
                            std::uint64_t seed) {
    TensorFileBuilder builder(seed);
    add_campplus_tensors(builder, options);
    builder.write(path);
}

}  // namespace model_writers
