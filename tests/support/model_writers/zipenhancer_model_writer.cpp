/*
 * Holds the table of tensor names, shapes and value ranges of a ZipEnhancer network, and fills it
 * with seeded values to make a checkpoint file. Small helpers append rows for one building block
 * each, and the table is put together from them once. The checkpoint draws row by row from a
 * single stream, so the order of the rows decides the values: a row moved or inserted changes what
 * later rows get from the same seed.
 */
#include "tests/support/model_writers/zipenhancer_model_writer.h"

#include <cmath>

namespace model_writers {
namespace {

using Specs = std::vector<ZipEnhancerTensorSpec>;

// A sum over fan_in inputs grows with the root of their number, and this scale cancels that
// growth. A fan-in of 64 gives 0.125.
float fan_in_scale(std::int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); }

void add_conv(Specs& list, const std::string& prefix, std::vector<std::int64_t> dims) {
    // Needs four dims, output channels first. {64, 64, 1, 3} has a fan-in of 192 and so a scale of
    // about 0.072. Both numbers are read here because dims is moved into the weight's row below.
    const std::int64_t fan_in = dims[1] * dims[2] * dims[3];
    const std::int64_t out = dims[0];
    list.push_back({prefix + ".weight", std::move(dims), fan_in_scale(fan_in), 0.0f});
    list.push_back({prefix + ".bias", {out}, 0.1f, 0.0f});
}

// Instance norm weight and bias, then the PReLU slope.
void add_norm_prelu(Specs& list, const std::string& norm, const std::string& prelu, std::int64_t channels) {
    list.push_back({norm + ".weight", {channels}, 0.1f, 1.0f});
    list.push_back({norm + ".bias", {channels}, 0.1f, 0.0f});
    // The slope lies in [0.2, 0.3): 0.25 plus a draw of at most 0.05 either way.
    list.push_back({prelu + ".weight", {channels}, 0.05f, 0.25f});
}

void add_dense_block(Specs& list, const std::string& prefix) {
    for (int i = 0; i < 4; ++i) {
        const std::string layer = prefix + ".dense_block." + std::to_string(i);
        // The input grows by 64 channels per layer (64, 128, 192, 256), room for the block's input
        // and the outputs of all earlier layers side by side.
        add_conv(list, layer + ".1", {64, 64 * (i + 1), 2, 3});
        add_norm_prelu(list, layer + ".2", layer + ".3", 64);
    }
}

void add_linear(Specs& list, const std::string& prefix, std::int64_t out, std::int64_t in) {
    list.push_back({prefix + ".weight", {out, in}, fan_in_scale(in), 0.0f});
    list.push_back({prefix + ".bias", {out}, 0.1f, 0.0f});
}

void add_bypass(Specs& list, const std::string& name) { list.push_back({name, {64}, 0.1f, 0.2f}); }

void add_zipformer_layer(Specs& list, const std::string& p) {
    add_linear(list, p + ".self_attn_weights.in_proj", 112, 64);
    // Pushed directly because add_linear would also add a bias row. The scale is close to the
    // fan-in rule, 1/sqrt(24) or about 0.204.
    list.push_back({p + ".self_attn_weights.linear_pos.weight", {16, 24}, 0.2f, 0.0f});
    const std::pair<const char*, std::int64_t> feed_forwards[] = {
        {"feed_forward1", 192}, {"feed_forward2", 256}, {"feed_forward3", 320}};
    for (const auto& [block, hidden] : feed_forwards) {
        add_linear(list, p + "." + block + ".in_proj", hidden, 64);
        add_linear(list, p + "." + block + ".out_proj", 64, hidden);
    }
    // The two projections share no hidden width, unlike the feed-forward blocks: in_proj gives 144
    // values, three times the 48 that out_proj takes.
    add_linear(list, p + ".nonlin_attention.in_proj", 144, 64);
    add_linear(list, p + ".nonlin_attention.out_proj", 64, 48);
    for (const char* block : {"self_attn1", "self_attn2"}) {
        add_linear(list, p + "." + block + ".in_proj", 32, 64);
        add_linear(list, p + "." + block + ".out_proj", 64, 32);
    }
    for (const char* block : {"conv_module1", "conv_module2"}) {
        const std::string base = p + "." + block;
        add_linear(list, base + ".in_proj", 128, 64);
        // Depthwise, so each of the 64 filters sees one channel and the fan-in is just the 15
        // taps. add_conv cannot make this row, since it reads a fourth dim.
        list.push_back({base + ".depthwise_conv.weight", {64, 1, 15}, 0.25f, 0.0f});
        list.push_back({base + ".depthwise_conv.bias", {64}, 0.1f, 0.0f});
        add_linear(list, base + ".out_proj", 64, 64);
    }
    add_bypass(list, p + ".bypass_mid.bypass_scale");
    add_bypass(list, p + ".bypass.bypass_scale");
    // Empty dims make a scalar, for which element_count gives 1, so one value is drawn.
    list.push_back({p + ".norm.log_scale", {}, 0.1f, 0.0f});
    list.push_back({p + ".norm.bias", {64}, 0.1f, 0.0f});
}

void add_dual_encoder(Specs& list, const std::string& prefix) {
    add_zipformer_layer(list, prefix + ".f_layers.0");
    add_zipformer_layer(list, prefix + ".t_layers.0");
    add_bypass(list, prefix + ".bypass_layers.0.bypass_scale");
    add_bypass(list, prefix + ".bypass_layers.1.bypass_scale");
}

}  // namespace

const std::vector<ZipEnhancerTensorSpec>& zipenhancer_tensor_specs() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls share the same list.
    static const Specs specs = [] {
        Specs list;
        add_conv(list, "dense_encoder.dense_conv_1.0", {64, 2, 1, 1});
        add_norm_prelu(list, "dense_encoder.dense_conv_1.1", "dense_encoder.dense_conv_1.2", 64);
        add_dense_block(list, "dense_encoder.dense_block");
        add_conv(list, "dense_encoder.dense_conv_2.0", {64, 64, 1, 3});
        add_norm_prelu(list, "dense_encoder.dense_conv_2.1", "dense_encoder.dense_conv_2.2", 64);
        for (const char* encoder :
             {"TSConformer.encoders.0", "TSConformer.encoders.1", "TSConformer.encoders.2", "TSConformer.encoders.3"}) {
            const std::string e = encoder;
            // The last character is the encoder's index. Encoders 1 and 2 nest their layers one
            // level deeper, as in "TSConformer.encoders.1.encoder.f_layers.0", between the
            // downsampling biases and the combiner's scale; 0 and 3 hold the layers directly.
            if (e.back() == '1' || e.back() == '2') {
                list.push_back({e + ".downsample_t.bias", {2}, 0.5f, 0.0f});
                list.push_back({e + ".downsample_f.bias", {2}, 0.5f, 0.0f});
                add_dual_encoder(list, e + ".encoder");
                add_bypass(list, e + ".out_combiner.bypass_scale");
            } else {
                add_dual_encoder(list, e);
            }
        }
        add_dense_block(list, "mask_decoder.dense_block");
        add_conv(list, "mask_decoder.mask_conv.0.conv1", {128, 64, 1, 3});
        // The norm has 64 channels although the convolution before it gives 128, so its size must
        // not be taken from that row.
        add_norm_prelu(list, "mask_decoder.mask_conv.1", "mask_decoder.mask_conv.2", 64);
        add_conv(list, "mask_decoder.mask_conv.3", {1, 64, 1, 2});
        add_dense_block(list, "phase_decoder.dense_block");
        add_conv(list, "phase_decoder.phase_conv.0.conv1", {128, 64, 1, 3});
        add_norm_prelu(list, "phase_decoder.phase_conv.1", "phase_decoder.phase_conv.2", 64);
        add_conv(list, "phase_decoder.phase_conv_r", {1, 64, 1, 2});
        add_conv(list, "phase_decoder.phase_conv_i", {1, 64, 1, 2});
        return list;
    }();
    return specs;
}

TensorFileBuilder zipenhancer_checkpoint(std::uint64_t seed) {
    TensorFileBuilder builder(seed);
    for (const ZipEnhancerTensorSpec& spec : zipenhancer_tensor_specs()) {
        // Drawn here and not through add_random, which takes no offset. The offset is added after
        // the draw and leaves the stream alone: a draw of -0.02 with offset 0.25 is stored as
        // 0.23.
        std::vector<float> values = builder.values().uniform(element_count(spec.dims), spec.scale);
        for (float& value : values) value += spec.offset;
        builder.add(spec.name, spec.dims, values);
    }
    return builder;
}

void write_zipenhancer_model(const std::filesystem::path& directory, const TensorFileBuilder& checkpoint) {
    // Creates missing parents too, and an existing directory is fine.
    std::filesystem::create_directories(directory);
    checkpoint.write(directory / "zipenhancer.safetensors");
}

void write_zipenhancer_model(const std::filesystem::path& directory, std::uint64_t seed) {
    write_zipenhancer_model(directory, zipenhancer_checkpoint(seed));
}

}  // namespace model_writers
