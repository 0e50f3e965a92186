#pragma once

// Bytes of the matrices one decode step of the CosyVoice3 language model reads (every layer's
// projections and the logits head; the embedding tables are read a row at a time), from the
// synthetic package's inventory, at q8_0 (34 bytes a block of 32 values) or f16.

#include <string>

#include "tests/support/model_writers/cosyvoice3_package_writer.h"

namespace bench_support {

inline double cosyvoice3_lm_step_bytes(const model_writers::CosyVoice3PackageOptions& options, bool q8_0) {
    const auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    double values = 0.0;
    for (const model_writers::SyntheticComponent& component : model_writers::cosyvoice3_package_inventory(options)) {
        for (const model_writers::SyntheticTensor& tensor : component.tensors) {
            const bool read = tensor.name == "llm_decoder.weight" ||
                              (tensor.name.rfind("llm.model.model.layers.", 0) == 0 && ends_with(tensor.name, "_proj.weight"));
            if (!read) continue;
            double count = 1.0;
            for (const std::int64_t extent : tensor.shape) count *= static_cast<double>(extent);
            values += count;
        }
    }
    return values * (q8_0 ? 34.0 / 32.0 : 2.0);
}

}  // namespace bench_support
