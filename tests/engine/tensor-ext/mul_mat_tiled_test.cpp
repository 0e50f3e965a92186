// The CPU matrix product across the widths that pick its kernels: wide right-hand operands (frame
// sequences) against a naive product, and decode-width operands (one token, a guidance pair, a
// code group) column by column against the same product of that column alone, bit for bit, so a
// batched decode step gives what the single steps give.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"
#include "ggml_test_context.h"

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::make_context;

// The weight in `type` from normal values, and the values it holds after the conversion.
ggml_tensor* weight(ggml_context* ctx, ggml_type type, int k, int rows, int mats, std::mt19937& rng,
                    std::vector<float>& held) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(k) * rows * mats);
    for (float& v : values) v = dist(rng);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, type, k, rows, mats);
    if (type == GGML_TYPE_F32) {
        std::memcpy(w->data, values.data(), ggml_nbytes(w));
    } else {
        ggml_quantize_chunk(type, values.data(), w->data, 0, static_cast<int64_t>(rows) * mats, k, nullptr);
    }
    held = values;
    if (type != GGML_TYPE_F32) {
        ggml_get_type_traits(type)->to_float(w->data, held.data(), static_cast<int64_t>(held.size()));
    }
    return w;
}

ggml_tensor* activations(ggml_context* ctx, int k, int cols, int batch, std::mt19937& rng) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, cols, batch);
    float* data = static_cast<float*>(x->data);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) data[i] = dist(rng);
    return x;
}

// The product in double precision, [batch][cols][rows], and its largest magnitude; batch entry m
// uses weight matrix m / (batch / weight_mats).
struct NaiveProduct {
    std::vector<double> values;
    double largest = 0.0;
};

NaiveProduct naive_product(const std::vector<float>& w, const float* x, int k, int rows, int cols, int batch,
                           int weight_mats) {
    NaiveProduct p;
    p.values.resize(static_cast<size_t>(rows) * cols * batch);
    for (int m = 0; m < batch; ++m) {
        const float* wm = w.data() + static_cast<size_t>(m / (batch / weight_mats)) * rows * k;
        for (int j = 0; j < cols; ++j) {
            const float* xj = x + (static_cast<size_t>(m) * cols + j) * k;
            for (int i = 0; i < rows; ++i) {
                double s = 0.0;
                for (int l = 0; l < k; ++l) s += static_cast<double>(wm[static_cast<size_t>(i) * k + l]) * xj[l];
                p.values[(static_cast<size_t>(m) * cols + j) * rows + i] = s;
                p.largest = std::max(p.largest, std::fabs(s));
            }
        }
    }
    return p;
}

struct WideCase {
    ggml_type type;
    int k;
    int rows;
    int cols;
    int weight_mats;  // ne02: 1 broadcasts the weight over the activation batch
    int batch;        // ne12
    int threads;
    double tolerance;  // relative to the largest reference value (the activations' conversion)
};

class MulMatWide : public ::testing::TestWithParam<WideCase> {};

TEST_P(MulMatWide, MatchesTheNaiveProduct) {
    const WideCase c = GetParam();
    std::mt19937 rng(77 + c.k + c.rows + c.cols);
    auto ctx = make_context(size_t{64} << 20);
    std::vector<float> w;
    ggml_tensor* a = weight(ctx.get(), c.type, c.k, c.rows, c.weight_mats, rng, w);
    ggml_tensor* b = activations(ctx.get(), c.k, c.cols, c.batch, rng);
    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    compute(ctx.get(), out, c.threads);

    const NaiveProduct ref = naive_product(w, static_cast<const float*>(b->data), c.k, c.rows, c.cols, c.batch,
                                           c.weight_mats);
    const float* got = static_cast<const float*>(out->data);
    for (size_t i = 0; i < ref.values.size(); ++i) {
        ASSERT_NEAR(got[i], ref.values[i], c.tolerance * ref.largest) << "element " << i;
    }
}

// Row and column counts off the kernels' tile sizes, long sequences, and weights shared by a batch
// (attention heads, guidance branches) or one per batch entry.
INSTANTIATE_TEST_SUITE_P(
    Widths, MulMatWide,
    ::testing::Values(WideCase{GGML_TYPE_F32, 70, 37, 32, 1, 1, 3, 1e-5},
                      WideCase{GGML_TYPE_F32, 64, 53, 203, 1, 2, 4, 1e-5},
                      WideCase{GGML_TYPE_F32, 80, 40, 100, 3, 3, 3, 1e-5},
                      WideCase{GGML_TYPE_F16, 96, 37, 45, 1, 2, 3, 2e-3},
                      WideCase{GGML_TYPE_Q8_0, 96, 37, 33, 1, 1, 3, 2e-2},
                      WideCase{GGML_TYPE_Q8_0, 256, 64, 200, 1, 2, 4, 2e-2},
                      WideCase{GGML_TYPE_Q8_0, 128, 45, 61, 2, 2, 1, 2e-2}));

// Activations that q8_0 holds exactly: per block of 32, whole numbers up to 127 in magnitude (one
// of them at 127) times a power of two, so the product's only rounding is its float sums and the
// reference is exact block arithmetic.
struct ExactCase {
    int k;
    int rows;
    int cols;
    int threads;
};

class MulMatWideQ8Exact : public ::testing::TestWithParam<ExactCase> {};

TEST_P(MulMatWideQ8Exact, MatchesBlockArithmetic) {
    const ExactCase c = GetParam();
    std::mt19937 rng(11 + c.k + c.rows + c.cols);
    auto ctx = make_context(size_t{64} << 20);
    std::vector<float> w;
    ggml_tensor* a = weight(ctx.get(), GGML_TYPE_Q8_0, c.k, c.rows, 1, rng, w);
    ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, c.k, c.cols);
    float* x = static_cast<float*>(b->data);
    std::uniform_int_distribution<int> quant(-127, 127);
    std::uniform_int_distribution<int> exponent(-9, -2);
    for (int64_t block = 0; block < ggml_nelements(b) / 32; ++block) {
        const float scale = std::ldexp(1.0f, exponent(rng));
        for (int i = 0; i < 32; ++i) x[block * 32 + i] = static_cast<float>(quant(rng)) * scale;
        x[block * 32 + quant(rng) % 16 + 16] = (quant(rng) < 0 ? -127.0f : 127.0f) * scale;
    }
    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    compute(ctx.get(), out, c.threads);

    const NaiveProduct ref = naive_product(w, x, c.k, c.rows, c.cols, 1, 1);
    const float* got = static_cast<const float*>(out->data);
    for (size_t i = 0; i < ref.values.size(); ++i) {
        ASSERT_NEAR(got[i], ref.values[i], 1e-5 * ref.largest) << "row " << i % c.rows << " column " << i / c.rows;
    }
}

// One block, rows and columns off the row groups and the chunks the threads take, a flow
// decoder's width, rows enough for column chunks of the widest kind, and a depth past the blocks
// one pass holds (so partial sums carry over).
INSTANTIATE_TEST_SUITE_P(Shapes, MulMatWideQ8Exact,
                         ::testing::Values(ExactCase{32, 5, 32, 1}, ExactCase{96, 37, 33, 3},
                                           ExactCase{160, 18, 131, 4}, ExactCase{1024, 64, 200, 8},
                                           ExactCase{320, 67, 70, 2}, ExactCase{64, 500, 300, 2},
                                           ExactCase{2080, 20, 40, 3}));

// The tiled q8_0 kernel is built for AVX-512 VNNI, and in an 8-lane form for AVX2 (with FMA and
// F16C) that gives the same bits.
bool tiled_q8_0_kernel_built() {
    return (ggml_cpu_has_avx512() && ggml_cpu_has_avx512_vnni()) ||
           (ggml_cpu_has_avx2() && ggml_cpu_has_fma() && ggml_cpu_has_f16c());
}

// The tiled q8_0 kernel against its float chain written out: the
// columns converted to q8_0 by the CPU's own conversion, then per output, block by block in order,
// sum = fma(float(integer dot), row scale x column scale, sum) from 0. Bit for bit, so a change of
// tiling, packing or chunking that reorders a sum shows here.
struct Q80Block {
    ggml_fp16_t d;
    int8_t qs[32];
};
static_assert(sizeof(Q80Block) == 34);

struct ChainCase {
    int k;
    int rows;
    int cols;
    int weight_mats;  // ne02
    int batch;        // ne12
    int batch3;       // ne13
    bool spaced;      // columns a row apart in a wider tensor (not contiguous)
    int threads;
    bool kept;        // columns past one chunk: each panel of weight rows repacked once, kept for the rest
};

// The product out of q8_0 weights a by f32 columns x (stored_k floats apart, cols a batch entry,
// each batch entry's weight matrix the entry's index over per_mat) against the chain, bit for bit.
void expect_block_chain(const ggml_tensor* a, const float* x, int stored_k, int cols, int batches, int per_mat,
                        const ggml_tensor* out) {
    const int k = static_cast<int>(a->ne[0]);
    const int rows = static_cast<int>(a->ne[1]);
    const int mats = static_cast<int>(a->ne[2]);
    const int nb = k / 32;
    const Q80Block* wq = static_cast<const Q80Block*>(a->data);
    std::vector<Q80Block> col(static_cast<size_t>(nb));
    const auto to_q8_0 = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
    const float* got = static_cast<const float*>(out->data);
    for (int m = 0; m < batches; ++m) {
        const int mat = (m / per_mat) % mats;
        for (int j = 0; j < cols; ++j) {
            to_q8_0(x + (static_cast<size_t>(m) * cols + j) * stored_k, col.data(), k);
            for (int i = 0; i < rows; ++i) {
                const Q80Block* row = wq + (static_cast<size_t>(mat) * rows + i) * nb;
                float sum = 0.0f;
                for (int l = 0; l < nb; ++l) {
                    int dot = 0;
                    for (int q = 0; q < 32; ++q) dot += row[l].qs[q] * col[l].qs[q];
                    sum = std::fma(static_cast<float>(dot), ggml_fp16_to_fp32(row[l].d) * ggml_fp16_to_fp32(col[l].d),
                                   sum);
                }
                const float value = got[(static_cast<size_t>(m) * cols + j) * rows + i];
                ASSERT_EQ(std::memcmp(&value, &sum, sizeof(float)), 0)
                    << "batch " << m << " column " << j << " row " << i << ": " << value << " vs " << sum;
            }
        }
    }
}

class MulMatTiledQ8Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(MulMatTiledQ8Chain, SumsEachBlockInOrder) {
    if (!tiled_q8_0_kernel_built()) {
        GTEST_SKIP() << "the tiled q8_0 kernel needs AVX-512 VNNI, or AVX2 with FMA and F16C";
    }
    const ChainCase c = GetParam();
    std::mt19937 rng(31 + c.k + c.rows + c.cols);
    auto ctx = make_context(size_t{96} << 20);
    std::vector<float> w;
    ggml_tensor* a = weight(ctx.get(), GGML_TYPE_Q8_0, c.k, c.rows, c.weight_mats, rng, w);
    const int stored_k = c.spaced ? 2 * c.k : c.k;
    ggml_tensor* x = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, stored_k, c.cols, c.batch, c.batch3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    float* xd = static_cast<float*>(x->data);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) xd[i] = dist(rng) * (i % 53 == 0 ? 40.0f : 1.0f);
    ggml_tensor* b = c.spaced ? ggml_view_4d(ctx.get(), x, c.k, c.cols, c.batch, c.batch3, x->nb[1], x->nb[2],
                                             x->nb[3], 0)
                              : x;
    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    const uint64_t before = ggml_cpu_q8_0_tiled_products_run();
    const uint64_t kept_before = ggml_cpu_q8_0_panels_kept();
    compute(ctx.get(), out, c.threads);
    ASSERT_GT(ggml_cpu_q8_0_tiled_products_run(), before) << "the product did not take the tiled q8_0 kernel";
    if (c.kept) {
        ASSERT_GT(ggml_cpu_q8_0_panels_kept(), kept_before) << "no panel of weight rows was kept for other chunks";
    }

    expect_block_chain(a, xd, stored_k, c.cols, c.batch * c.batch3, c.batch / c.weight_mats, out);
}

// Rows and columns off the kernel's register tile and chunks, one block and depths past a pass's
// blocks, few rows (columns split among threads) and rows enough for the widest chunks, weights
// shared by a batch or one per batch entry, a fourth dimension, and columns spaced apart in a
// wider tensor. Past one chunk of columns the panels of rows are kept: with a last panel of one
// tile or part of one, over two passes (the second of one block), at 1, 3 and 8 threads (threads
// taking panels others are still filling), and per batch entry over shared weights.
INSTANTIATE_TEST_SUITE_P(Shapes, MulMatTiledQ8Chain,
                         ::testing::Values(ChainCase{32, 5, 32, 1, 1, 1, false, 1, false},
                                           ChainCase{96, 37, 33, 1, 1, 1, false, 3, false},
                                           ChainCase{2080, 20, 40, 1, 1, 1, false, 8, false},
                                           ChainCase{256, 600, 263, 1, 1, 1, false, 2, true},
                                           ChainCase{128, 45, 61, 2, 2, 1, false, 2, false},
                                           ChainCase{64, 70, 35, 1, 2, 3, false, 5, false},
                                           ChainCase{160, 33, 50, 1, 1, 1, true, 3, false},
                                           ChainCase{1056, 300, 140, 1, 1, 1, false, 8, true},
                                           ChainCase{1056, 84, 300, 1, 1, 1, false, 1, true},
                                           ChainCase{96, 45, 150, 1, 2, 2, true, 3, true}));

// Bytes at the ends of their ranges, where an integer dot without VNNI could go wrong: weights
// -128 (whose magnitude takes all eight bits) and 127 against columns at +-127 (all of a block, of
// either sign or alternating), in blocks whose byte pairs pass the 16-bit sums of vpmaddubsw
// when the weights are made unsigned by +128 (2 x 255 x 127), beside blocks of any bytes. Every
// value must still be the chain's, bit for bit.
TEST(MulMatTiledQ8Bytes, ExtremeBytesGiveTheChainsBits) {
    if (!tiled_q8_0_kernel_built()) {
        GTEST_SKIP() << "the tiled q8_0 kernel needs AVX-512 VNNI, or AVX2 with FMA and F16C";
    }
    constexpr int k = 10 * 32, rows = 45, cols = 37;
    std::mt19937 rng(19);
    std::uniform_int_distribution<int> any(-128, 127);
    auto ctx = make_context(size_t{16} << 20);
    ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, k, rows);
    Q80Block* wq = static_cast<Q80Block*>(a->data);
    for (int i = 0; i < rows; ++i) {
        for (int l = 0; l < k / 32; ++l) {
            Q80Block& block = wq[i * (k / 32) + l];
            block.d = ggml_fp32_to_fp16(std::ldexp(1.0f, -3 - (i + l) % 4));
            for (int q = 0; q < 32; ++q) {
                const int pattern = (i + 2 * l) % 5;
                block.qs[q] = static_cast<int8_t>(pattern == 0   ? -128
                                                  : pattern == 1 ? 127
                                                  : pattern == 2 ? (q % 2 == 0 ? -128 : 127)
                                                  : pattern == 3 ? (q % 3 == 0 ? -128 : any(rng))
                                                                 : any(rng));
            }
        }
    }
    ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, cols);
    float* x = static_cast<float*>(b->data);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (int j = 0; j < cols; ++j) {
        for (int l = 0; l < k / 32; ++l) {
            const float scale = std::ldexp(1.0f, -2 - (j + l) % 3);
            const int pattern = (j + l) % 4;  // every byte 127, -127, alternating, or any
            for (int q = 0; q < 32; ++q) {
                x[(j * (k / 32) + l) * 32 + q] = pattern == 0   ? scale
                                                 : pattern == 1 ? -scale
                                                 : pattern == 2 ? (q % 2 == 0 ? scale : -scale)
                                                                : dist(rng) * scale;
            }
        }
    }
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
        const uint64_t before = ggml_cpu_q8_0_tiled_products_run();
        compute(ctx.get(), out, threads);
        ASSERT_GT(ggml_cpu_q8_0_tiled_products_run(), before) << "the product did not take the tiled q8_0 kernel";
        expect_block_chain(a, x, k, cols, 1, 1, out);
    }
}

// A tiled q8_0 product with the sum of a bias row after it (and a GELU after that sum): run as one
// step, the kernel adds the bias and runs the GELU as it stores, and each value must be the one
// the unfused nodes give, bit for bit: the same product stored alone, then the sum and the GELU
// over it. Where the product has another reader the steps stay apart, with the same values.
// Further tiled q8_0 products may follow, each over the result before it: the first of them then
// finds its columns packed by the step before (as the q8_0 conversion of those values would pack
// them; over more than one thread), and its results, and those of every step of the chain, must
// be the unfused chain's. A step result that only the next product reads is then not stored at
// all; where the graph also reads it (as its result, or in another node) it must be stored.
enum class Middle { unread, output, read };  // how the graph reads the results before the last

struct EpilogueCase {
    int k;
    int rows;
    int cols;
    int batch;         // ne12; the GELU reads the sum through a reshape to one plane when above 1
    int threads;
    bool gelu;
    bool product_read;  // the product is also a result of the graph (no fusion)
    int chained = 0;    // products after it, each over the result before it
    int next_rows = 0;  // their rows
    bool next_steps = false;  // each with its own bias sum (and GELU) after it, or bare
    Middle middle = Middle::read;
};

class MulMatTiledQ8Epilogue : public ::testing::TestWithParam<EpilogueCase> {};

TEST_P(MulMatTiledQ8Epilogue, GivesTheUnfusedStepsBits) {
    if (!tiled_q8_0_kernel_built()) {
        GTEST_SKIP() << "the tiled q8_0 kernel needs AVX-512 VNNI, or AVX2 with FMA and F16C";
    }
    const EpilogueCase c = GetParam();
    std::mt19937 rng(41 + c.k + c.rows + c.cols);
    auto ctx = make_context(size_t{192} << 20);
    struct Stage {
        ggml_tensor* w;
        ggml_tensor* bias;  // nullptr: a bare product
    };
    std::vector<Stage> stages;
    std::vector<float> held;
    for (int s = 0; s <= c.chained; ++s) {
        const int k = s == 0 ? c.k : s == 1 ? c.rows : c.next_rows;
        const int rows = s == 0 ? c.rows : c.next_rows;
        ggml_tensor* w = weight(ctx.get(), GGML_TYPE_Q8_0, k, rows, 1, rng, held);
        stages.push_back({w, s == 0 || c.next_steps ? activations(ctx.get(), rows, 1, 1, rng) : nullptr});
    }
    ggml_tensor* x = activations(ctx.get(), c.k, c.cols, c.batch, rng);
    auto steps = [&](const Stage& stage, ggml_tensor* product) {
        if (stage.bias == nullptr) return product;
        ggml_tensor* sum = ggml_add(ctx.get(), product, stage.bias);
        if (!c.gelu) return sum;
        const int rows = static_cast<int>(product->ne[0]);
        return ggml_gelu(ctx.get(), c.batch > 1 ? ggml_reshape_2d(ctx.get(), sum, rows, ggml_nrows(sum)) : sum);
    };

    // each product alone, then the steps over a copy of it, then the next product over a copy of
    // their result
    std::vector<ggml_tensor*> expected;
    ggml_tensor* alone = nullptr;
    ggml_tensor* in = x;
    for (const Stage& stage : stages) {
        ggml_tensor* product = ggml_mul_mat(ctx.get(), stage.w, in);
        compute(ctx.get(), product, c.threads);
        alone = alone == nullptr ? product : alone;
        ggml_tensor* copy = ggml_dup_tensor(ctx.get(), product);
        std::memcpy(copy->data, product->data, ggml_nbytes(product));
        ggml_tensor* result = steps(stage, copy);
        compute(ctx.get(), result, c.threads);
        expected.push_back(result);
        in = ggml_dup_tensor(ctx.get(), result);
        std::memcpy(in->data, result->data, ggml_nbytes(result));
    }

    std::vector<ggml_tensor*> outs;
    ggml_tensor* product = ggml_mul_mat(ctx.get(), stages[0].w, x);
    outs.push_back(steps(stages[0], product));
    for (size_t s = 1; s < stages.size(); ++s) {
        // at batch 1 through a reshape to the same shape, as a linear module reads its input
        ggml_tensor* columns = c.batch == 1 ? ggml_reshape_2d(ctx.get(), outs.back(), outs.back()->ne[0],
                                                              ggml_nrows(outs.back()))
                                            : outs.back();
        outs.push_back(steps(stages[s], ggml_mul_mat(ctx.get(), stages[s].w, columns)));
    }
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    if (c.product_read) {
        ggml_set_output(product);
        ggml_build_forward_expand(graph, product);
    }
    ggml_build_forward_expand(graph, outs.back());
    // the results before the last, as the graph reads them: times one in a node of its own after
    // the chain (the same bits), or as results of the graph
    std::vector<ggml_tensor*> seen(outs);
    for (size_t s = 0; s + 1 < outs.size(); ++s) {
        if (c.middle == Middle::read) {
            seen[s] = ggml_scale(ctx.get(), outs[s], 1.0f);
            ggml_build_forward_expand(graph, seen[s]);
        } else if (c.middle == Middle::output) {
            ggml_set_output(outs[s]);
        }
    }
    const uint64_t before = ggml_cpu_q8_0_product_epilogues_run();
    const uint64_t packed_before = ggml_cpu_q8_0_next_columns_packed_run();
    const uint64_t unstored_before = ggml_cpu_q8_0_results_left_unstored();
    ggml_graph_compute_with_ctx(ctx.get(), graph, c.threads);
    EXPECT_EQ(ggml_cpu_q8_0_product_epilogues_run() - before,
              (c.product_read ? 0u : 1u) + (c.next_steps ? static_cast<unsigned>(c.chained) : 0u));
    // only the first of the products after it (the one after that packs its own columns), and not at
    // one thread, where that product's own packing waits for no one
    const bool packs_next = !c.product_read && c.chained > 0 && c.threads > 1;
    EXPECT_EQ(ggml_cpu_q8_0_next_columns_packed_run() - packed_before, packs_next ? 1u : 0u);
    EXPECT_EQ(ggml_cpu_q8_0_results_left_unstored() - unstored_before,
              packs_next && c.middle == Middle::unread ? 1u : 0u);

    for (size_t s = 0; s < outs.size(); ++s) {
        if (c.middle == Middle::unread && s + 1 < outs.size()) {
            continue;  // never read: its values are checked through the products after it
        }
        ASSERT_EQ(ggml_nbytes(seen[s]), ggml_nbytes(expected[s]));
        const float* got = static_cast<const float*>(seen[s]->data);
        const float* want = static_cast<const float*>(expected[s]->data);
        const int64_t rows = outs[s]->ne[0];
        for (int64_t i = 0; i < ggml_nelements(outs[s]); ++i) {
            ASSERT_EQ(std::memcmp(got + i, want + i, sizeof(float)), 0)
                << "product " << s << " row " << i % rows << " column " << i / rows << ": " << got[i] << " vs "
                << want[i];
        }
    }
    if (c.product_read) {
        ASSERT_EQ(std::memcmp(product->data, alone->data, ggml_nbytes(alone)), 0);
    }
}

// Rows off the register tile and the GELU's lanes (a last run of rows shorter than 8), columns off
// the column groups, 1, 3 and 8 threads, a bias alone, a batch read through a reshape, and a
// product read elsewhere too. Products after it: bare or with their own steps, over columns off
// the groups and chunks (a last chunk of a few columns), past one chunk (the next product keeps
// its panels), one block deep and deeper than a pass of blocks (33 blocks); over a batch as
// batches or through the GELU's reshape as one plane, and through a reshape of their own; a third
// product after the second. The results before the last read by another node, as results of the
// graph, or only by the product after them (then never stored).
INSTANTIATE_TEST_SUITE_P(Shapes, MulMatTiledQ8Epilogue,
                         ::testing::Values(EpilogueCase{96, 37, 33, 1, 1, true, false},
                                           EpilogueCase{256, 70, 131, 1, 3, true, false},
                                           EpilogueCase{1024, 203, 64, 1, 8, false, false},
                                           EpilogueCase{64, 600, 40, 1, 8, true, false},
                                           EpilogueCase{128, 45, 61, 2, 3, true, false},
                                           EpilogueCase{128, 45, 61, 2, 3, false, false},
                                           EpilogueCase{96, 37, 33, 1, 3, true, true},
                                           EpilogueCase{96, 64, 37, 1, 1, true, false, 1, 45, false},
                                           EpilogueCase{256, 1056, 263, 1, 8, true, false, 1, 160, true},
                                           EpilogueCase{160, 32, 131, 1, 3, false, false, 1, 70, true},
                                           EpilogueCase{64, 96, 45, 2, 3, true, false, 1, 96, true},
                                           EpilogueCase{64, 96, 45, 2, 8, false, false, 1, 33, false},
                                           EpilogueCase{128, 64, 150, 1, 3, true, false, 2, 96, true},
                                           EpilogueCase{96, 64, 37, 1, 3, true, true, 1, 45, true},
                                           EpilogueCase{256, 1056, 263, 1, 8, true, false, 1, 160, true, Middle::unread},
                                           EpilogueCase{160, 32, 131, 1, 3, false, false, 1, 70, true, Middle::output},
                                           EpilogueCase{64, 96, 45, 2, 3, true, false, 1, 96, true, Middle::unread},
                                           EpilogueCase{64, 96, 45, 2, 8, false, false, 1, 33, false, Middle::output},
                                           EpilogueCase{128, 64, 150, 1, 3, true, false, 2, 96, true, Middle::unread},
                                           EpilogueCase{96, 64, 37, 1, 1, true, false, 1, 45, false, Middle::unread}));

struct NarrowCase {
    ggml_type type;
    int cols;
    int rows = 48;  // even row and column counts take the two-by-two q8_0 kernel
};

class MulMatNarrow : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(MulMatNarrow, EachColumnAsItsOwnProduct) {
    const NarrowCase c = GetParam();
    constexpr int k = 128;
    const int rows = c.rows;
    std::mt19937 rng(5 + c.cols + rows);
    auto ctx = make_context(size_t{64} << 20);
    std::vector<float> w;
    ggml_tensor* a = weight(ctx.get(), c.type, k, rows, 1, rng, w);
    ggml_tensor* b = activations(ctx.get(), k, c.cols, 1, rng);
    ggml_tensor* out = ggml_mul_mat(ctx.get(), a, b);
    compute(ctx.get(), out, 3);
    for (int j = 0; j < c.cols; ++j) {
        ggml_tensor* column = ggml_view_2d(ctx.get(), b, k, 1, b->nb[1], static_cast<size_t>(j) * b->nb[1]);
        ggml_tensor* alone = ggml_mul_mat(ctx.get(), a, ggml_cont(ctx.get(), column));
        compute(ctx.get(), alone, 3);
        const float* got = static_cast<const float*>(out->data) + static_cast<size_t>(j) * rows;
        ASSERT_EQ(std::memcmp(got, alone->data, rows * sizeof(float)), 0) << "column " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(DecodeWidths, MulMatNarrow,
                         ::testing::Values(NarrowCase{GGML_TYPE_F32, 2}, NarrowCase{GGML_TYPE_F32, 16},
                                           NarrowCase{GGML_TYPE_F32, 31}, NarrowCase{GGML_TYPE_F16, 2},
                                           NarrowCase{GGML_TYPE_F16, 8}, NarrowCase{GGML_TYPE_Q8_0, 2},
                                           NarrowCase{GGML_TYPE_Q8_0, 4}, NarrowCase{GGML_TYPE_Q8_0, 16},
                                           NarrowCase{GGML_TYPE_Q8_0, 2, 49}, NarrowCase{GGML_TYPE_Q8_0, 16, 50},
                                           NarrowCase{GGML_TYPE_Q8_0, 15}, NarrowCase{GGML_TYPE_Q8_0, 31}));

}  // namespace
