/*
 * Builds a batched matrix product by checking ranks, batch axes and the inner size, then
 * transposing rhs and handing it to ggml_mul_mat. The checks run first because the shape
 * arithmetic after them relies on equal ranks of at least 2.
 */
#include "engine/modules/elementwise/matmul_module.h"

#include <stdexcept>

#include "engine/modules/module_build.h"

namespace engine::modules {

using core::TensorValue;

TensorValue MatMulModule::build(core::ModuleBuildContext& context, const TensorValue& lhs,
                                const TensorValue& rhs) const {
    ggml_context* ctx = require_ggml(context);
    core::validate_rank_between(lhs, 2, 4, "lhs");
    const std::uint64_t rank = lhs.shape.rank;
    core::validate_rank_between(rhs, rank, rank, "rhs");
    for (std::uint64_t i = 0; i + 2 < rank; ++i) {
        if (lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("MatMul batch dimensions must match");
        }
    }
    if (lhs.shape.last_dim() != rhs.shape.dims[rank - 2]) {
        throw std::runtime_error("MatMul inner dimensions must match");
    }

    // ggml multiplies rows by rows, so rhs goes in as [..., N, K].
    const std::int64_t n = rhs.shape.last_dim();
    core::TensorShape transposed_shape = with_dim(rhs.shape, rank - 1, rhs.shape.dims[rank - 2]);
    transposed_shape = with_dim(transposed_shape, rank - 2, n);
    // The permuted view is made dense because ggml_mul_mat rejects a transposed first operand. For
    // lhs [3, 5] and rhs [5, 7], the shape becomes [7, 5] and the product is [3, 7].
    const TensorValue transposed =
        make_dense(context, core::wrap_tensor(ggml_permute(ctx, rhs.tensor, 1, 0, 2, 3), transposed_shape, rhs.type));
    ggml_tensor* product = ggml_mul_mat(ctx, transposed.tensor, lhs.tensor);
    return core::wrap_tensor(product, lhs.shape.with_last_dim(n), GGML_TYPE_F32);
}

}  // namespace engine::modules
