/*
 * Turns one table of tensor names, shapes, scales and offsets into a checkpoint file. The entry
 * builder walks the table in order, draws each tensor from a single seeded stream and adds its
 * offset, then bends one tensor or the entry list for the requested variant. The file writer
 * appends the caller's extra entries, picks the metadata, encodes the image in memory and stores
 * it. The order of the table is part of the data: moving, adding or resizing a row changes the
 * values of the tensors drawn after it.
 */
#include "tests/support/model_writers/deepfilternet2_model_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {
namespace {

// A draw lies within the scale around the offset, so weights fall in [0.75, 1.25) and running
// variances in [0.5, 1.5), well away from zero where the normalization divides by their root.
void add_batch_norm(std::vector<DeepFilterNet2TensorSpec>& list, const std::string& base, std::int64_t channels) {
    list.push_back({base + ".weight", {channels}, 0.25f, 1.0f});
    list.push_back({base + ".bias", {channels}, 0.1f, 0.0f});
    list.push_back({base + ".running_mean", {channels}, 0.1f, 0.0f});
    list.push_back({base + ".running_var", {channels}, 0.5f, 1.0f});
}

// Depthwise [64, 1, 1, 3], pointwise [64, 64, 1, 1] and batch norm 2.
void add_separable(std::vector<DeepFilterNet2TensorSpec>& list, const std::string& prefix) {
    // The scales follow the number of inputs per output so that signals keep their size: a uniform
    // draw has variance scale²/3, giving 3 x 0.25 / 3 = 0.25 here and 64 x 0.0144 / 3 = 0.31 for
    // the pointwise weights.
    list.push_back({prefix + ".0.weight", {64, 1, 1, 3}, 0.5f, 0.0f});
    list.push_back({prefix + ".1.weight", {64, 64, 1, 1}, 0.12f, 0.0f});
    add_batch_norm(list, prefix + ".2", 64);
}

// The 768 rows are the three stacked GRU weight blocks of 256 each. Both layers of a two-layer GRU
// take 256 inputs, which is also what the callers' input projections give with 8 groups of 32.
void add_gru(std::vector<DeepFilterNet2TensorSpec>& list, const std::string& prefix, float linear_in_scale,
             std::vector<std::int64_t> linear_in, int layers) {
    list.push_back({prefix + ".linear_in.0.weight", std::move(linear_in), linear_in_scale, 0.0f});
    for (int l = 0; l < layers; ++l) {
        const std::string suffix = "_l" + std::to_string(l);
        list.push_back({prefix + ".gru.weight_ih" + suffix, {768, 256}, 0.06f, 0.0f});
        list.push_back({prefix + ".gru.weight_hh" + suffix, {768, 256}, 0.06f, 0.0f});
        list.push_back({prefix + ".gru.bias_ih" + suffix, {768}, 0.1f, 0.0f});
        list.push_back({prefix + ".gru.bias_hh" + suffix, {768}, 0.1f, 0.0f});
    }
}

// Copies the floats as they lie in memory, so the host must be little-endian, as the safetensors
// format is.
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep
// references into it.
const std::vector<DeepFilterNet2TensorSpec>& deepfilternet2_tensor_specs() {
    static const std::vector<DeepFilterNet2TensorSpec> specs = [] {
        std::vector<DeepFilterNet2TensorSpec> list;
        list.push_back({"enc.erb_conv0.1.weight", {64, 1, 3, 3}, 0.3f, 0.0f});
        add_batch_norm(list, "enc.erb_conv0.2", 64);
        for (const char* prefix : {"enc.erb_conv1", "enc.erb_conv2", "enc.erb_conv3"}) add_separable(list, prefix);
        list.push_back({"enc.df_conv0.1.weight", {64, 1, 3, 3}, 0.3f, 0.0f});
        list.push_back({"enc.df_conv0.2.weight", {64, 64, 1, 1}, 0.12f, 0.0f});
        add_batch_norm(list, "enc.df_conv0.3", 64);
        add_separable(list, "enc.df_conv1");
        list.push_back({"enc.df_fc_emb.0.weight", {8, 384, 64}, 0.05f, 0.0f});
        add_gru(list, "enc.emb_gru", 0.09f, {8, 128, 32}, 1);
        list.push_back({"enc.lsnr_fc.0.weight", {1, 256}, 0.06f, 0.0f});
        list.push_back({"enc.lsnr_fc.0.bias", {1}, 0.1f, 0.0f});
        add_gru(list, "erb_dec.emb_gru", 0.17f, {8, 32, 32}, 2);
        list.push_back({"erb_dec.emb_gru.linear_out.0.weight", {8, 32, 64}, 0.17f, 0.0f});
        for (const char* prefix : {"erb_dec.conv3p", "erb_dec.conv2p", "erb_dec.conv1p", "erb_dec.conv0p"}) {
            list.push_back({std::string(prefix) + ".0.weight", {64, 1, 1, 1}, 0.8f, 0.0f});
            add_batch_norm(list, std::string(prefix) + ".1", 64);
        }
        for (const char* prefix : {"erb_dec.convt3", "erb_dec.convt2", "erb_dec.convt1"}) add_separable(list, prefix);
        list.push_back({"erb_dec.conv0_out.0.weight", {1, 64, 1, 3}, 0.25f, 0.0f});
        add_batch_norm(list, "erb_dec.conv0_out.1", 1);
        add_gru(list, "df_dec.df_gru", 0.17f, {8, 32, 32}, 2);
        list.push_back({"df_dec.df_fc_a.0.weight", {1, 256}, 0.06f, 0.0f});
        list.push_back({"df_dec.df_fc_a.0.bias", {1}, 0.1f, 0.0f});
        list.push_back({"df_dec.df_out.0.weight", {8, 32, 120}, 0.17f, 0.0f});
        list.push_back({"df_dec.df_convp.1.weight", {10, 32, 5, 1}, 0.08f, 0.0f});
        list.push_back({"df_dec.df_convp.2.weight", {10, 10, 1, 1}, 0.3f, 0.0f});
        add_batch_norm(list, "df_dec.df_convp.3", 10);
        // Drawn like the other weights, so its entries take both signs within 0.05 instead of
        // forming a real filter bank.
        list.push_back({"mask.erb_inv_fb", {32, 481}, 0.05f, 0.0f});
        return list;
    }();
    return specs;
}

// Throws unless the values fill the shape exactly: dims {2, 3} need 6 values. Without this the
// entry's byte count could contradict its shape.
engine::io::SafeTensorWriteEntry deepfilternet2_f32_entry(const std::string& name, const std::vector<std::int64_t>& dims,
                                                          const std::vector<float>& values) {
    if (static_cast<std::int64_t>(values.size()) != element_count(dims)) {
        throw std::runtime_error("deepfilternet2 writer: value count does not fill the shape of " + name);
    }
    return {name, "F32", dims, f32_bytes(values)};
}

std::vector<engine::io::SafeTensorWriteEntry> deepfilternet2_model_entries(std::uint64_t seed,
                                                                           DeepFilterNet2ModelVariant variant) {
    TensorFileBuilder builder(seed);
    for (const DeepFilterNet2TensorSpec& spec : deepfilternet2_tensor_specs()) {
        // The draw uses the table's shape and comes before any variant check. Each variant
        // therefore consumes the stream alike, and the tensors it leaves alone equal those of the
        // seeded model.
        std::vector<float> values = builder.values().uniform(element_count(spec.dims), spec.scale);
        for (float& value : values) value += spec.offset;
        std::vector<std::int64_t> dims = spec.dims;
        // Only the shape changes; the 32 x 481 = 15392 values stay in their drawn order and are
        // not transposed.
        if (variant == DeepFilterNet2ModelVariant::transposed_inverse_bank && spec.name == "mask.erb_inv_fb") dims = {481, 32};
        if (variant == DeepFilterNet2ModelVariant::missing_mask_running_var &&
            spec.name == "erb_dec.conv0_out.1.running_var") {
            // Skipping after the draw keeps the later decoder tensors at their seeded values.
            continue;
        }
        // Shape and values shrink together, so the entry stays consistent in itself and only
        // disagrees with the layer's 64 channels. The first 32 drawn values remain.
        if (variant == DeepFilterNet2ModelVariant::short_batch_norm_bias && spec.name == "enc.erb_conv0.2.bias") {
            dims = {32};
            values.resize(32);
        }
        builder.add(spec.name, dims, values);
    }
    std::vector<engine::io::SafeTensorWriteEntry> entries = builder.entries();
    if (variant == DeepFilterNet2ModelVariant::f16_tensor) {
        // 1.0 and -2.0 in half precision; no layer reads this tensor.
        entries.push_back({"extra.half_weight", "F16", {2}, {0x00, 0x3c, 0x00, 0xc0}});
    }
    return entries;
}

// Extra entries go after the model's own, and their names are not compared with those here. An
// existing file of the same name is replaced.
void write_deepfilternet2_model(const std::filesystem::path& directory, std::uint64_t seed,
                                DeepFilterNet2ModelVariant variant,
                                const std::vector<engine::io::SafeTensorWriteEntry>& extra) {
    std::vector<engine::io::SafeTensorWriteEntry> entries = deepfilternet2_model_entries(seed, variant);
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::vector<std::pair<std::string, std::string>> metadata;
    if (variant == DeepFilterNet2ModelVariant::lowercase_architecture) {
        metadata.emplace_back("architecture", "deepfilternet2");
    } else if (variant != DeepFilterNet2ModelVariant::no_metadata) {
        metadata.emplace_back("architecture", "DeepFilterNet2");
    }
    // Encoding finishes before the file is opened, so an exception from it leaves an earlier file
    // untouched.
    const std::vector<std::uint8_t> image = engine::io::encode_safetensors(entries, metadata);
    std::filesystem::create_directories(directory);
    std::ofstream file(directory / "deepfilternet2.safetensors", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // A failed open also leaves the stream in a failed state and makes the write do nothing, so
    // this one check covers both.
    if (!file) throw std::runtime_error("deepfilternet2 writer: cannot write " + (directory / "deepfilternet2.safetensors").string());
}

}  // namespace model_writers
