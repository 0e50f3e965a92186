// The CPU matrix product of f32 and f16 weights by a frame sequence runs on panel tiles: each
// result one fused multiply-add chain over the depth in increasing order, started at 0 (for f16
// weights, of the columns rounded to f16), whatever the thread count, the tile edges (columns,
// rows and depth off the tile and panel sizes) or a batch of column sets; within float rounding
// of the back end's reference mode (the dot kernels). Products the tiles do not take (too few
// columns, columns that are not contiguous, the reference mode) keep the library's kernels. The
// frame linear (the CPU's product over a transposed weight) takes its bias and the residual sum or
// the GELU after it, and the layer norm of its frames before it, into its own node, with the bits
// of the separate steps; the feed-forward's two frame linears run as one node with the bits of the
// two.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu-ext-frames.h"
#include "ggml-cpu-ext-products.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/engine/tensor-ext/build_cpu_target.h"
#include "tests/engine/tensor-ext/deterministic_values.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

namespace {

using tensor_ext_test::cpu_backend;
using tensor_ext_test::deterministic_values;
using tensor_ext_test::make_context;

struct ProductCase {
    std::string name;
    std::int64_t depth, rows, cols, batch;
    ggml_type weight_type;
    bool permuted_columns = false;  // src1 a view with its batch and column dimensions swapped: not contiguous
};

struct ProductInputs {
    std::vector<float> weight;  // [rows][depth], the values the weight tensor holds
    std::vector<float> x;       // [batch][cols][depth]
};

ProductInputs product_inputs(const ProductCase& c) {
    ProductInputs in{deterministic_values(static_cast<std::size_t>(c.rows * c.depth), 3),
              deterministic_values(static_cast<std::size_t>(c.batch * c.cols * c.depth), 4)};
    if (c.weight_type == GGML_TYPE_F16) {
        for (float& v : in.weight) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    return in;
}

// The product on a CPU back end: [batch][cols][rows], and how many products ran on panel tiles.
struct PanelRun {
    std::vector<float> y;
    std::uint64_t panel_products = 0;
    bool settings_kept = false;  // the product node's op_params after the computes as before them
};

// With `computes` > 1 the graph first runs that many times less one on the columns negated, so a
// run that read a panel left by the one before would give the negated products.
PanelRun run_product(const ProductCase& c, const ProductInputs& in, int threads, bool reference, int computes = 1) {
    const auto ctx = make_context(std::size_t{1} << 20, true);
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), c.weight_type, c.depth, c.rows);
    ggml_tensor* x = c.permuted_columns ? ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.depth, c.batch, c.cols)
                                        : ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.depth, c.cols, c.batch);
    ggml_tensor* columns = c.permuted_columns ? ggml_permute(ctx.get(), x, 0, 2, 1, 3) : x;
    ggml_tensor* y = ggml_mul_mat(ctx.get(), w, columns);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);

    ggml_backend_ptr backend = cpu_backend(threads, reference);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    std::vector<std::uint8_t> bytes(ggml_nbytes(w));
    ggml_quantize_chunk(c.weight_type, in.weight.data(), bytes.data(), 0, c.rows, c.depth, nullptr);
    ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
    const auto set_columns = [&](const std::vector<float>& values) {
        if (c.permuted_columns) {
            // x holds [cols][batch][depth]: column j of batch entry b is x[j][b]
            std::vector<float> stored(values.size());
            for (std::int64_t b = 0; b < c.batch; ++b) {
                for (std::int64_t j = 0; j < c.cols; ++j) {
                    std::memcpy(&stored[static_cast<std::size_t>((j * c.batch + b) * c.depth)],
                                &values[static_cast<std::size_t>((b * c.cols + j) * c.depth)],
                                static_cast<std::size_t>(c.depth) * sizeof(float));
                }
            }
            ggml_backend_tensor_set(x, stored.data(), 0, ggml_nbytes(x));
        } else {
            ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
        }
    };
    std::array<std::int32_t, GGML_MAX_OP_PARAMS / sizeof(std::int32_t)> settings;
    std::memcpy(settings.data(), y->op_params, sizeof(settings));
    if (computes > 1) {
        std::vector<float> negated(in.x);
        for (float& v : negated) v = -v;
        set_columns(negated);
        for (int i = 1; i < computes; ++i) EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    }
    set_columns(in.x);
    const std::uint64_t before = ggml_cpu_panel_products_run();
    EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
    PanelRun result;
    result.panel_products = ggml_cpu_panel_products_run() - before;
    result.settings_kept = std::memcmp(settings.data(), y->op_params, sizeof(settings)) == 0;
    result.y.resize(static_cast<std::size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, result.y.data(), 0, ggml_nbytes(y));
    return result;
}

// Each result as the tiles define it: fmaf over the depth in order from 0, the columns rounded
// to f16 for f16 weights.
std::vector<float> chain_product(const ProductCase& c, const ProductInputs& in) {
    std::vector<float> y(static_cast<std::size_t>(c.batch * c.cols * c.rows));
    for (std::int64_t j = 0; j < c.batch * c.cols; ++j) {
        for (std::int64_t r = 0; r < c.rows; ++r) {
            float sum = 0.0f;
            for (std::int64_t p = 0; p < c.depth; ++p) {
                float v = in.x[static_cast<std::size_t>(j * c.depth + p)];
                if (c.weight_type == GGML_TYPE_F16) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
                sum = std::fma(in.weight[static_cast<std::size_t>(r * c.depth + p)], v, sum);
            }
            y[static_cast<std::size_t>(j * c.rows + r)] = sum;
        }
    }
    return y;
}

// Float rounding of a sum of `depth` products of values in [-1, 1): two summation orders differ by
// a few units of the running sum's magnitude per step. Both sides take the same f16-rounded
// columns for f16 weights, whose products are exact in float, so the bound is the same.
float product_rounding_bound(const ProductCase& c) { return 4e-6f * static_cast<float>(c.depth); }

TEST(CpuPanelProducts, OneChainPerResultOnEveryThreadCountAndNearTheReference) {
    const std::vector<ProductCase> cases = {
        {"the fewest columns, one row", 7, 1, 32, 1, GGML_TYPE_F32},
        {"columns, rows and depth off the tiles", 45, 13, 67, 1, GGML_TYPE_F32},
        {"depth over two panels, rows over two items", 1030, 101, 70, 1, GGML_TYPE_F32},
        {"a last panel of one vector and a part, depth over two panels", 1030, 23, 77, 1, GGML_TYPE_F32},
        {"a batch of column sets", 64, 20, 40, 3, GGML_TYPE_F32},
        {"f16 weights, off the tiles", 45, 13, 67, 1, GGML_TYPE_F16},
        {"f16 weights, depth over two panels", 600, 31, 129, 2, GGML_TYPE_F16},
        {"more column panels than the node marks ready", 3, 200, 24700, 1, GGML_TYPE_F32},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductInputs in = product_inputs(c);
        const std::vector<float> expected = chain_product(c, in);
        const PanelRun reference = run_product(c, in, 1, true);
        EXPECT_EQ(reference.panel_products, 0u);
        for (int threads : {1, 3, 4, 8}) {
            SCOPED_TRACE(threads);
            const PanelRun got = run_product(c, in, threads, false);
            EXPECT_EQ(got.panel_products, 1u);
            ASSERT_EQ(got.y.size(), expected.size());
            for (std::size_t i = 0; i < got.y.size(); ++i) {
                ASSERT_EQ(got.y[i], expected[i]) << "element " << i;
                ASSERT_NEAR(got.y[i], reference.y[i], product_rounding_bound(c)) << "element " << i;
            }
        }
    }
}

// The tiles run on the vectors the build is for (16 floats with AVX-512, 8 with AVX2, 4 with NEON,
// one at a time only in a portable x86 build): fewer is a build that lost its vector form, which
// every result test above still passes. A panel holds whole vectors.
TEST(CpuPanelProducts, TilesRunOnTheBuildsVectors) {
    const int lanes = ggml_cpu_f32_lane_width();
    EXPECT_EQ(lanes, build_cpu_target::f32_lanes()) << "CPU target " << QUILLMARSH_CPU_TARGET_NAME;
    const std::int64_t panel = ggml_cpu_frame_linear_panel_width(1024);
    EXPECT_GT(panel, 0);
    EXPECT_EQ(panel % lanes, 0) << panel;
}

// Each run of a node fills its panels again and waits for them: a panel marked ready by the run
// before must not be read before this run has filled it, so a run leaves no mark behind.
TEST(CpuPanelProducts, ANodeComputedAgainReadsItsNewColumns) {
    const std::vector<ProductCase> cases = {
        {"several row groups wait on each panel", 40, 500, 300, 1, GGML_TYPE_F32},
        {"f16 weights, a batch of column sets", 70, 300, 100, 2, GGML_TYPE_F16},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductInputs in = product_inputs(c);
        const std::vector<float> expected = chain_product(c, in);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const PanelRun got = run_product(c, in, threads, false, 3);
            EXPECT_EQ(got.panel_products, 1u);
            EXPECT_TRUE(got.settings_kept);
            ASSERT_EQ(got.y, expected);
        }
    }
}

TEST(CpuPanelProducts, ProductsTheTilesDoNotTakeKeepTheLibraryKernels) {
    const std::vector<ProductCase> cases = {
        {"one column short of the tiles' width", 40, 9, 31, 1, GGML_TYPE_F32},
        {"columns that are not contiguous", 40, 9, 48, 2, GGML_TYPE_F32, true},
        {"q8_0 weights", 64, 9, 48, 1, GGML_TYPE_Q8_0},
    };
    for (const ProductCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductInputs in = product_inputs(c);
        const PanelRun reference = run_product(c, in, 1, true);
        const PanelRun got = run_product(c, in, 4, false);
        EXPECT_EQ(got.panel_products, 0u);
        ASSERT_EQ(got.y.size(), reference.y.size());
        for (std::size_t i = 0; i < got.y.size(); ++i) {
            ASSERT_NEAR(got.y[i], reference.y[i], product_rounding_bound(c)) << "element " << i;
        }
    }
}

struct FrameLinearCase {
    std::string name;
    std::int64_t in, out, frames, batch;
    bool residual, gelu;
    bool norm = false;  // the frames layer-normalised first
    bool keys = false;  // with the norm: the middle third of the outputs also written transposed
    bool infinite_weight = false;  // one weight infinite: a column of infinite and NaN sums
};

// The frame linear with its bias and the step after it (and the norm before it) in one node
// against the product node and the library-extension nodes for each step, bit for bit; with the
// number of normed frame linears that ran.
struct FrameLinearRun {
    std::vector<float> y;
    std::vector<float> keys;  // the middle third of the outputs transposed, when the case has keys
    std::uint64_t normed = 0;
};

// Computes the graph twice, first on other frames than x's `frames` (values of seed 97), so that
// a second run that found the first's marks, counts or normalised frames left over gives other
// values; how many times `counter` went up in the second run.
std::uint64_t computed_after_other_frames(ggml_backend_t backend, ggml_cgraph* graph, ggml_tensor* x,
                                          const std::vector<float>& frames, std::uint64_t (*counter)()) {
    const std::vector<float> first_frames = deterministic_values(static_cast<std::size_t>(ggml_nelements(x)), 97);
    std::uint64_t runs = 0;
    for (const std::vector<float>* values : {&first_frames, &frames}) {
        ggml_backend_tensor_set(x, values->data(), 0, ggml_nbytes(x));
        const std::uint64_t before = counter();
        EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
        runs = counter() - before;
    }
    return runs;
}

// With laid_out the fused node reads the weight laid out as panels (ggml_cpu_frame_linear_pack).
FrameLinearRun frame_linear(const FrameLinearCase& c, int threads, bool fused, bool laid_out = false) {
    const auto ctx = make_context(std::size_t{1} << 20, true);
    ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.in, c.frames, c.batch);
    ggml_tensor* wt = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.out, c.in);
    const std::int64_t width = ggml_cpu_frame_linear_panel_width(c.out);
    ggml_tensor* panels =
        laid_out ? ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, c.in, c.out / width) : nullptr;
    ggml_tensor* fused_weight = laid_out ? panels : wt;
    ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.out);
    ggml_tensor* residual = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.out, c.frames, c.batch);
    ggml_tensor* scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.in);
    ggml_tensor* shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.in);
    ggml_tensor* y = nullptr;
    ggml_tensor* keys = nullptr;
    const std::int64_t third = c.out / 3;
    if (fused && c.norm) {
        y = ggml_cpu_frame_linear_normed(ctx.get(), x, scale, shift, 1e-5f, fused_weight,
                                         c.gelu || c.residual ? bias : nullptr, c.residual ? residual : nullptr, c.gelu,
                                         third, c.keys ? third : 0);
        if (c.keys) keys = ggml_cpu_frame_linear_keys(ctx.get(), y);
    } else if (c.norm) {
        ggml_tensor* normed = ggml_cpu_layer_norm(ctx.get(), x, scale, shift, 1e-5f);
        y = ggml_cpu_frame_linear(ctx.get(), normed, wt, c.gelu || c.residual ? bias : nullptr,
                                  c.residual ? residual : nullptr, c.gelu);
        if (c.keys) {
            keys = ggml_cpu_transpose_frames(
                ctx.get(), ggml_view_3d(ctx.get(), y, third, y->ne[1], y->ne[2], y->nb[1], y->nb[2],
                                        static_cast<std::size_t>(third) * sizeof(float)));
        }
    } else if (fused) {
        y = ggml_cpu_frame_linear(ctx.get(), x, fused_weight, bias, c.residual ? residual : nullptr, c.gelu);
    } else {
        ggml_tensor* product = ggml_cpu_frame_linear(ctx.get(), x, wt, nullptr, nullptr, false);
        y = c.gelu ? ggml_cpu_bias_gelu_erf(ctx.get(), product, bias)
                   : ggml_cpu_bias_residual(ctx.get(), product, bias, residual);
    }
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    if (keys != nullptr) ggml_build_forward_expand(graph, keys);
    ggml_backend_ptr backend = cpu_backend(threads, false);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    std::uint32_t seed = 21;
    for (ggml_tensor* t : {x, wt, bias, residual, scale, shift}) {
        const std::vector<float> values = deterministic_values(static_cast<std::size_t>(ggml_nelements(t)), seed++);
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    if (c.infinite_weight) {
        const float inf = INFINITY;
        ggml_backend_tensor_set(wt, &inf, static_cast<std::size_t>(2 * c.out + c.out / 2) * sizeof(float), sizeof inf);
    }
    if (laid_out) {
        std::vector<float> plain(static_cast<std::size_t>(ggml_nelements(wt)));
        ggml_backend_tensor_get(wt, plain.data(), 0, ggml_nbytes(wt));
        std::vector<float> packed(plain.size());
        ggml_cpu_frame_linear_pack(plain.data(), c.in, c.out, packed.data());
        ggml_backend_tensor_set(panels, packed.data(), 0, ggml_nbytes(panels));
    }
    FrameLinearRun run;
    std::vector<float> frames(static_cast<std::size_t>(ggml_nelements(x)));
    ggml_backend_tensor_get(x, frames.data(), 0, ggml_nbytes(x));
    run.normed = computed_after_other_frames(backend.get(), graph, x, frames, ggml_cpu_normed_frame_linears_run);
    EXPECT_TRUE(ggml_are_same_shape(y, residual));
    run.y.resize(static_cast<std::size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, run.y.data(), 0, ggml_nbytes(y));
    if (keys != nullptr) {
        EXPECT_EQ(keys->ne[0], c.frames);
        EXPECT_EQ(keys->ne[1], third);
        EXPECT_EQ(keys->ne[2], c.batch);
        run.keys.resize(static_cast<std::size_t>(ggml_nelements(keys)));
        ggml_backend_tensor_get(keys, run.keys.data(), 0, ggml_nbytes(keys));
    }
    return run;
}

TEST(CpuFrameLinear, BiasWithTheResidualOrTheGeluInTheProductGivesTheBitsOfSeparateSteps) {
    const std::vector<FrameLinearCase> cases = {
        {"residual, outputs off the tiles, one frame", 9, 70, 1, 1, true, false},
        {"GELU, one frame, outputs over four panels", 24, 64, 1, 1, false, true},
        {"residual, depth over two panels, a batch", 600, 33, 13, 2, true, false},
        {"GELU, outputs off the tiles", 40, 150, 29, 1, false, true},
        {"GELU, depth over two panels, a batch", 530, 64, 7, 3, false, true},
        {"norm, no bias, one frame", 9, 70, 1, 1, false, false, true},
        {"norm with the GELU, outputs off the tiles, frame groups over two words of marks", 40, 150, 1700, 2, false, true, true},
        {"norm with the residual, depth over two panels, a batch", 600, 33, 13, 2, true, false, true},
        {"norm with keys, frame groups across batch entries", 24, 1536, 37, 3, false, false, true, true},
        {"norm with keys, keys off the tiles, one frame", 50, 100, 1, 2, false, false, true, true},
        {"norm, many lane groups, shallow", 12, 4200, 100, 2, false, false, true},
        {"norm with the GELU, the feed-forward's shape", 256, 1024, 400, 2, false, true, true},
        {"norm with the GELU, depth over two panels, frame groups off the tiles", 530, 96, 37, 2, false, true, true},
        {"norm with the GELU, an infinite weight", 64, 80, 23, 1, false, true, true, false, true},
        {"residual, outputs 4 KB apart, one packed panel for many frame groups", 70, 1024, 300, 1, true, false},
        {"GELU, wide outputs with a lane-group tail, a batch", 100, 1030, 40, 2, false, true},
        {"norm with keys, outputs 4 KB apart", 48, 1024, 150, 2, false, false, true, true},
        {"norm with the residual, two lane groups over many frames, in uneven parts", 64, 128, 250, 2, true, false, true},
    };
    for (const FrameLinearCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameLinearRun separate = frame_linear(c, 1, false);
        EXPECT_EQ(separate.normed, 0u);
        for (int threads : {1, 3, 8}) {
            // the weight transposed, and laid out as panels where its outputs allow
            for (bool laid_out : {false, true}) {
                if (laid_out && ggml_cpu_frame_linear_panel_width(c.out) == 0) continue;
                SCOPED_TRACE(::testing::Message() << threads << " threads" << (laid_out ? ", laid out" : ""));
                const FrameLinearRun fused = frame_linear(c, threads, true, laid_out);
                EXPECT_EQ(fused.normed, c.norm ? 1u : 0u);
                ASSERT_EQ(fused.y.size(), separate.y.size());
                // as bits: NaN sums compare too
                for (std::size_t i = 0; i < fused.y.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(fused.y[i]), std::bit_cast<std::uint32_t>(separate.y[i]))
                        << "element " << i;
                }
                ASSERT_EQ(fused.keys.size(), separate.keys.size());
                for (std::size_t i = 0; i < fused.keys.size(); ++i) {
                    ASSERT_EQ(fused.keys[i], separate.keys[i]) << "key " << i;
                }
            }
        }
    }
}

struct FeedForwardCase {
    std::string name;
    std::int64_t width, hidden, frames, batch;
    bool infinite_weight = false;  // one weight of the wide product infinite: infinite and NaN values on
};

// The feed-forward's node (fused) or the normed frame linear with its GELU and then the frame
// linear with its bias and the residual, both weights laid out as panels; with how many
// feed-forward nodes ran; computed after other frames, so a run that found the first's claims left
// set would skip frame groups.
struct FeedForwardRun {
    std::vector<float> y;
    std::uint64_t fused_runs = 0;
};

FeedForwardRun feed_forward(const FeedForwardCase& c, int threads, bool fused) {
    const auto ctx = make_context(std::size_t{1} << 20, true);
    const auto panels = [&](std::int64_t in, std::int64_t out) {
        const std::int64_t width = ggml_cpu_frame_linear_panel_width(out);
        return ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, in, out / width);
    };
    ggml_tensor* x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.width, c.frames, c.batch);
    ggml_tensor* scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.width);
    ggml_tensor* shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.width);
    ggml_tensor* up = panels(c.width, c.hidden);
    ggml_tensor* up_bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.hidden);
    ggml_tensor* down = panels(c.hidden, c.width);
    ggml_tensor* down_bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, c.width);
    ggml_tensor* y = fused ? ggml_cpu_frame_feed_forward(ctx.get(), x, scale, shift, 1e-5f, up, up_bias, down, down_bias)
                           : ggml_cpu_frame_linear(ctx.get(),
                                                   ggml_cpu_frame_linear_normed(ctx.get(), x, scale, shift, 1e-5f, up,
                                                                                up_bias, nullptr, true, 0, 0),
                                                   down, down_bias, x, false);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, y);
    ggml_backend_ptr backend = cpu_backend(threads, false);
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    std::uint32_t seed = 41;
    for (ggml_tensor* t : {scale, shift, up_bias, down_bias}) {
        const std::vector<float> values = deterministic_values(static_cast<std::size_t>(ggml_nelements(t)), seed++);
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
    }
    for (ggml_tensor* w : {up, down}) {
        const std::int64_t in = w->ne[1];
        const std::int64_t out = w->ne[0] * w->ne[2];
        std::vector<float> plain = deterministic_values(static_cast<std::size_t>(in * out), seed++);  // [in][out]
        // weights of about 1/sqrt(in), as a trained layer's, so the hidden values span the GELU's ranges
        for (float& v : plain) v *= 3.0f / std::sqrt(static_cast<float>(in));
        if (c.infinite_weight && w == up) plain[static_cast<std::size_t>(3 * out + out / 2)] = INFINITY;
        std::vector<float> packed(plain.size());
        ggml_cpu_frame_linear_pack(plain.data(), in, out, packed.data());
        ggml_backend_tensor_set(w, packed.data(), 0, ggml_nbytes(w));
    }
    FeedForwardRun run;
    run.fused_runs = computed_after_other_frames(
        backend.get(), graph, x, deterministic_values(static_cast<std::size_t>(ggml_nelements(x)), 98),
        ggml_cpu_frame_feed_forwards_run);
    EXPECT_TRUE(ggml_are_same_shape(y, x));
    run.y.resize(static_cast<std::size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, run.y.data(), 0, ggml_nbytes(y));
    return run;
}

TEST(CpuFrameFeedForward, OneNodeGivesTheBitsOfItsTwoFrameLinearsOnEveryThreadCount) {
    const std::int64_t tw = ggml_cpu_frame_linear_panel_width(1024);  // lanes per panel of this build
    const std::vector<FeedForwardCase> cases = {
        {"the flow estimator's shape", 256, 1024, 400, 2},
        {"one frame, three hidden panels", 2 * tw, 3 * tw, 1, 1},
        {"frames off the tiles and the items, a batch", 2 * tw, 3 * tw, 37, 3},
        {"hidden values deeper than a panel's depth", 2 * tw, 9 * tw, 50, 1},
        {"many short items", 2 * tw, 2 * tw, 1001, 1},
        {"an infinite weight", 2 * tw, 4 * tw, 29, 2, true},
    };
    for (const FeedForwardCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FeedForwardRun separate = feed_forward(c, 1, false);
        EXPECT_EQ(separate.fused_runs, 0u);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            const FeedForwardRun fused = feed_forward(c, threads, true);
            EXPECT_EQ(fused.fused_runs, 1u);
            ASSERT_EQ(fused.y.size(), separate.y.size());
            // as bits: NaN values compare too
            for (std::size_t i = 0; i < fused.y.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fused.y[i]), std::bit_cast<std::uint32_t>(separate.y[i]))
                    << "frame " << i / static_cast<std::size_t>(c.width) << " value " << i % static_cast<std::size_t>(c.width);
            }
        }
    }
}

// The plain frame linear against each output's fused multiply-add chain over the inputs in order
// from 0: its tiles read the weight's lanes packed past the node's output by the first frame
// group's items, or in place. Computed first on the weights negated, so a run that read the panels
// the run before packed would give negated outputs; the node leaves its count of packed panels and
// its claims as it found them.
TEST(CpuFrameLinear, EachOutputIsOneChainOverTheInputsFromPackedOrInPlaceWeights) {
    struct ChainCase {
        std::string name;
        std::int64_t in, out, frames;
    };
    const std::vector<ChainCase> cases = {
        {"outputs 4 KB apart, one packed panel for many frame groups", 130, 1024, 400},
        {"a lane-group tail, depth over three panels", 1100, 70, 45},
        {"fewer lane groups than threads", 40, 40, 250},
        {"one tile of frames: the weight read in place", 64, 200, 5},
        {"one lane group: the weight read in place", 33, 16, 40},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> x = deterministic_values(static_cast<std::size_t>(c.in * c.frames), 31);
        const std::vector<float> w = deterministic_values(static_cast<std::size_t>(c.in * c.out), 32);  // [in][out]
        std::vector<float> expected(static_cast<std::size_t>(c.out * c.frames));
        for (std::int64_t f = 0; f < c.frames; ++f) {
            for (std::int64_t o = 0; o < c.out; ++o) {
                float sum = 0.0f;
                for (std::int64_t i = 0; i < c.in; ++i) {
                    sum = std::fma(x[static_cast<std::size_t>(f * c.in + i)], w[static_cast<std::size_t>(i * c.out + o)], sum);
                }
                expected[static_cast<std::size_t>(f * c.out + o)] = sum;
            }
        }
        std::vector<float> negated(w);
        for (float& v : negated) v = -v;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            const auto ctx = make_context(std::size_t{1} << 20, true);
            ggml_tensor* xt = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.in, c.frames);
            ggml_tensor* wt = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.out, c.in);
            ggml_tensor* y = ggml_cpu_frame_linear(ctx.get(), xt, wt, nullptr, nullptr, false);
            ggml_cgraph* graph = ggml_new_graph(ctx.get());
            ggml_build_forward_expand(graph, y);
            ggml_backend_ptr backend = cpu_backend(threads, false);
            ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
            ggml_tensor* node = y->view_src != nullptr ? y->view_src : y;
            std::array<std::int32_t, GGML_MAX_OP_PARAMS / sizeof(std::int32_t)> settings;
            std::memcpy(settings.data(), node->op_params, sizeof(settings));
            ggml_backend_tensor_set(xt, x.data(), 0, ggml_nbytes(xt));
            ggml_backend_tensor_set(wt, negated.data(), 0, ggml_nbytes(wt));
            EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
            ggml_backend_tensor_set(wt, w.data(), 0, ggml_nbytes(wt));
            EXPECT_EQ(ggml_backend_graph_compute(backend.get(), graph), GGML_STATUS_SUCCESS);
            EXPECT_EQ(std::memcmp(settings.data(), node->op_params, sizeof(settings)), 0);
            std::vector<float> got(static_cast<std::size_t>(ggml_nelements(y)));
            ggml_backend_tensor_get(y, got.data(), 0, ggml_nbytes(y));
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i], expected[i]) << "frame " << i / c.out << " output " << i % c.out;
            }
        }
    }
}

}  // namespace
