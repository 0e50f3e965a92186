/*
 * Describes model packages as lists of tensor names, shapes and ranges, and produces the values
 * only when a tensor is read. An inventory is filled by the builder methods or by the functions
 * for whole networks, then finished into a component with a prefix. The component becomes a tensor
 * source, and the converter gets one source per component to write a GGUF. A value depends on its
 * packed name, element index, seed and range, never on the order in which tensors were added or
 * read.
 */
#include "tests/support/model_writers/synthetic_package.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/assets/gguf_conversion.h"
#include "engine/model_spec/builtin_model_specs.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {
namespace {

namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

constexpr std::int64_t kTokenizerWidth = 1280;
constexpr std::int64_t kTokenizerMels = 128;
constexpr std::int64_t kTokenizerBlocks = 6;
constexpr std::int64_t kTokenizerFsmnKernel = 31;
constexpr std::int64_t kTokenizerDigits = 8;
constexpr std::int64_t kCampplusEmbedding = 192;

// Stateless counterpart of the scrambling in SeededValues: the caller supplies the counter, which
// is what lets any element be computed on its own.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : text) {
        // The cast matters where char is signed: a byte from 0x80 up would be sign-extended, flip
        // the upper bits of the hash and make keys differ between platforms.
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    }
    return hash;
}

// Also serves as the number of elements per row in row-major order. {128, 320, 5} gives 1600, and
// a rank-1 shape gives 1.
std::int64_t fan_in(const Shape& shape) {
    std::int64_t product = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) product *= shape[i];
    return product;
}

// Holds descriptions, not data. Each read computes the tensor again and caches nothing, so
// repeated reads cost time but return identical values, and memory is bounded by the tensors the
// caller keeps.
class SyntheticTensorSource final : public engine::assets::TensorSource {
public:
    SyntheticTensorSource(SyntheticComponent component, std::uint64_t seed)
        : component_(std::move(component)), seed_(seed), path_("synthetic:" + component_.prefix) {
        for (std::size_t i = 0; i < component_.tensors.size(); ++i) {
            // emplace keeps the first entry for a repeated name, so lookups would find only that
            // one while tensors() would list both. Names should be unique within a component.
            index_.emplace(component_.tensors[i].name, i);
        }
    }

    const fs::path& source_path() const override { return path_; }
    bool has_tensor(std::string_view name) const override { return index_.contains(std::string(name)); }
    engine::assets::TensorMetadata require_metadata(std::string_view name) const override {
        const SyntheticTensor& tensor = find(name);
        return {tensor.name, "F32", tensor.shape};
    }
    std::vector<engine::assets::TensorMetadata> tensors() const override {
        std::vector<engine::assets::TensorMetadata> records;
        for (const SyntheticTensor& tensor : component_.tensors) records.push_back({tensor.name, "F32", tensor.shape});
        // The listing is ordered by name, not by the order in which the inventory was filled.
        engine::assets::sort_by_name(records);
        return records;
    }
    engine::assets::RawTensorData require_tensor_data(std::string_view name) const override {
        const SyntheticTensor& tensor = find(name);
        const std::vector<float> values = synthetic_tensor_values(tensor, component_.prefix, seed_);
        std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return {tensor.name, "F32", tensor.shape, std::move(bytes)};
    }
    std::vector<float> require_f32(std::string_view name,
                                   const engine::assets::ExpectedShape& expected_shape) const override {
        const SyntheticTensor& tensor = find(name);
        // An unset expected shape accepts any shape. A mismatch throws before any values are
        // computed.
        if (expected_shape && *expected_shape != tensor.shape) {
            throw std::runtime_error("tensor shape mismatch for " + tensor.name);
        }
        return synthetic_tensor_values(tensor, component_.prefix, seed_);
    }
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const engine::assets::ExpectedShape& expected_shape) const override {
        return optional_f32_if_held(name, expected_shape);
    }
    std::int64_t require_i64_scalar(std::string_view name) const override {
        // Throws for held names as well, because every tensor here is F32.
        throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
    }

private:
    // The reference points into component_, which no method changes after construction, so it
    // stays valid as long as the source does.
    const SyntheticTensor& find(std::string_view name) const {
        const auto found = index_.find(std::string(name));
        if (found == index_.end()) throw std::runtime_error("missing tensor: " + std::string(name));
        return component_.tensors[found->second];
    }

    SyntheticComponent component_;
    std::uint64_t seed_;
    fs::path path_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

// The other builder methods all end up here, so every tensor starts with no fixed column.
void SyntheticInventory::add(std::string name, Shape shape, double low, double high) {
    tensors_.push_back(SyntheticTensor{std::move(name), std::move(shape), low, high});
}

void SyntheticInventory::symmetric(std::string name, Shape shape, double range) {
    add(std::move(name), std::move(shape), -range, range);
}

void SyntheticInventory::weight(std::string name, Shape shape, double factor) {
    // Computed before the call that moves shape away. {128, 320, 5} with factor 1 gives 1/√1600, a
    // range of ±0.025.
    const double range = factor / std::sqrt(static_cast<double>(fan_in(shape)));
    symmetric(std::move(name), std::move(shape), range);
}

void SyntheticInventory::bias(std::string name, std::int64_t width) {
    symmetric(std::move(name), {width}, 0.05);
}

void SyntheticInventory::linear(const std::string& name, std::int64_t out, std::int64_t in, bool with_bias) {
    weight(name + ".weight", {out, in});
    if (with_bias) bias(name + ".bias", out);
}

void SyntheticInventory::conv(const std::string& name, Shape shape, bool with_bias) {
    // Read first, because shape is moved into the weight on the next line and the bias still needs
    // the output count.
    const std::int64_t out = shape.front();
    weight(name + ".weight", std::move(shape));
    if (with_bias) bias(name + ".bias", out);
}

void SyntheticInventory::norm_scale(std::string name, std::int64_t width) {
    add(std::move(name), {width}, 0.8, 1.2);
}

void SyntheticInventory::layer_norm(const std::string& name, std::int64_t width) {
    norm_scale(name + ".weight", width);
    bias(name + ".bias", width);
}

void SyntheticInventory::batch_norm(const std::string& name, std::int64_t channels, bool affine) {
    // Without affine there is no weight or bias, and only the running statistics are written.
    if (affine) layer_norm(name, channels);
    symmetric(name + ".running_mean", {channels}, 0.1);
    add(name + ".running_var", {channels}, 0.5, 1.5);
}

// Applies to the most recently added tensor, so it must directly follow that call. After a layer
// helper with a bias it would hit the bias, and the inventory must not be empty.
void SyntheticInventory::fix_column(std::int64_t from_row, double value) {
    tensors_.back().fixed_from_row = from_row;
    tensors_.back().fixed_value = value;
}

SyntheticComponent SyntheticInventory::finish(std::string prefix) {
    // The exchange leaves the inventory empty, so the same object can go on to collect the next
    // component.
    return {std::move(prefix), std::exchange(tensors_, {})};
}

std::uint64_t synthetic_tensor_key(std::string_view packed_name, std::uint64_t seed) {
    // The seed is mixed before it meets the name hash, so neighbouring seeds such as 1 and 2 alter
    // bits across the whole word rather than just the lowest ones.
    return mix64(fnv1a64(packed_name) ^ mix64(seed));
}

std::vector<float> synthetic_tensor_values(const SyntheticTensor& tensor, std::string_view prefix, std::uint64_t seed) {
    // The prefix is part of the key, so tensors of the same name in two components get different
    // values. Renaming a component therefore changes all its values.
    const std::uint64_t key = synthetic_tensor_key(std::string(prefix) + "/" + tensor.name, seed);
    std::vector<float> values(static_cast<std::size_t>(element_count(tensor.shape)));
    const double span = tensor.high - tensor.low;
    std::uint64_t counter = key;
    for (float& value : values) {
        // Stepping before the first use means element 0 uses key plus one step, element 1 key plus
        // two, and so on.
        counter += kGolden;
        // The top 24 bits over 2^24 give a u in [0, 1). For a range of 0.8 to 1.2, a u of 0.5
        // gives 1.0; staying in double until the cast leaves a single rounding to float.
        const double u = static_cast<double>(mix64(counter) >> 40) / 16777216.0;
        value = static_cast<float>(tensor.low + span * u);
    }
    // Overwrites after the fill, so fixing a column leaves the other elements as they were. For
    // shape {4, 3} and a first row of 2 it sets indices 6 and 9. Tensors of rank 1 are left alone.
    if (tensor.fixed_from_row >= 0 && tensor.shape.size() >= 2) {
        const std::int64_t columns = fan_in(tensor.shape);
        for (std::int64_t row = tensor.fixed_from_row; row < tensor.shape.front(); ++row) {
            values[static_cast<std::size_t>(row * columns)] = static_cast<float>(tensor.fixed_value);
        }
    }
    return values;
}

engine::assets::TensorSourcePtr make_synthetic_tensor_source(SyntheticComponent component, std::uint64_t seed) {
    return std::make_shared<const SyntheticTensorSource>(std::move(component), seed);
}

void add_synthetic_campplus_tensors(SyntheticInventory& inventory) {
    const std::string p = "speaker_encoder.";
    inventory.conv(p + "head.conv1", {32, 1, 3, 3}, true);
    for (const char* layer : {"head.layer1", "head.layer2"}) {
        for (int block = 0; block < 2; ++block) {
            const std::string name = p + layer + "." + std::to_string(block);
            inventory.conv(name + ".conv1", {32, 32, 3, 3}, true);
            inventory.conv(name + ".conv2", {32, 32, 3, 3}, true);
            // Only the first block of each layer has a shortcut convolution.
            if (block == 0) inventory.conv(name + ".shortcut.0", {32, 32, 1, 1}, true);
        }
    }
    inventory.conv(p + "head.conv2", {32, 32, 3, 3}, true);
    inventory.conv(p + "xvector.tdnn.linear", {128, 320, 5}, true);
    constexpr std::int64_t layers[] = {12, 24, 16};
    constexpr std::int64_t channels[] = {128, 256, 512};
    for (int b = 0; b < 3; ++b) {
        const std::string block = p + "xvector.block" + std::to_string(b + 1) + ".tdnnd";
        for (std::int64_t i = 1; i <= layers[b]; ++i) {
            const std::string layer = block + std::to_string(i);
            // Each layer's input is 32 channels wider than the one before, matching the 32 outputs
            // of linear_local. The first block runs from 128 to 480 in its twelfth layer.
            const std::int64_t in = channels[b] + 32 * (i - 1);
            inventory.batch_norm(layer + ".nonlinear1.batchnorm", in, true);
            inventory.conv(layer + ".linear1", {128, in, 1}, true);
            inventory.conv(layer + ".cam_layer.linear_local", {32, 128, 3}, false);
            inventory.conv(layer + ".cam_layer.linear1", {64, 128, 1}, true);
            inventory.conv(layer + ".cam_layer.linear2", {32, 64, 1}, true);
        }
        const std::string transit = p + "xvector.transit" + std::to_string(b + 1);
        // Width after the last layer of the block, which the transit halves: 512 to 256, 1024 to
        // 512, and 1024 to 512. The first two results must equal the next entry of channels.
        const std::int64_t c = channels[b] + 32 * layers[b];
        inventory.batch_norm(transit + ".nonlinear.batchnorm", c, true);
        inventory.conv(transit + ".linear", {c / 2, c, 1}, true);
    }
    inventory.conv(p + "xvector.dense.linear", {kCampplusEmbedding, 1024, 1}, false);
    // The last norm has no scale or shift, and the convolution before it has no bias.
    inventory.batch_norm(p + "xvector.dense.nonlinear.batchnorm", kCampplusEmbedding, false);
}

void add_synthetic_s3_tokenizer_tensors(SyntheticInventory& inventory) {
    const std::string e = "tokenizer.encoder.";
    inventory.conv(e + "conv1", {kTokenizerWidth, kTokenizerMels, 3}, true);
    inventory.conv(e + "conv2", {kTokenizerWidth, kTokenizerWidth, 3}, true);
    for (std::int64_t i = 0; i < kTokenizerBlocks; ++i) {
        const std::string block = e + "blocks." + std::to_string(i);
        inventory.layer_norm(block + ".attn_ln", kTokenizerWidth);
        inventory.linear(block + ".attn.query", kTokenizerWidth, kTokenizerWidth, true);
        // The key projection has no bias here, unlike query, value and out.
        inventory.linear(block + ".attn.key", kTokenizerWidth, kTokenizerWidth, false);
        inventory.linear(block + ".attn.value", kTokenizerWidth, kTokenizerWidth, true);
        inventory.linear(block + ".attn.out", kTokenizerWidth, kTokenizerWidth, true);
        inventory.conv(block + ".attn.fsmn_block", {kTokenizerWidth, 1, kTokenizerFsmnKernel}, false);
        inventory.layer_norm(block + ".mlp_ln", kTokenizerWidth);
        inventory.linear(block + ".mlp.0", 4 * kTokenizerWidth, kTokenizerWidth, true);
        inventory.linear(block + ".mlp.2", kTokenizerWidth, 4 * kTokenizerWidth, true);
    }
    inventory.linear("tokenizer.quantizer._codebook.project_down", kTokenizerDigits, kTokenizerWidth, true);
}

void add_synthetic_hift_tensors(SyntheticInventory& inventory, const engine::modules::HiftVocoderConfig& config) {
    // A layout builder serves for names and shapes alone. Reusing the shared writer keeps this
    // inventory in step with it when the vocoder's layout changes.
    TensorFileBuilder layout = TensorFileBuilder::layout();
    add_hift_vocoder_tensors(layout, config);
    add_synthetic_layout_tensors(inventory, layout.entries());
}

// Picks a range by the end of the name, and the first match wins. The named cases must come before
// the general ones: the F0 classifier's bias would otherwise fall to ±0.05 under ".bias", and
// running means would be taken for norm scales by the rank-1 test.
void add_synthetic_layout_tensors(SyntheticInventory& inventory,
                                  const std::vector<engine::io::SafeTensorWriteEntry>& layout) {
    for (const engine::io::SafeTensorWriteEntry& entry : layout) {
        const std::string& name = entry.name;
        if (name.ends_with(".original0")) {
            inventory.add(name, entry.shape, 0.4, 1.2);
        } else if (name.ends_with(".original1")) {
            inventory.symmetric(name, entry.shape, 1.0);
        } else if (name.ends_with(".alpha")) {
            inventory.add(name, entry.shape, 0.5, 1.5);
        } else if (name.ends_with("f0_predictor.classifier.weight")) {
            inventory.weight(name, entry.shape, 60.0);
        } else if (name.ends_with("f0_predictor.classifier.bias")) {
            inventory.add(name, entry.shape, 150.0,
                          190.0);  // F0 mostly voiced, 80 to 300 Hz
        } else if (name.ends_with("m_source.l_linear.weight")) {
            inventory.symmetric(name, entry.shape, 0.5);
        } else if (name.ends_with(".bias")) {
            inventory.bias(name, entry.shape.front());
        } else if (name.ends_with(".running_mean")) {
            inventory.symmetric(name, entry.shape, 0.1);
        } else if (name.ends_with(".running_var")) {
            inventory.add(name, entry.shape, 0.5, 1.5);
        } else if (name.ends_with(".pos_bias_u") || name.ends_with(".pos_bias_v")) {
            // These names do not end in ".bias", so without this case a {2, 16} tensor would be
            // treated as a matrix and get ±0.25.
            inventory.symmetric(name, entry.shape, 0.1);
        } else if (name.ends_with("input_embedding.weight")) {
            // A lookup table is not summed over its width, so fan-in scaling does not suit it; at
            // 32 columns that would shrink it to about ±0.18.
            inventory.symmetric(name, entry.shape, 1.0);
        } else if (entry.shape.size() == 1) {
            inventory.norm_scale(name, entry.shape.front());
        } else {
            inventory.weight(name, entry.shape);
        }
    }
}

std::string synthetic_weight_type_name(engine::assets::TensorStorageType type) {
    switch (type) {
        case engine::assets::TensorStorageType::f32:
            return "f32";
        case engine::assets::TensorStorageType::q8_0:
            return "q8_0";
        default:
            break;
    }
    // Any other type ends here, so an unsupported choice fails instead of yielding a misleading
    // name.
    throw std::runtime_error("synthetic packages support the weight types f32 and q8_0");
}

void write_synthetic_gguf(const fs::path& directory, const fs::path& gguf,
                          const std::vector<SyntheticComponent>& components, engine::assets::TensorStorageType type,
                          std::uint64_t seed, const std::string& family, const std::vector<std::string>& listed_files) {
    std::vector<engine::assets::TensorSourceInput> inputs;
    std::vector<engine::assets::TensorSourcePtr> sources;
    for (const SyntheticComponent& component : components) {
        // inputs and sources are parallel lists: entry i of both must describe the same component.
        // No file is created at the ".synthetic" path here; the values come from the source, which
        // takes its own copy of the component.
        inputs.push_back({directory / (component.prefix + ".synthetic"), component.prefix});
        sources.push_back(make_synthetic_tensor_source(component, seed));
    }
    const std::string spec(engine::model_spec::detail::builtin_model_specs().at(family));
    std::vector<engine::assets::GgufEmbeddedFileInput> listed;
    // Each listed file is read from the directory but recorded under its bare relative name.
    for (const std::string& name : listed_files) listed.push_back({directory / name, name});
    engine::assets::convert_tensor_sources_to_gguf(inputs, sources, gguf, type, true, true, directory, listed,
                                                   engine::assets::GgufEmbeddedModelSpec{family, spec}, {});
}

void write_text_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps line endings as given on every platform, and an existing file is replaced.
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Also catches a failed open, since writing to a stream that did not open leaves it in a
    // failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace model_writers
