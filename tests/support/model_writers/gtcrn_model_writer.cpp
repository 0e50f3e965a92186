/*
 * Fills one TensorFileBuilder with GTCRN tensors and writes it to a file. write_gtcrn_weights
 * lists the network from input to output, GTCRNWriter's block helpers split each part into layers,
 * and the layer helpers end in add(), which draws the values. The values come from the builder's
 * single stream, so the order of calls is part of the result: a call moved or inserted shifts the
 * values of the tensors after it.
 */
#include "tests/support/model_writers/gtcrn_model_writer.h"

#include <algorithm>

#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {
namespace {

class GTCRNWriter {
public:
    GTCRNWriter(TensorFileBuilder& builder, const GTCRNWriterOptions& options) : builder_(builder), options_(options) {}

    void add(const std::string& name, const std::vector<std::int64_t>& dims, float low, float high) {
        builder_.add_random_between(name, dims, low, high);
        // The tensor is taken out only after its values are drawn; testing omit first would shift
        // the stream for the tensors that follow.
        if (std::find(options_.omit.begin(), options_.omit.end(), name) != options_.omit.end()) builder_.remove(name);
    }

    // The bias length is dims[0], the output channels. The stream flag changes only the kernel's
    // name, never its shape or range.
    void conv(const std::string& name, bool stream, std::vector<std::int64_t> dims) {
        const std::int64_t out = dims[0];
        add(name + (stream && !options_.plain_decoder_kernels ? ".__stream_weight" : ".weight"), dims, -0.3f, 0.3f);
        add(name + ".bias", {out}, -0.05f, 0.05f);
    }

    void bn(const std::string& name, std::int64_t channels) {
        add(name + ".__bn_scale", {channels}, 0.6f, 1.2f);
        add(name + ".__bn_bias", {channels}, -0.05f, 0.05f);
    }

    void prelu(const std::string& name) { add(name + ".weight", {1}, 0.05f, 0.35f); }

    void linear(const std::string& name, std::int64_t out, std::int64_t in) {
        add(name + ".weight", {out, in}, -0.3f, 0.3f);
        add(name + ".bias", {out}, -0.1f, 0.1f);
    }

    // The first dimension is three times hidden because a GRU stacks the weights of its two gates
    // and its candidate state. The input width is 8 in each use here.
    void gru(const std::string& name, std::int64_t hidden) {
        add(name + ".weight_ih_l0", {3 * hidden, 8}, -0.3f, 0.3f);
        add(name + ".bias_ih_l0", {3 * hidden}, -0.1f, 0.1f);
        add(name + ".weight_hh_l0", {3 * hidden, hidden}, -0.3f, 0.3f);
        add(name + ".bias_hh_l0", {3 * hidden}, -0.1f, 0.1f);
    }

    void layer_norm(const std::string& name) {
        add(name + ".weight", {33, 16}, 0.8f, 1.2f);
        add(name + ".bias", {33, 16}, -0.05f, 0.05f);
    }

    // The kernel's second dimension is in / groups, so in must divide evenly: 16 channels in 2
    // groups give {16, 8, 1, 5}.
    void conv_block(const std::string& prefix, std::int64_t in, std::int64_t out, std::int64_t groups, bool stream) {
        conv(prefix + ".conv", stream, {out, in / groups, 1, 5});
        bn(prefix + ".bn", out);
        prelu(prefix + ".act");
    }

    void gt_block(const std::string& prefix, bool stream) {
        conv(prefix + ".point_conv1", stream, {16, 24, 1, 1});
        conv(prefix + ".point_conv2", stream, {8, 16, 1, 1});
        bn(prefix + ".point_bn1", 16);
        prelu(prefix + ".point_act");
        conv(prefix + ".depth_conv", stream, {16, 1, 3, 3});
        bn(prefix + ".depth_bn", 16);
        prelu(prefix + ".depth_act");
        bn(prefix + ".point_bn2", 8);
        gru(prefix + ".tra.att_gru", 16);
        linear(prefix + ".tra.att_fc", 8, 16);
    }

    void dpgrnn(const std::string& prefix) {
        // Two GRUs run in two directions with 4 units each, so 2 * 2 * 4 = 16 values reach
        // intra_fc. The inter pair has one direction with 8 units each, again 16.
        for (const char* rnn : {".intra_rnn.rnn1", ".intra_rnn.rnn2", ".intra_rnn.rnn1_reverse",
                                ".intra_rnn.rnn2_reverse"}) {
            gru(prefix + rnn, 4);
        }
        linear(prefix + ".intra_fc", 16, 16);
        layer_norm(prefix + ".intra_ln");
        gru(prefix + ".inter_rnn.rnn1", 8);
        gru(prefix + ".inter_rnn.rnn2", 8);
        linear(prefix + ".inter_fc", 16, 16);
        layer_norm(prefix + ".inter_ln");
    }

private:
    TensorFileBuilder& builder_;
    const GTCRNWriterOptions& options_;
};

}  // namespace

void write_gtcrn_weights(const std::filesystem::path& path, const GTCRNWriterOptions& options) {
    TensorFileBuilder builder(options.seed);
    GTCRNWriter w(builder, options);
    w.add("erb.erb_fc.weight", {64, 192}, -0.08f, 0.08f);
    w.add("erb.ierb_fc.weight", {192, 64}, -0.3f, 0.3f);
    w.conv_block("encoder.en_convs.0", 9, 16, 1, false);
    w.conv_block("encoder.en_convs.1", 16, 16, 2, false);
    for (int i = 2; i < 5; ++i) w.gt_block("encoder.en_convs." + std::to_string(i), false);
    w.dpgrnn("dpgrnn1");
    w.dpgrnn("dpgrnn2");
    for (int i = 0; i < 3; ++i) w.gt_block("decoder.de_convs." + std::to_string(i), true);
    w.conv_block("decoder.de_convs.3", 16, 16, 2, true);
    w.conv_block("decoder.de_convs.4", 16, 2, 1, true);
    // Drawn last, so the regular tensors keep their values whether or not this option is set.
    if (options.extra_tensors) {
        w.add("decoder.de_convs.0.point_conv1.weight", {16, 24, 1, 1}, -0.3f, 0.3f);
        w.add("training.step_count", {1}, 0.0f, 1.0f);
    }
    builder.write(path);
}

}  // namespace model_writers
