#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Table lookups: I32 indices of rank 1 to 3 and a [num_embeddings, embedding_dim] table of any
// type ggml_get_rows reads give indices' shape + [embedding_dim], F32. Index values are not
// range-checked: callers supply valid ids.

namespace engine::modules {

struct EmbeddingConfig {
    std::int64_t num_embeddings = 0;
    std::int64_t embedding_dim = 0;
};

// Bins or codebook entries, then width.
struct IndexedEmbeddingConfig {
    std::int64_t num_embeddings = 0;
    std::int64_t embedding_dim = 0;
};

class EmbeddingModule {
public:
    // Throws "EmbeddingConfig dimensions must be positive".
    explicit EmbeddingModule(EmbeddingConfig config);

    const EmbeddingConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kEmbeddingSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& indices,
                            const core::TensorValue& weight) const;

private:
    EmbeddingConfig config_;
};

// The three variants differ from Embedding only in their schema and their constructor's text
// ("IndexedEmbeddingConfig dimensions must be positive").
template <const ModuleSchema* Schema>
class IndexedEmbeddingModule {
public:
    explicit IndexedEmbeddingModule(IndexedEmbeddingConfig config);

    const IndexedEmbeddingConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return Schema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& indices,
                            const core::TensorValue& weight) const;

private:
    IndexedEmbeddingConfig config_;
};

using PitchEmbedModule = IndexedEmbeddingModule<&kPitchEmbedSchema>;
using EnergyEmbedModule = IndexedEmbeddingModule<&kEnergyEmbedSchema>;
using CodebookLookupModule = IndexedEmbeddingModule<&kCodebookLookupSchema>;

extern template class IndexedEmbeddingModule<&kPitchEmbedSchema>;
extern template class IndexedEmbeddingModule<&kEnergyEmbedSchema>;
extern template class IndexedEmbeddingModule<&kCodebookLookupSchema>;

}  // namespace engine::modules
