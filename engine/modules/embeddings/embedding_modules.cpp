/*
 * Builds table lookups as ggml graph nodes: indices are flattened, rows are fetched, and the
 * result is reshaped back to the indices' shape plus the embedding width. The indexed variants
 * delegate to the same lookup.
 */
#include "engine/modules/embeddings/embedding_modules.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

EmbeddingModule::EmbeddingModule(EmbeddingConfig config) : config_(config) {
    // Both fields default to 0, so a config left unfilled throws here.
    if (config.num_embeddings <= 0 || config.embedding_dim <= 0) {
        throw std::runtime_error("EmbeddingConfig dimensions must be positive");
    }
}

TensorValue EmbeddingModule::build(core::ModuleBuildContext& context, const TensorValue& indices,
                                   const TensorValue& weight) const {
    ggml_context* ctx = require_ggml(context);
    // Before the rank: ggml_get_rows asserts on any other index type.
    if (indices.tensor == nullptr || indices.tensor->type != GGML_TYPE_I32 || indices.type != GGML_TYPE_I32) {
        throw std::runtime_error("Embedding indices must be GGML_TYPE_I32");
    }
    // Rank 3 is the limit because the output has one dimension more and ggml tensors hold at most
    // 4.
    core::validate_rank_between(indices, 1, 3, "indices");
    core::validate_shape(weight, TensorShape::from_dims({config_.num_embeddings, config_.embedding_dim}), "weight");

    const std::int64_t count = indices.shape.num_elements();
    // One flat list serves every rank: indices [2, 5] with width 256 become [10], fetch rows [10,
    // 256] and end as [2, 5, 256].
    const TensorValue flat = core::reshape_tensor(context, indices, TensorShape::from_dims({count}));
    const TensorValue rows = core::wrap_tensor(ggml_get_rows(ctx, weight.tensor, flat.tensor),
                                               TensorShape::from_dims({count, config_.embedding_dim}), GGML_TYPE_F32);
    TensorShape output = indices.shape;
    output.rank += 1;
    // The old rank is the index of the first free slot, just behind the copied dimensions.
    output.dims[indices.shape.rank] = config_.embedding_dim;
    return core::reshape_tensor(context, rows, output);
}

template <const ModuleSchema* Schema>
IndexedEmbeddingModule<Schema>::IndexedEmbeddingModule(IndexedEmbeddingConfig config) : config_(config) {
    if (config.num_embeddings <= 0 || config.embedding_dim <= 0) {
        throw std::runtime_error("IndexedEmbeddingConfig dimensions must be positive");
    }
}

template <const ModuleSchema* Schema>
TensorValue IndexedEmbeddingModule<Schema>::build(core::ModuleBuildContext& context, const TensorValue& indices,
                                                  const TensorValue& weight) const {
    // The constructor has already refused non-positive sizes, so this temporary cannot throw for
    // them.
    const EmbeddingModule embedding({config_.num_embeddings, config_.embedding_dim});
    return embedding.build(context, indices, weight);
}

// The template's members are defined in this source file, so each schema used elsewhere needs an
// instantiation here to link.
template class IndexedEmbeddingModule<&kPitchEmbedSchema>;
template class IndexedEmbeddingModule<&kEnergyEmbedSchema>;
template class IndexedEmbeddingModule<&kCodebookLookupSchema>;

}  // namespace engine::modules
