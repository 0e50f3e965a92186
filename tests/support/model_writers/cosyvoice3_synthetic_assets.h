#pragma once

#include <memory>
#include <utility>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "tests/support/model_writers/cosyvoice3_package_writer.h"

namespace model_writers {

// Assets holding only the package's language model, read as float32 straight from the value
// formula (no file): what the language-model runtime needs, at any width and text vocabulary.
inline std::shared_ptr<const engine::models::cosyvoice3::CosyVoice3Assets> cosyvoice3_language_model_assets(
    const CosyVoice3PackageOptions& options) {
    auto assets = std::make_shared<engine::models::cosyvoice3::CosyVoice3Assets>();
    assets->hidden_size = options.hidden_size;
    assets->text_vocab_size = options.text_vocab_size;
    for (SyntheticComponent& component : cosyvoice3_package_inventory(options)) {
        if (component.prefix == "llm") assets->llm_weights = make_synthetic_tensor_source(std::move(component), options.seed);
    }
    return assets;
}

// Assets holding the package's flow decoder and vocoder, read as float32 straight from the value
// formula, with the estimator's dimensions of the options: what the flow and vocoder runtimes need.
inline std::shared_ptr<const engine::models::cosyvoice3::CosyVoice3Assets> cosyvoice3_flow_assets(
    const CosyVoice3PackageOptions& options) {
    auto assets = std::make_shared<engine::models::cosyvoice3::CosyVoice3Assets>();
    assets->flow_width = options.flow_width;
    assets->flow_depth = options.flow_blocks;
    assets->flow_heads = options.flow_width / assets->flow_head_dim;
    for (SyntheticComponent& component : cosyvoice3_package_inventory(options)) {
        if (component.prefix == "flow" || component.prefix == "hift") {
            auto& slot = component.prefix == "flow" ? assets->flow_weights : assets->hift_weights;
            slot = make_synthetic_tensor_source(std::move(component), options.seed);
        }
    }
    return assets;
}

}  // namespace model_writers
