/*
 * Provides a tensor source that keeps a map from name to metadata and computes contents on demand.
 * Lookups go through find, which throws for an undeclared name, and the reading methods then get
 * their numbers from make_values. Raw reads encode those numbers in the declared dtype, whereas
 * float reads return them directly. Since reads use the current map, dtypes have to be changed
 * before the tensor is read. A derived source can declare its own tensors with add and override
 * make_values to change the numbers.
 */
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/tensor_conversion.h"
#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"

namespace chatterbox_test {

// A T3 checkpoint without a file: only names and shapes are held, and each tensor's F32 values
// are made from a formula when it is read, so a full-size load needs no 2 GB of test data.
class T3FormulaSource : public engine::assets::TensorSource {
public:
    // Sizes a test may shrink. The speaker width 256, the 32 queries and the feed-forward width
    // 4096 are fixed in the constructor and do not follow width.
    struct Layout {
        std::int64_t width = 1024;
        std::int64_t layers = 30;
        std::int64_t text_vocab = 704;
        std::int64_t speech_vocab = 8194;
        std::int64_t text_positions = 2050;
        std::int64_t speech_positions = 4100;
    };

    // Declares 21 tensors outside the layers and 9 for each layer, so the default layout has 21 +
    // 30 * 9 = 291 and a layout with no layers has 21.
    explicit T3FormulaSource(const Layout& layout) {
        const std::int64_t w = layout.width;
        add("cond_enc.spkr_enc.weight", {w, 256});
        add("cond_enc.spkr_enc.bias", {w});
        add("cond_enc.emotion_adv_fc.weight", {w, 1});
        add("cond_enc.perceiver.pre_attention_query", {1, 32, w});
        add("cond_enc.perceiver.attn.norm.weight", {w});
        add("cond_enc.perceiver.attn.norm.bias", {w});
        for (const char* p : {"to_q", "to_k", "to_v", "proj_out"}) {
            add(std::string("cond_enc.perceiver.attn.") + p + ".weight", {w, w});
            add(std::string("cond_enc.perceiver.attn.") + p + ".bias", {w});
        }
        add("text_emb.weight", {layout.text_vocab, w});
        add("speech_emb.weight", {layout.speech_vocab, w});
        add("text_pos_emb.emb.weight", {layout.text_positions, w});
        add("speech_pos_emb.emb.weight", {layout.speech_positions, w});
        add("tfmr.norm.weight", {w});
        add("text_head.weight", {layout.text_vocab, w});
        add("speech_head.weight", {layout.speech_vocab, w});
        for (std::int64_t i = 0; i < layout.layers; ++i) {
            const std::string prefix = "tfmr.layers." + std::to_string(i) + ".";
            add(prefix + "input_layernorm.weight", {w});
            add(prefix + "post_attention_layernorm.weight", {w});
            for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
                add(prefix + "self_attn." + p + ".weight", {w, w});
            }
            add(prefix + "mlp.gate_proj.weight", {4096, w});
            add(prefix + "mlp.up_proj.weight", {4096, w});
            add(prefix + "mlp.down_proj.weight", {w, 4096});
        }
    }

    // Adding a name again replaces its shape and dtype.
    void add(const std::string& name, std::vector<std::int64_t> shape, std::string dtype = "F32") {
        shapes_[name] = {name, std::move(dtype), std::move(shape)};
    }
    // Declares the tensor as stored in another dtype; its values are encoded on read.
    void set_dtype(const std::string& name, std::string dtype) { shapes_.at(name).dtype = std::move(dtype); }

    // Every matrix (rank 2 or more with whole 32-value rows) stored in that dtype.
    void store_matrices_as(const std::string& dtype) {
        for (auto& [name, meta] : shapes_) {
            // The last dimension is the row length. The emotion weight, shaped {width, 1},
            // therefore keeps its dtype, as do the rank 1 norms and biases, while the {1, 32,
            // width} query is changed at the default width. Tensors added afterwards are not
            // affected.
            if (meta.shape.size() >= 2 && meta.shape.back() % 32 == 0) {
                meta.dtype = dtype;
            }
        }
    }

    // Value i of a tensor: a small ramp whose phase depends on the name's length.
    static float value(const std::string& name, std::size_t i) {
        // The cast to a signed type comes before the subtraction, since an unsigned remainder
        // below 6 would wrap round. Results run from -0.06 to 0.06. For "text_emb.weight", 15
        // characters long, element 0 is 15 % 13 - 6 = -4, so -0.04, and element 1 is 22 % 13 - 6 =
        // 3, so 0.03. Names of equal length get equal values.
        return 0.01f * static_cast<float>(static_cast<std::int64_t>((i * 7 + name.size()) % 13) - 6);
    }

    using TensorSource::require_f32;

    // Declaring one require_f32 below would hide the base class overloads of that name, hence the
    // using declaration above.
    const std::filesystem::path& source_path() const override { return path_; }
    bool has_tensor(std::string_view name) const override { return shapes_.contains(std::string(name)); }
    engine::assets::TensorMetadata require_metadata(std::string_view name) const override { return find(name); }
    std::vector<engine::assets::TensorMetadata> tensors() const override {
        std::vector<engine::assets::TensorMetadata> out;
        // The map sorts by name as text, so layer 10 comes before layer 2.
        for (const auto& [name, meta] : shapes_) {
            out.push_back(meta);
        }
        return out;
    }
    engine::assets::RawTensorData require_tensor_data(std::string_view name) const override {
        const auto& meta = find(name);
        const std::vector<float> values = make_values(meta);
        // Encoding needs the shape as well as the values. The returned metadata carries the same
        // dtype, so a reader knows how to decode the bytes.
        if (meta.dtype != "F32") {
            const ggml_type type = engine::assets::ggml_type_for_tensor_dtype(meta.dtype);
            return engine::assets::RawTensorData{
                meta.name, meta.dtype, meta.shape,
                engine::assets::encode_f32_tensor_data(meta.name, values, engine::assets::shape_from_dims(meta.shape),
                                                       type)};
        }
        // Copied, not zeroed and then copied over.
        const auto* first = reinterpret_cast<const std::uint8_t*>(values.data());
        std::vector<std::uint8_t> bytes(first, first + values.size() * sizeof(float));
        return engine::assets::RawTensorData{meta.name, meta.dtype, meta.shape, std::move(bytes)};
    }
    // Returns the formula's floats whatever dtype is declared, so they show no loss from encoding.
    // An expected shape without a value skips the check.
    std::vector<float> require_f32(std::string_view name, const engine::assets::ExpectedShape& expected) const override {
        const auto& meta = find(name);
        if (expected && *expected != meta.shape) {
            throw std::runtime_error("tensor shape mismatch for " + std::string(name));
        }
        return make_values(meta);
    }
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const engine::assets::ExpectedShape& expected) const override {
        // Only absence gives an empty result; a declared tensor with the wrong shape still throws.
        return has_tensor(name) ? std::optional(require_f32(name, expected)) : std::nullopt;
    }
    std::int64_t require_i64_scalar(std::string_view name) const override {
        throw std::runtime_error("no integer scalar: " + std::string(name));
    }

protected:
    // For sources of other checkpoints, which declare their own tensors and formula.
    T3FormulaSource() = default;

    // Both reading paths call this, so an override changes raw and float reads together. It must
    // return as many values as the shape's product.
    virtual std::vector<float> make_values(const engine::assets::TensorMetadata& meta) const {
        std::size_t count = 1;
        for (std::int64_t d : meta.shape) {
            count *= static_cast<std::size_t>(d);
        }
        // value() repeats every 13 elements: one period, then copies of it (a full-size load
        // reads half a billion values).
        std::vector<float> period(13);
        for (std::size_t i = 0; i < period.size(); ++i) period[i] = value(meta.name, i);
        std::vector<float> values;
        values.reserve(count);
        while (values.size() + period.size() <= count) values.insert(values.end(), period.begin(), period.end());
        // The tail is shorter than a period, and it starts at element 0 because the copies before
        // it are whole. For 32 values, two periods give 26 and the tail adds 6; for fewer than 13
        // the tail is everything.
        values.insert(values.end(), period.begin(), period.begin() + static_cast<std::ptrdiff_t>(count - values.size()));
        return values;
    }

private:
    // The reference points into the map, so it stays valid until that entry is erased or the
    // source is destroyed.
    const engine::assets::TensorMetadata& find(std::string_view name) const {
        const auto found = shapes_.find(std::string(name));
        if (found == shapes_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return found->second;
    }

    std::filesystem::path path_ = "formula";
    std::map<std::string, engine::assets::TensorMetadata> shapes_;
};

}  // namespace chatterbox_test
