// The CPU back end runs some short chains of row operations as one step of the graph instead of
// one per node (fewer barriers in decode steps): a residual sum with the RMS norm after it, a layer
// norm with the scale and shift rows that modulate it, chains of sums and products (a gated
// residual sum), a bias with the GELU after it, the per-head query and key norms with their
// rotations, and a key and a value row written to their caches (of one position: in the rotations'
// step), and a modulated layer norm (with the gated residual sum before it) computed in the prepare
// pass of the tiled q8_0 product that reads it. Each fused step must give the bits the nodes give one at a time (the back end's
// reference mode, which fuses nothing), at every thread count, with the graph allocator's
// in-place reuse of buffers, and where the conditions do not hold it must not fuse.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/engine/tensor-ext/deterministic_values.h"

namespace {

using tensor_ext_test::counting_cpu_backend;
using tensor_ext_test::deterministic_values;

// What a case puts in a graph: inputs (filled by the runner) and the outputs compared.
struct Built {
    std::vector<ggml_tensor*> inputs;
    std::vector<ggml_tensor*> outputs;
    std::vector<ggml_tensor*> positions;  // I32 inputs, filled with 0, 1, ...
    std::vector<ggml_tensor*> slots;      // I64 row indices, filled with 2, 3, ...
    std::vector<ggml_tensor*> quantized;  // q8_0 weights, filled like the inputs
};

using Builder = std::function<Built(ggml_context*, ggml_cgraph*)>;

struct RunResult {
    std::vector<std::vector<char>> outputs;
    int steps = 0;
};

// Builds and runs the case on its own back end; counts the steps at one thread (the abort
// callback is asked once after each step there).
RunResult run(const Builder& build, int threads, bool reference) {
    ggml_init_params params{};
    params.mem_size = std::size_t{4} << 20;
    params.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(params));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    const Built built = build(ctx.get(), graph);
    for (ggml_tensor* t : built.inputs) ggml_set_input(t);
    for (ggml_tensor* t : built.quantized) ggml_set_input(t);
    for (ggml_tensor* t : built.positions) ggml_set_input(t);
    for (ggml_tensor* t : built.slots) ggml_set_input(t);
    for (ggml_tensor* t : built.outputs) {
        ggml_set_output(t);
        ggml_build_forward_expand(graph, t);
    }

    RunResult result;
    ggml_backend_ptr backend = counting_cpu_backend(threads, reference, &result.steps);

    // Caches and other tensors that are not graph nodes get a buffer of their own.
    ggml_backend_buffer_ptr leaves;
    {
        bool any = false;
        for (ggml_tensor* t = ggml_get_first_tensor(ctx.get()); t != nullptr; t = ggml_get_next_tensor(ctx.get(), t)) {
            any = any || (t->op == GGML_OP_NONE && t->view_src == nullptr);
        }
        if (any) {
            leaves.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
            ggml_backend_buffer_clear(leaves.get(), 0);
        }
    }
    ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator.get(), graph));

    std::uint32_t seed = 1;
    for (ggml_tensor* t : built.inputs) {
        const std::vector<float> v = deterministic_values(static_cast<std::size_t>(ggml_nelements(t)), seed++);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    for (ggml_tensor* t : built.quantized) {
        const std::vector<float> v = deterministic_values(static_cast<std::size_t>(ggml_nelements(t)), seed++);
        std::vector<char> q(ggml_nbytes(t));
        ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
        ggml_backend_tensor_set(t, q.data(), 0, q.size());
    }
    for (ggml_tensor* t : built.positions) {
        std::vector<std::int32_t> p(static_cast<std::size_t>(ggml_nelements(t)));
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::int32_t>(i + 5);
        ggml_backend_tensor_set(t, p.data(), 0, ggml_nbytes(t));
    }
    for (ggml_tensor* t : built.slots) {
        std::vector<std::int64_t> p(static_cast<std::size_t>(ggml_nelements(t)));
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::int64_t>(i + 2);
        ggml_backend_tensor_set(t, p.data(), 0, ggml_nbytes(t));
    }
    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor* t : built.outputs) {
        std::vector<char> bytes(ggml_nbytes(t));
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        result.outputs.push_back(std::move(bytes));
    }
    return result;
}

ggml_tensor* new_f32(ggml_context* ctx, std::int64_t n0, std::int64_t n1, std::int64_t n2 = 1) {
    return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n0, n1, n2);
}

// rows of width h: s = a + b; y = rms_norm(s) * w; the sum read again after the norm.
Builder residual_norm(std::int64_t h, std::int64_t rows) {
    return [=](ggml_context* ctx, ggml_cgraph*) {
        ggml_tensor* a = new_f32(ctx, h, rows);
        ggml_tensor* b = new_f32(ctx, h, rows);
        ggml_tensor* w = new_f32(ctx, h, 1);
        ggml_tensor* s = ggml_add(ctx, a, b);
        ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, s, 1e-6f), w);
        return Built{{a, b, w}, {ggml_add(ctx, y, s)}, {}, {}, {}};
    };
}

// rows of width h in `batch` groups: y = norm(x) * scale + shift, the scale and shift one row per
// group (or one for all), as a modulated layer norm gives them. A scale worked out in the graph
// (1 + a row) goes in before the norm when `scale_first`, as the modulation rows do.
Builder modulated_norm(std::int64_t h, std::int64_t rows, std::int64_t batch, std::int64_t modulation_rows,
                       bool computed_scale, bool scale_first, bool norm_also_output) {
    return [=](ggml_context* ctx, ggml_cgraph* graph) {
        ggml_tensor* x = new_f32(ctx, h, rows, batch);
        ggml_tensor* scale = new_f32(ctx, h, 1, modulation_rows);
        ggml_tensor* shift = new_f32(ctx, h, 1, modulation_rows);
        ggml_tensor* factor = computed_scale ? ggml_scale_bias(ctx, scale, 1.0f, 1.0f) : scale;
        if (scale_first) ggml_build_forward_expand(graph, factor);
        ggml_tensor* n = ggml_norm(ctx, x, 1e-6f);
        Built built{{x, scale, shift}, {ggml_add(ctx, ggml_mul(ctx, n, factor), shift)}, {}, {}, {}};
        if (norm_also_output) built.outputs.push_back(n);
        return built;
    };
}

// A gated residual sum of rows of width h: y = h + (branch + bias) * gate, the bias one row for all
// and the gate one row per group; h itself a sum worked out in the graph (its buffer may be reused
// in place) when `computed_h`, and an RMS norm after it when `norm_after`; with `modulated_after`,
// the next block's modulated layer norm reads the sum, which is an output as well.
Builder gated_residual(std::int64_t h, std::int64_t rows, std::int64_t batch, bool with_bias, bool computed_h,
                       bool norm_after, bool modulated_after = false) {
    return [=](ggml_context* ctx, ggml_cgraph*) {
        ggml_tensor* x = new_f32(ctx, h, rows, batch);
        ggml_tensor* x2 = new_f32(ctx, h, rows, batch);
        ggml_tensor* branch = new_f32(ctx, h, rows, batch);
        ggml_tensor* bias = new_f32(ctx, h, 1, 1);
        ggml_tensor* gate = new_f32(ctx, h, 1, batch);
        ggml_tensor* w = new_f32(ctx, h, 1, 1);
        ggml_tensor* residual = computed_h ? ggml_add(ctx, x, x2) : x;
        ggml_tensor* b = with_bias ? ggml_add(ctx, branch, bias) : branch;
        ggml_tensor* y = ggml_add(ctx, residual, ggml_mul(ctx, b, gate));
        if (norm_after) y = ggml_add(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, y, 1e-6f), w), y);
        Built built{{x, x2, branch, bias, gate, w}, {y}, {}, {}, {}};
        if (modulated_after) {
            ggml_tensor* scale = new_f32(ctx, h, 1, batch);
            ggml_tensor* shift = new_f32(ctx, h, 1, batch);
            built.inputs.insert(built.inputs.end(), {scale, shift});
            built.outputs.push_back(ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, 1e-6f), scale), shift));
        }
        return built;
    };
}

// A block's modulation rows read in place from a bank [rows_per_group * h, batch] (one row per
// group, the rows side by side): shift, scale and gate are views of the bank, and (1 + scale) a
// view of the bank plus one, worked out first for the whole bank. y = norm(x) * (1 + scale) +
// shift; with `gated`, x is first the gated residual sum x0 + (branch + bias) * gate.
Builder bank_rows_block(std::int64_t h, std::int64_t rows, std::int64_t batch, bool gated) {
    return [=](ggml_context* ctx, ggml_cgraph* graph) {
        const std::int64_t width = 7 * h;  // a few blocks' rows, this block's from the second on
        ggml_tensor* bank = new_f32(ctx, width, batch);
        ggml_tensor* one_plus = ggml_scale_bias(ctx, bank, 1.0f, 1.0f);
        ggml_build_forward_expand(graph, one_plus);
        const auto row = [&](ggml_tensor* of, std::int64_t index) {
            ggml_tensor* v = ggml_view_3d(ctx, of, h, 1, batch, of->nb[1], of->nb[1],
                                          static_cast<std::size_t>((1 + index) * h) * sizeof(float));
            ggml_build_forward_expand(graph, v);
            return v;
        };
        ggml_tensor* x0 = new_f32(ctx, h, rows, batch);
        ggml_tensor* branch = new_f32(ctx, h, rows, batch);
        ggml_tensor* bias = new_f32(ctx, h, 1, 1);
        ggml_tensor* x = gated ? ggml_add(ctx, x0, ggml_mul(ctx, ggml_add(ctx, branch, bias), row(bank, 2))) : x0;
        ggml_tensor* scale = row(one_plus, 1);
        ggml_tensor* shift = row(bank, 0);
        Built built{{bank, x0, branch, bias}, {ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-6f), scale), shift)},
                    {}, {}, {}};
        if (gated) built.outputs.push_back(x);
        return built;
    };
}

// A product's bias and the GELU after it, rows of width h in `batch` groups: y = gelu(x + bias), x
// a product worked out in the graph (its buffer reused in place) when `product`, the sum reshaped
// to one group of rows before the GELU when `reshaped`, the sum read again after the GELU when
// `sum_also_output`.
Builder bias_gelu(std::int64_t h, std::int64_t rows, std::int64_t batch, bool product, bool reshaped,
                  bool sum_also_output) {
    return [=](ggml_context* ctx, ggml_cgraph*) {
        ggml_tensor* in = new_f32(ctx, 24, rows, batch);
        ggml_tensor* w = new_f32(ctx, 24, h);
        ggml_tensor* x = product ? ggml_mul_mat(ctx, w, in) : new_f32(ctx, h, rows, batch);
        ggml_tensor* bias = new_f32(ctx, h, 1, 1);
        ggml_tensor* sum = ggml_add(ctx, x, bias);
        ggml_tensor* activated = reshaped ? ggml_reshape_2d(ctx, sum, h, rows * batch) : sum;
        Built built{{in, w, bias}, {ggml_gelu(ctx, activated)}, {}, {}, {}};
        if (!product) built.inputs.push_back(x);
        if (sum_also_output) built.outputs.push_back(sum);
        return built;
    };
}

// A modulated layer norm of rows of width h in `batch` groups, read by a q8_0 product (out rows)
// through a reshape to one plane, as a linear module reads it: y = norm(x) * scale + shift, with
// `gated` x the gated residual sum x0 + branch * gate (an output too). With `gelu` the product's
// bias sum and GELU follow it, and with `second` another q8_0 product over that. With
// `norm_read` the norm's result is an output as well.
Builder norm_into_product(std::int64_t h, std::int64_t rows, std::int64_t batch, std::int64_t out, bool gated,
                          bool gelu, bool second, bool norm_read = false) {
    return [=](ggml_context* ctx, ggml_cgraph*) {
        ggml_tensor* x0 = new_f32(ctx, h, rows, batch);
        ggml_tensor* branch = new_f32(ctx, h, rows, batch);
        ggml_tensor* gate = new_f32(ctx, h, 1, batch);
        ggml_tensor* scale = new_f32(ctx, h, 1, batch);
        ggml_tensor* shift = new_f32(ctx, h, 1, batch);
        ggml_tensor* bias = new_f32(ctx, out, 1);
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, h, out);
        ggml_tensor* w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, out, h);
        ggml_tensor* x = gated ? ggml_add(ctx, x0, ggml_mul(ctx, branch, gate)) : x0;
        ggml_tensor* y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-6f), scale), shift);
        ggml_tensor* p = ggml_mul_mat(ctx, w, ggml_reshape_2d(ctx, y, h, rows * batch));
        if (gelu) p = ggml_gelu(ctx, ggml_add(ctx, p, bias));
        if (second) p = ggml_mul_mat(ctx, w2, p);
        Built built{{x0, branch, gate, scale, shift, bias}, {p}, {}, {}, {w, w2}};
        if (gated) built.outputs.push_back(x);
        if (norm_read) built.outputs.push_back(y);
        return built;
    };
}

// A sum with itself in the middle of a chain: the chain stops before it.
Builder doubled_product(std::int64_t h, std::int64_t rows) {
    return [=](ggml_context* ctx, ggml_cgraph*) {
        ggml_tensor* a = new_f32(ctx, h, rows);
        ggml_tensor* g = new_f32(ctx, h, 1);
        ggml_tensor* p = ggml_mul(ctx, a, g);
        return Built{{a, g}, {ggml_add(ctx, p, p)}, {}, {}, {}};
    };
}

// A packed projection of `steps` positions: query heads and key heads normalised per head and
// rotated, the keys and the values written to caches of 8 slots at slots 2, 3, ...
Builder heads_and_cache(std::int64_t d, std::int64_t nq, std::int64_t nk, std::int64_t steps, int mode, int n_dims,
                        bool mul_also_output, ggml_type cache_type = GGML_TYPE_F32) {
    return [=](ggml_context* ctx, ggml_cgraph*) {
        const std::int64_t width = d * (nq + 2 * nk);
        ggml_tensor* qkv = new_f32(ctx, width, steps);
        ggml_tensor* wq = new_f32(ctx, d, 1);
        ggml_tensor* wk = new_f32(ctx, d, 1);
        ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, steps);
        ggml_tensor* slots = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, steps);
        ggml_tensor* key_cache = ggml_new_tensor_2d(ctx, cache_type, d * nk, 8);
        ggml_tensor* value_cache = ggml_new_tensor_2d(ctx, cache_type, d * nk, 8);
        const std::size_t f = sizeof(float);
        ggml_tensor* q = ggml_view_3d(ctx, qkv, d, nq, steps, d * f, qkv->nb[1], 0);
        ggml_tensor* k = ggml_view_3d(ctx, qkv, d, nk, steps, d * f, qkv->nb[1], d * nq * f);
        ggml_tensor* v = ggml_view_2d(ctx, qkv, d * nk, steps, qkv->nb[1], d * (nq + nk) * f);
        ggml_tensor* q_mul = ggml_mul(ctx, ggml_rms_norm(ctx, q, 1e-6f), wq);
        ggml_tensor* q_rot = ggml_rope_ext(ctx, q_mul, pos, nullptr, n_dims, mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f,
                                           0.0f);
        ggml_tensor* k_rot = ggml_rope_ext(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, k, 1e-6f), wk), pos, nullptr, n_dims,
                                           mode, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        ggml_tensor* keys = ggml_set_rows(ctx, key_cache, ggml_reshape_2d(ctx, k_rot, d * nk, steps), slots);
        ggml_tensor* vals = ggml_set_rows(ctx, value_cache, v, slots);
        Built built{{qkv, wq, wk}, {q_rot, keys, vals}, {pos}, {slots}, {}};
        if (mul_also_output) {
            built.outputs.push_back(q_mul);
        }
        return built;
    };
}

struct Case {
    std::string name;
    Builder build;
    int fused_steps;    // steps at one thread with fusion
    int unfused_steps;  // one per computing node
};

TEST(CpuFusedRowSteps, GiveTheBitsOfTheNodesOneAtATime) {
    const Case cases[] = {
        // add+norm+mul, then the final add
        {"residual norm, one row", residual_norm(1024, 1), 2, 4},
        {"residual norm, rows over threads", residual_norm(96, 13), 2, 4},
        // both head groups in one step, both cache writes in one step; the writes of one position
        // in the groups' step
        {"neox heads, one step", heads_and_cache(128, 16, 8, 1, GGML_ROPE_TYPE_NEOX, 128, false), 1, 8},
        {"neox heads, one step, f16 caches",
         heads_and_cache(128, 16, 8, 1, GGML_ROPE_TYPE_NEOX, 128, false, GGML_TYPE_F16), 1, 8},
        {"heads narrower than a block of the value row, f16 caches",
         heads_and_cache(16, 4, 3, 1, GGML_ROPE_TYPE_NEOX, 16, false, GGML_TYPE_F16), 1, 8},
        {"neox heads, three steps", heads_and_cache(64, 6, 2, 3, GGML_ROPE_TYPE_NEOX, 64, false), 2, 8},
        {"normal heads, partial rotation", heads_and_cache(32, 4, 4, 2, 0, 16, false), 2, 8},
        // the query norm's product is read outside the chain: the query rotation stays a step of its own
        {"query product read elsewhere", heads_and_cache(64, 4, 2, 1, GGML_ROPE_TYPE_NEOX, 64, true), 4, 8},
        // layer norm, scale, shift in one step
        {"modulated norm, a row per group", modulated_norm(96, 13, 2, 2, false, false, false), 1, 3},
        {"modulated norm, one row for all groups", modulated_norm(1024, 5, 3, 1, false, false, false), 1, 3},
        {"modulated norm, scale worked out first", modulated_norm(64, 7, 2, 2, true, true, false), 2, 4},
        // the scale's own step sits between the norm and its product, or the norm is read elsewhere:
        // the norm is a step of its own, its scale and shift one more
        {"modulated norm, scale worked out in between", modulated_norm(64, 7, 2, 2, true, false, false), 3, 4},
        {"modulated norm read elsewhere", modulated_norm(64, 7, 2, 2, false, false, true), 2, 3},
        // sums and products in one step: the gate and the residual sum after a branch (and its bias)
        {"gated residual", gated_residual(96, 13, 2, false, false, false), 1, 2},
        {"gated residual with bias", gated_residual(300, 5, 2, true, false, false), 1, 3},
        {"gated residual onto a sum in place", gated_residual(64, 7, 2, true, true, false), 2, 4},
        // the residual sum before an RMS norm keeps its own fusion with the norm
        {"gated residual before a norm", gated_residual(64, 7, 2, false, false, true), 3, 5},
        {"a product added to itself", doubled_product(64, 5), 2, 2},
        // the gated residual sum and the next block's modulated norm of it in one step, the sum
        // still written for its later readers
        {"gated residual and the modulated norm after it", gated_residual(1024, 13, 2, true, false, false, true), 1, 6},
        {"gated residual onto a sum in place, then its modulated norm",
         gated_residual(40, 7, 3, false, true, false, true), 2, 6},
        // the same with the modulation rows read in place from a bank, (1 + scale) worked out for
        // the whole bank in a step before
        {"modulated norm, rows of a bank", bank_rows_block(96, 13, 2, false), 2, 4},
        {"gated residual and its modulated norm, rows of a bank", bank_rows_block(1024, 9, 2, true), 2, 7},
        // a bias and the GELU after it in one step, rows of whole vectors or not; not where the
        // sum is read elsewhere
        {"bias and GELU", bias_gelu(2048, 9, 1, false, false, false), 1, 2},
        {"bias and GELU over a product's rows in place, rows of no whole vector",
         bias_gelu(37, 13, 2, true, false, false), 2, 3},
        {"bias and GELU through a reshape of the sum", bias_gelu(64, 7, 3, true, true, false), 2, 3},
        {"bias and GELU, the sum read elsewhere", bias_gelu(64, 7, 2, false, false, true), 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult reference = run(c.build, 1, true);
        EXPECT_EQ(reference.steps, c.unfused_steps);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const RunResult fused = run(c.build, threads, false);
            ASSERT_EQ(fused.outputs.size(), reference.outputs.size());
            for (std::size_t i = 0; i < fused.outputs.size(); ++i) {
                EXPECT_EQ(fused.outputs[i], reference.outputs[i]) << "output " << i;
            }
            if (threads == 1) {
                EXPECT_EQ(fused.steps, c.fused_steps);
            }
        }
    }
}

// A modulated norm computed in the prepare pass of the tiled q8_0 product that reads it, group by
// group of the product's columns, must give the bits of the same graph where the norm is a step
// of its own (its result read elsewhere too, so it is stored): the tiled product sums in its own
// order, so the reference mode is no comparison here. Alone, after a gated residual sum (still
// written for its readers), with the product's bias and GELU and a second product after them
// (which over more than one thread takes its columns from the first's stores), the columns'
// groups across planes and a last group of a few columns.
TEST(CpuFusedRowSteps, NormIntoProductGivesTheBitsOfTheStepsApart) {
    if (!(ggml_cpu_has_avx512() && ggml_cpu_has_avx512_vnni()) &&
        !(ggml_cpu_has_avx2() && ggml_cpu_has_fma() && ggml_cpu_has_f16c())) {
        GTEST_SKIP() << "the tiled q8_0 kernel needs AVX-512 VNNI, or AVX2 with FMA and F16C";
    }
    struct NormCase {
        std::string name;
        std::int64_t h, rows, batch, out;
        bool gated, gelu, second;
        int fused_steps;  // at one thread, the norm's own step gone
    };
    const NormCase cases[] = {
        {"modulated norm into a product", 64, 20, 2, 96, false, false, false, 1},
        {"gated residual and its modulated norm into a product", 1024, 15, 3, 64, true, false, false, 1},
        {"the same with the product's bias, GELU and a next product", 256, 300, 2, 160, true, true, true, 2},
        {"modulated norm into a product with its bias and GELU, 45 columns", 96, 15, 3, 64, false, true, false, 1},
    };
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Builder fusing = norm_into_product(c.h, c.rows, c.batch, c.out, c.gated, c.gelu, c.second);
        const Builder apart = norm_into_product(c.h, c.rows, c.batch, c.out, c.gated, c.gelu, c.second, true);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const RunResult want = run(apart, threads, false);
            const RunResult got = run(fusing, threads, false);
            ASSERT_EQ(got.outputs.size() + 1, want.outputs.size());
            for (std::size_t i = 0; i < got.outputs.size(); ++i) {
                EXPECT_EQ(got.outputs[i], want.outputs[i]) << "output " << i;
            }
            if (threads == 1) {
                EXPECT_EQ(got.steps, c.fused_steps);
                EXPECT_EQ(want.steps, c.fused_steps + 1);
            }
        }
    }
}

}  // namespace
