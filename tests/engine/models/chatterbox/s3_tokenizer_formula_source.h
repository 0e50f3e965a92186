/*
 * Supplies the S3 tokenizer's weights from a formula so that tests can load the full-size model
 * without a checkpoint. The constructor lists tensor names and shapes through the inherited add,
 * and make_values fills a tensor from its name and shape alone, so the order of loading does not
 * change the weights. The loader at the end turns this source into a tokenizer component on the
 * given context.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"
#include "tests/support/model_writers/s3_tokenizer_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

namespace chatterbox_test {

// The full-size S3 tokenizer (1280 wide, 6 blocks, about 120 M values) without a file. Tensor N
// holds the writers' splitmix64 stream seeded with FNV-1a-64 of N, drawn by the S3 tokenizer
// writer's value rule; tools/fixtures/chatterbox/make_s3_tokenizer_fixture.py draws the same values.
class S3TokenizerFormulaSource final : public T3FormulaSource {
public:
    S3TokenizerFormulaSource() {
        const std::int64_t h = 1280;
        add("tokenizer.encoder.conv1.weight", {h, 128, 3});
        add("tokenizer.encoder.conv1.bias", {h});
        add("tokenizer.encoder.conv2.weight", {h, h, 3});
        add("tokenizer.encoder.conv2.bias", {h});
        for (int b = 0; b < 6; ++b) {
            const std::string p = "tokenizer.encoder.blocks." + std::to_string(b);
            // The leading dot belongs to the name, since p ends with the block number: block 0
            // gives tokenizer.encoder.blocks.0.attn_ln.weight.
            for (const char* n : {".attn_ln", ".mlp_ln"}) {
                add(p + n + ".weight", {h});
                add(p + n + ".bias", {h});
            }
            for (const char* n : {".attn.query", ".attn.key", ".attn.value", ".attn.out"}) {
                add(p + n + ".weight", {h, h});
                add(p + n + ".bias", {h});
            }
            // One filter of 31 taps per channel: the middle 1 is the number of channels each
            // filter reads, so this is a depthwise convolution.
            add(p + ".attn.fsmn_block.weight", {h, 1, 31});
            add(p + ".mlp.0.weight", {4 * h, h});
            add(p + ".mlp.0.bias", {4 * h});
            add(p + ".mlp.2.weight", {h, 4 * h});
            add(p + ".mlp.2.bias", {h});
        }
        add("tokenizer.quantizer._codebook.project_down.weight", {8, h});
        add("tokenizer.quantizer._codebook.project_down.bias", {8});
    }

    static std::uint64_t fnv1a64(const std::string& text) {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        // unsigned char keeps bytes above 127 from being sign-extended into the high bits, and the
        // product wraps modulo 2^64 as the hash needs. An empty text returns the starting value.
        for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
        return hash;
    }

protected:
    std::vector<float> make_values(const engine::assets::TensorMetadata& meta) const override {
        // The count is the product of the dimensions: {1280, 128, 3} gives 491520 values.
        std::int64_t count = 1;
        for (std::int64_t d : meta.shape) count *= d;
        model_writers::SeededValues values(fnv1a64(meta.name));
        static const engine::modules::S3TokenizerConfig config = model_writers::tiny_s3_tokenizer_config(20, 64);
        return model_writers::draw_s3_tokenizer_values(
            values, model_writers::s3_tokenizer_value_rule(meta.name, meta.shape, config), count);
    }
};

// The full-size tokenizer on the formula weights, F32 (a few seconds, about 0.6 GB).
inline std::unique_ptr<engine::models::chatterbox::S3TokenizerComponent> load_formula_tokenizer(
    const engine::core::ExecutionContext& context) {
    // The source ends with this call, so the component must not refer back to it.
    const S3TokenizerFormulaSource source;
    return std::make_unique<engine::models::chatterbox::S3TokenizerComponent>(
        engine::models::chatterbox::S3TokenizerComponent::load_from_source(source, context,
                                                                           engine::assets::TensorStorageType::f32));
}

}  // namespace chatterbox_test
