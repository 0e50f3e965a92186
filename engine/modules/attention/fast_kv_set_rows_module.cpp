/*
 * Builds the graph nodes that store new key/value rows in a preallocated cache. Both entry points
 * check shapes, types and layout, then pass to scatter_rows, which flattens the cache to a
 * two-dimensional table, writes the rows at the given indices and restores the four-dimensional
 * shape. build takes one row per batch entry, and build_block takes several rows of a single
 * sequence. The returned tensor comes after the write node, so later reads have to go through it
 * to be ordered behind the write.
 */
#include "engine/modules/attention/fast_kv_set_rows_module.h"

#include <optional>
#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::ModuleBuildContext;
using core::TensorShape;
using core::TensorValue;

namespace {

bool is_cache_type(ggml_type type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16; }

bool is_index_type(ggml_type type) { return type == GGML_TYPE_I32 || type == GGML_TYPE_I64; }

// set_rows of `count` rows into the cache seen as [rows, heads * head_dim], returned in the
// cache's own shape. With a row stride the new rows are read through a strided 2-D view of
// that many bytes per row instead of a dense reshape. Direct mode makes the node depend on
// the caller's 4-D cache itself.
TensorValue scatter_rows(ModuleBuildContext& context, bool direct, const TensorValue& cache, const TensorValue& rows,
                         std::int64_t count, std::optional<std::size_t> row_stride, const TensorValue& indices) {
    ggml_context* ctx = require_ggml(context);
    const auto& c = cache.shape.dims;
    const std::int64_t width = c[2] * c[3];
    // ggml_set_rows addresses whole rows by one index, so batch and slot merge into the row number
    // and heads and head_dim into the row width. With 100 slots per entry, slot 7 of batch entry 1
    // is row 107.
    const TensorShape flat_cache = TensorShape::from_dims({c[0] * c[1], width});
    const TensorValue destination = core::reshape_tensor(context, cache, flat_cache);
    ggml_tensor* source = nullptr;
    if (row_stride) {
        // The view steps row_stride bytes between rows but reads width elements in a run, so the
        // heads of one row must lie back to back in memory. Gaps between rows are fine.
        source = ggml_view_2d(ctx, rows.tensor, width, count, *row_stride, 0);
    } else {
        // The CPU reads contiguous rows wherever they start (a slice of a packed projection);
        // elsewhere they are copied into a tensor of their own first.
        const bool readable = context.backend_type == core::BackendType::cpu && ggml_is_contiguous(rows.tensor);
        const TensorValue dense = readable ? rows : core::ensure_backend_addressable_layout(context, rows);
        source = core::reshape_tensor(context, dense, TensorShape::from_dims({count, width})).tensor;
    }
    ggml_tensor* node = ggml_set_rows(ctx, destination.tensor, source, indices.tensor);
    // Has to follow ggml_set_rows, which creates the node and its sources. It replaces just the
    // recorded dependency; the rows still go in through the flattened view.
    if (direct) {
        node->src[2] = cache.tensor;
    }
    // The node has the flat shape and the cache's element type, so it is wrapped that way before
    // being reshaped to what the caller passed in.
    return core::reshape_tensor(context, core::wrap_tensor(node, flat_cache, cache.type), cache.shape);
}

}  // namespace

TensorValue FastKVSetRowsModule::build(ModuleBuildContext& context, const TensorValue& cache, const TensorValue& row,
                                       const TensorValue& row_index) const {
    require_ggml(context);
    core::validate_rank_between(cache, 4, 4, "cache");
    const auto& c = cache.shape.dims;
    const std::int64_t batch = c[0];
    core::validate_shape(row, TensorShape::from_dims({batch, 1, c[2], c[3]}), "row");
    // Length 1 passes here for any batch, and the later batch test narrows that to a batch of one.
    if (!row_index.valid() || row_index.shape.rank != 1 ||
        (row_index.shape.dims[0] != 1 && row_index.shape.dims[0] != batch)) {
        throw std::runtime_error("FastKVSetRowsModule row_index must have shape {1} or {batch}");
    }
    if (!is_cache_type(cache.tensor->type) || row.tensor->type != GGML_TYPE_F32) {
        throw std::runtime_error("FastKVSetRowsModule requires an f32/f16/bf16 cache and an f32 row tensor");
    }
    if (!is_index_type(row_index.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule requires i32 or i64 row_index tensor");
    }
    // The cache is refused rather than made dense, since a dense copy would receive the write in
    // place of the caller's storage.
    if (!core::has_backend_addressable_layout(cache.tensor)) {
        throw std::runtime_error("FastKVSetRowsModule requires a contiguous cache tensor");
    }
    // One index cannot place several rows: with batch 4, three of them would have no destination.
    if (row_index.shape.dims[0] == 1 && batch != 1) {
        throw std::runtime_error("FastKVSetRowsModule single row_index mode requires batch size 1");
    }
    // Any mode other than 1 takes the standard path.
    const bool direct = config_.mode == 1;
    // nb[3] is the byte distance between batch entries, as ggml counts dimensions from the
    // innermost. The row's step axis has length 1, so consecutive entries are consecutive rows.
    return scatter_rows(context, direct, cache, row, batch,
                        direct ? std::optional<std::size_t>(row.tensor->nb[3]) : std::nullopt, row_index);
}

TensorValue FastKVSetRowsModule::build_block(ModuleBuildContext& context, const TensorValue& cache,
                                             const TensorValue& rows, const TensorValue& indices) const {
    core::validate_rank_between(cache, 4, 4, "cache");
    core::validate_rank_between(rows, 4, 4, "rows");
    const auto& c = cache.shape.dims;
    // The count is taken from rows itself; the shape checks below then tie the indices and the
    // remaining axes to it.
    const std::int64_t count = rows.shape.dims[1];
    core::validate_shape(rows, TensorShape::from_dims({1, count, c[2], c[3]}), "rows");
    core::validate_shape(indices, TensorShape::from_dims({count}), "indices");
    // A block longer than the cache is refused, as its rows could not all have slots of their own.
    // The missing-context test also sits here, so shape errors are reported first.
    if (context.ggml == nullptr || c[0] != 1 || count < 1 || c[1] < count || rows.tensor->type != GGML_TYPE_F32 ||
        !is_index_type(indices.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule block requires one sequence, f32 rows and integer indices");
    }
    if (!is_cache_type(cache.tensor->type) || !core::has_backend_addressable_layout(cache.tensor)) {
        throw std::runtime_error("FastKVSetRowsModule block cache type or layout is unsupported");
    }
    // No stride is passed, so even in direct mode a block goes through the dense reshape, and the
    // mode affects just the node's destination source.
    return scatter_rows(context, config_.mode == 1, cache, rows, count, std::nullopt, indices);
}

}  // namespace engine::modules
