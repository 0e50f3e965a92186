#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/execution_context.h"
#include "engine/models/chatterbox/s3_tokenizer.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"
#include "tests/support/model_writers/seeded_values.h"

namespace chatterbox_test {

// The full-size S3 tokenizer (1280 wide, 6 blocks, about 120 M values) without a file. Tensor N
// holds the shared writer's splitmix64 stream seeded with FNV-1a-64 of N, scaled as the S3
// tokenizer writer scales it; tools/fixtures/chatterbox/make_s3_tokenizer_fixture.py draws the
// same values.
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
            for (const char* n : {".attn_ln", ".mlp_ln"}) {
                add(p + n + ".weight", {h});
                add(p + n + ".bias", {h});
            }
            for (const char* n : {".attn.query", ".attn.key", ".attn.value", ".attn.out"}) {
                add(p + n + ".weight", {h, h});
                add(p + n + ".bias", {h});
            }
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
        for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
        return hash;
    }

protected:
    std::vector<float> make_values(const engine::assets::TensorMetadata& meta) const override {
        std::int64_t count = 1;
        for (std::int64_t d : meta.shape) count *= d;
        model_writers::SeededValues values(fnv1a64(meta.name));
        const std::string& n = meta.name;
        const auto ends = [&](const std::string& suffix) {
            return n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        const auto fan_in = [&](std::int64_t in) { return 1.0f / std::sqrt(static_cast<float>(in)); };
        if (ends("_ln.weight")) return values.uniform_between(count, 0.8f, 1.2f);
        if (ends(".attn.key.bias")) return values.uniform_between(count, 50.0f, 100.0f);  // never read
        if (ends("project_down.bias")) return values.uniform(count, 0.1f);
        if (ends(".bias")) return values.uniform(count, 0.05f);
        if (ends("conv1.weight")) return values.uniform(count, 2.0f * fan_in(128 * 3));
        if (ends("conv2.weight")) return values.uniform(count, 2.0f * fan_in(1280 * 3));
        if (ends("fsmn_block.weight")) return values.uniform(count, fan_in(31));
        if (ends("project_down.weight")) return values.uniform(count, 3.0f * fan_in(1280));
        return values.uniform(count, fan_in(meta.shape.back()));
    }
};

// The full-size tokenizer on the formula weights, F32 (a few seconds, about 0.6 GB).
inline std::unique_ptr<engine::models::chatterbox::S3TokenizerComponent> load_formula_tokenizer(
    const engine::core::ExecutionContext& context) {
    const S3TokenizerFormulaSource source;
    return std::make_unique<engine::models::chatterbox::S3TokenizerComponent>(
        engine::models::chatterbox::S3TokenizerComponent::load_from_source(source, context,
                                                                           engine::assets::TensorStorageType::f32));
}

}  // namespace chatterbox_test
