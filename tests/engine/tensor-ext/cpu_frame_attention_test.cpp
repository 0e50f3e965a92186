#include "ggml-cpu-ext-attention.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/tensor-ext/ggml_test_context.h"

// The attention products against naive loops written here: each result element is one fused
// multiply-add chain from 0 over the summed index in increasing order, so the bits must match
// whatever the tile edges (frames and heads that fill no whole tile) or the thread count.

namespace {

using tensor_ext_test::compute;
using tensor_ext_test::first_bit_difference;
using tensor_ext_test::make_context;
constexpr auto fill = tensor_ext_test::fill_normal;


struct Operands {
    ggml_tensor* q;       // [heads * head_dim, queries, batch]
    ggml_tensor* keys_t;  // [keys, head_dim, heads, batch]
    ggml_tensor* v;       // [heads * head_dim, keys, batch]
};

// The queries, transposed keys and values of one attention, drawn from the normal distribution.
Operands attention_operands(ggml_context* ctx, int64_t heads, int64_t head_dim, int64_t queries, int64_t keys,
                            int64_t batch, std::mt19937& rng) {
    const Operands o{ggml_new_tensor_3d(ctx, GGML_TYPE_F32, heads * head_dim, queries, batch),
                     ggml_new_tensor_4d(ctx, GGML_TYPE_F32, keys, head_dim, heads, batch),
                     ggml_new_tensor_3d(ctx, GGML_TYPE_F32, heads * head_dim, keys, batch)};
    for (ggml_tensor* t : {o.q, o.keys_t, o.v}) fill(t, rng);
    return o;
}

// `bytes` that end where their mapping does: a read past the last of them faults.
class MappingEnd {
public:
    explicit MappingEnd(size_t bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes + page - 1) / page * page + page;
        void* base = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        if (mprotect(base_ + span_ - page, page, PROT_NONE) == 0) data_ = base_ + span_ - page - bytes;
    }
    ~MappingEnd() {
        if (base_ != nullptr) munmap(base_, span_);
    }
    MappingEnd(const MappingEnd&) = delete;
    MappingEnd& operator=(const MappingEnd&) = delete;
    void* data() const { return data_; }

private:
    char* base_ = nullptr;
    size_t span_ = 0;
    void* data_ = nullptr;
};

void expect_same_bits(const ggml_tensor* got, const std::vector<float>& expected) {
    EXPECT_EQ(first_bit_difference(got, expected.data(), static_cast<int64_t>(expected.size())), "");
}

TEST(CpuFrameAttention, ProductsAreTheChainsOfTheNaiveLoops) {
    struct Case {
        std::string name;
        int64_t heads, head_dim, queries, keys, batch;
        int threads;
    };
    const std::vector<Case> cases = {
        {"one of everything", 1, 1, 1, 1, 1, 1},
        {"partial tiles everywhere", 3, 5, 7, 13, 2, 3},
        {"whole tiles and an edge", 2, 64, 50, 70, 1, 4},
        {"a last column tile of three vectors", 2, 16, 30, 104, 1, 2},
        {"the flow decoder's shape", 8, 64, 200, 200, 2, 8},
        // NEON reads a partial last vector after whole ones from its tile's last column back, and
        // sums four steps at a time: each count of lanes and of steps left over.
        {"three lanes past whole vectors, three steps past fours", 2, 7, 9, 27, 1, 2},
        {"two and three lanes, no whole vector", 3, 2, 13, 35, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{128} << 20);
        std::mt19937 rng(11);
        const auto [q, keys_t, v] = attention_operands(ctx.get(), c.heads, c.head_dim, c.queries, c.keys, c.batch, rng);
        ggml_tensor* p = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.keys, c.queries, c.heads, c.batch);
        fill(p, rng);
        const auto at = [](const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            return static_cast<const float*>(t->data)[((i3 * t->ne[2] + i2) * t->ne[1] + i1) * t->ne[0] + i0];
        };

        ggml_tensor* scores = ggml_cpu_attention_scores(ctx.get(), q, keys_t);
        ggml_tensor* context = ggml_cpu_attention_values(ctx.get(), p, v);
        compute(ctx.get(), scores, c.threads);
        compute(ctx.get(), context, c.threads);

        std::vector<float> expected_scores;
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t h = 0; h < c.heads; ++h)
                for (int64_t i = 0; i < c.queries; ++i)
                    for (int64_t k = 0; k < c.keys; ++k) {
                        float sum = 0.0f;
                        for (int64_t d = 0; d < c.head_dim; ++d) {
                            sum = std::fma(at(q, h * c.head_dim + d, i, b, 0), at(keys_t, k, d, h, b), sum);
                        }
                        expected_scores.push_back(sum);
                    }
        std::vector<float> expected_context;
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t i = 0; i < c.queries; ++i)
                for (int64_t h = 0; h < c.heads; ++h)
                    for (int64_t d = 0; d < c.head_dim; ++d) {
                        float sum = 0.0f;
                        for (int64_t k = 0; k < c.keys; ++k) {
                            sum = std::fma(at(p, k, i, h, b), at(v, h * c.head_dim + d, k, b, 0), sum);
                        }
                        expected_context.push_back(sum);
                    }
        expect_same_bits(scores, expected_scores);
        expect_same_bits(context, expected_context);
    }
}

// The single attention node against the three nodes it stands for (the products above, the
// library's softmax between them): the same bits, with or without a mask of either type,
// broadcast over heads or not, at tile edges and at the flow decoder's shape.
TEST(CpuFrameAttention, SingleNodeGivesTheBitsOfScoresSoftmaxAndValues) {
    struct Case {
        std::string name;
        int64_t heads, head_dim, queries, keys, batch;
        int threads;
        ggml_type mask_type;  // GGML_TYPE_COUNT: no mask
        bool mask_per_head;
        bool slices = false;  // the fused node reads q and v as column slices of one [q k v] product
        bool values_by_head = false;  // ... and v split into heads, [head_dim, keys, heads, batch]
        bool mask_ends_mapping = false;  // the mask's last value is the last readable byte's
    };
    const std::vector<Case> cases = {
        {"no mask, one of everything", 1, 1, 1, 1, 1, 1, GGML_TYPE_COUNT, false},
        {"f16 mask over all heads, partial tiles", 3, 5, 29, 13, 2, 3, GGML_TYPE_F16, false},
        {"f32 mask per head, more keys than queries", 2, 64, 25, 70, 1, 4, GGML_TYPE_F32, true},
        {"no mask, a last column tile of three vectors", 2, 16, 30, 104, 1, 2, GGML_TYPE_COUNT, false},
        {"the flow decoder's shape", 8, 64, 200, 200, 2, 8, GGML_TYPE_F16, true},
        {"slices of one product, partial tiles", 3, 5, 31, 31, 2, 3, GGML_TYPE_F32, false, true},
        {"slices of one product at the flow decoder's shape", 8, 64, 200, 200, 2, 8, GGML_TYPE_F16, true, true},
        // Enough keys that each worker reads a head's values from its own copy (slices: as many queries).
        {"long, values copied, partial tiles", 3, 5, 61, 530, 2, 3, GGML_TYPE_F32, true},
        {"long slices of one product, values copied", 4, 64, 530, 530, 1, 1, GGML_TYPE_F16, false, true},
        {"long slices of one product, values copied, threads", 4, 64, 530, 530, 2, 8, GGML_TYPE_COUNT, false, true},
        // Eight lanes copy from 256 keys, in panels of a column tile: two whole panels, a part one.
        {"slices, values copied in panels, a part panel last", 3, 40, 300, 300, 2, 3, GGML_TYPE_F16, false, true},
        {"values by head, partial tiles", 3, 5, 29, 13, 2, 3, GGML_TYPE_F16, false, false, true},
        {"values by head, one head, two rows", 1, 8, 30, 40, 2, 3, GGML_TYPE_F32, false, false, true},
        {"values by head, long, query slices", 4, 64, 530, 530, 2, 8, GGML_TYPE_COUNT, false, true, true},
        // The softmax takes four rows at a time and 64 keys per step (8 on AVX2, 4 on NEON), then
        // whole vectors, then single keys; a last tile of whole vectors is stored unmasked, a
        // partial one masked.
        {"whole vectors of keys only, three rows left", 2, 64, 27, 48, 2, 3, GGML_TYPE_F16, true},
        {"a step of keys and one vector, two rows left", 3, 16, 26, 80, 1, 8, GGML_TYPE_F32, false},
        {"keys in whole steps, no row left", 2, 64, 28, 128, 2, 8, GGML_TYPE_COUNT, false},
        {"a step, a vector and single keys, slices", 2, 64, 93, 93, 2, 3, GGML_TYPE_F16, false, true},
        // On AVX2 the exponentials go 256 keys at a time ahead of their sums: whole stretches only.
        {"keys in whole stretches of the softmax", 2, 16, 27, 512, 1, 3, GGML_TYPE_F32, false},
        // The softmax's last step of whole vectors two and three wide, beside one and two rows.
        {"two vectors past a step of keys, one row left", 2, 16, 25, 96, 1, 3, GGML_TYPE_F32, false},
        {"three vectors past a step of keys, two rows left", 2, 64, 50, 112, 2, 2, GGML_TYPE_F16, true},
        // A last column tile of one vector or less takes rows twelve at a time (AVX-512, NEON), the
        // rows past the last twelve in tiles of six or fewer; the mask hides whole tiles of the
        // first rows.
        {"one key past a whole tile, rows in twelves", 2, 64, 48, 65, 2, 3, GGML_TYPE_F16, true},
        {"fifteen keys past a whole tile, twelves and five rows", 3, 64, 41, 79, 2, 2, GGML_TYPE_F32, false},
        {"a whole vector past two tiles, slices", 8, 64, 144, 144, 2, 4, GGML_TYPE_F16, false, true},
        {"a vector and one key past a tile, no mask", 2, 64, 30, 81, 1, 1, GGML_TYPE_COUNT, false},
        {"one vector past six tiles: the flow decoder's main length", 8, 64, 400, 400, 2, 2, GGML_TYPE_F16, false, true},
        {"four keys past whole tiles of sixteen, twelves and four rows", 2, 64, 40, 84, 1, 3, GGML_TYPE_F16, true},
        // A tile's last, partial vector of keys goes through masked lanes, which read none of the
        // mask past its row's end. Keys 1 to 3 past a multiple of 16 leave 1 to 3 keys in the last
        // vector on every lane width (NEON: past a whole tile, in tiles of twelve rows); 9 to 11 past
        // one leave 1 to 3 past two vectors of four or one of eight (AVX-512: 9 to 11 keys).
        {"16k + 1 keys, f32 mask at a mapping's end", 2, 64, 30, 33, 2, 3, GGML_TYPE_F32, true, false, false, true},
        {"16k + 9 keys, f16 mask at a mapping's end", 2, 64, 30, 41, 2, 3, GGML_TYPE_F16, false, false, false, true},
        {"16k + 10 keys, f32 mask at a mapping's end", 2, 64, 30, 58, 1, 2, GGML_TYPE_F32, false, false, false, true},
        {"16k + 2 keys, f16 mask at a mapping's end", 2, 64, 30, 50, 2, 3, GGML_TYPE_F16, true, false, false, true},
        {"16k + 3 keys, f32 mask at a mapping's end", 2, 64, 30, 35, 2, 3, GGML_TYPE_F32, false, false, false, true},
        {"16k + 11 keys, f16 mask at a mapping's end", 2, 64, 30, 43, 2, 3, GGML_TYPE_F16, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = make_context(size_t{160} << 20);
        std::mt19937 rng(5);
        const auto [q, keys_t, v] = attention_operands(ctx.get(), c.heads, c.head_dim, c.queries, c.keys, c.batch, rng);
        ggml_tensor* mask = nullptr;
        std::unique_ptr<MappingEnd> mapping_end;
        if (c.mask_type != GGML_TYPE_COUNT) {
            mask = ggml_new_tensor_4d(ctx.get(), c.mask_type, c.keys, c.queries, c.mask_per_head ? c.heads : 1,
                                      c.batch);
            if (c.mask_ends_mapping) {
                mapping_end = std::make_unique<MappingEnd>(ggml_nbytes(mask));
                ASSERT_NE(mapping_end->data(), nullptr);
                mask->data = mapping_end->data();
            }
            // Hidden keys after each query's own position (never all of a row), soft biases elsewhere.
            std::uniform_real_distribution<float> bias(-2.0f, 2.0f);
            for (int64_t row = 0; row < ggml_nrows(mask); ++row) {
                const int64_t i = row % c.queries;
                for (int64_t k = 0; k < c.keys; ++k) {
                    const float m = k > i + 3 ? -INFINITY : bias(rng);
                    if (c.mask_type == GGML_TYPE_F16) {
                        static_cast<ggml_fp16_t*>(mask->data)[row * c.keys + k] = ggml_fp32_to_fp16(m);
                    } else {
                        static_cast<float*>(mask->data)[row * c.keys + k] = m;
                    }
                }
            }
        }
        const float scale = 0.125f + 0.01f;
        ggml_tensor* fused_q = q;
        ggml_tensor* fused_v = v;
        if (c.slices) {
            const int64_t width = c.heads * c.head_dim;
            ggml_tensor* joined = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 3 * width, c.queries, c.batch);
            fill(joined, rng);  // the middle third stands for the keys, read by no one here
            const auto slice = [&](int64_t part, const ggml_tensor* values) {
                ggml_tensor* view = ggml_view_3d(ctx.get(), joined, width, c.queries, c.batch, joined->nb[1],
                                                 joined->nb[2], static_cast<size_t>(part * width) * sizeof(float));
                for (int64_t row = 0; row < c.queries * c.batch; ++row) {
                    std::memcpy(static_cast<float*>(joined->data) + row * 3 * width + part * width,
                                static_cast<const float*>(values->data) + row * width, width * sizeof(float));
                }
                return view;
            };
            fused_q = slice(0, q);
            fused_v = slice(2, v);
        }
        if (c.values_by_head) {
            fused_v = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, c.head_dim, c.keys, c.heads, c.batch);
            for (int64_t b = 0; b < c.batch; ++b)
                for (int64_t h = 0; h < c.heads; ++h)
                    for (int64_t k = 0; k < c.keys; ++k)
                        std::memcpy(static_cast<float*>(fused_v->data) + ((b * c.heads + h) * c.keys + k) * c.head_dim,
                                    static_cast<const float*>(v->data) + (b * c.keys + k) * c.heads * c.head_dim +
                                        h * c.head_dim,
                                    c.head_dim * sizeof(float));
        }
        ggml_tensor* fused = ggml_cpu_attention(ctx.get(), fused_q, keys_t, fused_v, mask, scale);
        ggml_tensor* p = ggml_soft_max_ext(ctx.get(), ggml_cpu_attention_scores(ctx.get(), q, keys_t), mask, scale, 0.0f);
        ggml_tensor* chain = ggml_cpu_attention_values(ctx.get(), p, v);
        const std::uint64_t home_shares = ggml_cpu_attention_home_shares_run();
        compute(ctx.get(), fused, c.threads);
        // on several threads every share takes its items from the threads' homes
        EXPECT_EQ(ggml_cpu_attention_home_shares_run() - home_shares, c.threads > 1 ? std::uint64_t(c.threads) : 0u);
        compute(ctx.get(), chain, c.threads);
        const float* expected = static_cast<const float*>(chain->data);
        expect_same_bits(fused, std::vector<float>(expected, expected + ggml_nelements(chain)));
    }
}

}  // namespace
