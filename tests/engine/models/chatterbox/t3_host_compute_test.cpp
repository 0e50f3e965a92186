#include "engine/models/chatterbox/t3_host_compute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/model_writers/seeded_values.h"

namespace engine::models::chatterbox {
namespace {

std::vector<float> random_values(std::int64_t count, std::uint64_t seed) {
    return model_writers::SeededValues(seed).uniform(count, 1.0f);
}

// Naive reference: double sums from the bias, rounded once.
std::vector<float> reference_linear(const std::vector<float>& x, std::int64_t rows, std::int64_t in,
                                    const std::vector<float>& w, std::int64_t out, const std::vector<float>& b) {
    std::vector<float> y(rows * out);
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[o];
            for (std::int64_t i = 0; i < in; ++i) s += double(x[r * in + i]) * double(w[o * in + i]);
            y[r * out + o] = float(s);
        }
    return y;
}

std::uint64_t dispatches() {
    const auto pool = current_t3_host_thread_pool();
    return pool ? pool->dispatch_count() : 0;
}

TEST(T3HostCompute, LinearRowsSerialUpTo262144MultiplyAddsPooledAbove) {
    set_t3_host_thread_count(4);
    const auto weight = random_values(512, 1);
    const auto bias = random_values(512, 2);
    const auto input = random_values(513, 3);
    const auto before = dispatches();
    const auto serial = linear_rows(std::span(input).first(512), 512, 1, weight, 512, bias);
    EXPECT_EQ(dispatches(), before);
    const auto pooled = linear_rows(input, 513, 1, weight, 512, bias);
    ASSERT_NE(current_t3_host_thread_pool(), nullptr);
    EXPECT_EQ(current_t3_host_thread_pool()->worker_count(), 3u);
    EXPECT_EQ(dispatches(), before + 1);
    EXPECT_EQ(serial, reference_linear(std::vector<float>(input.begin(), input.begin() + 512), 512, 1, weight, 512, bias));
    EXPECT_EQ(pooled, reference_linear(input, 513, 1, weight, 512, bias));
}

TEST(T3HostCompute, PooledEqualsSerialBitForBitAndThreadCountReplacesPool) {
    const std::int64_t rows = 7, in = 300, out = 200;
    const auto x = random_values(rows * in, 4);
    const auto w = random_values(out * in, 5);
    const auto b = random_values(out, 6);
    const auto expected = reference_linear(x, rows, in, w, out, b);

    set_t3_host_thread_count(1);
    EXPECT_EQ(linear_rows(x, rows, in, w, out, b), expected);
    const auto single = current_t3_host_thread_pool();
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->thread_count(), 1);
    EXPECT_EQ(single->worker_count(), 0u);
    EXPECT_EQ(single->dispatch_count(), 0u);

    set_t3_host_thread_count(3);
    EXPECT_EQ(linear_rows(x, rows, in, w, out, b), expected);
    const auto three = current_t3_host_thread_pool();
    EXPECT_NE(three, single);
    EXPECT_EQ(three->worker_count(), 2u);
    EXPECT_EQ(three->dispatch_count(), 1u);
    // The same count keeps the pool.
    EXPECT_EQ(linear_rows(x, rows, in, w, out, b), expected);
    EXPECT_EQ(current_t3_host_thread_pool(), three);
    EXPECT_EQ(three->dispatch_count(), 2u);
}

TEST(T3HostCompute, OutputCountsThatSplitGroupsMatchTheNaiveProduct) {
    // Output counts that are no multiple of the kernel's group width, over rows that the pool
    // splits anywhere, and row counts that leave a tile of rows part empty (a single output, more
    // rows than two tiles): every value still equals the naive sum bit for bit.
    struct Case {
        std::int64_t rows, in, out;
    };
    set_t3_host_thread_count(3);
    for (const Case c : {Case{5, 301, 203}, Case{9, 301, 6}, Case{2, 1500, 3}, Case{6, 40, 1}, Case{17, 700, 30}}) {
        const auto x = random_values(c.rows * c.in, 10);
        const auto w = random_values(c.out * c.in, 11);
        const auto b = random_values(c.out, 12);
        EXPECT_EQ(linear_rows(x, c.rows, c.in, w, c.out, b), reference_linear(x, c.rows, c.in, w, c.out, b))
            << c.rows << "x" << c.in << " -> " << c.out;
        EXPECT_EQ(linear_rows(x, c.rows, c.in, w, c.out, {}), reference_linear(x, c.rows, c.in, w, c.out, {}))
            << c.rows << "x" << c.in << " -> " << c.out << " without bias";
    }
}

// Sums that show their order: a term near 2^40 at the middle of the chain and its negation at
// the end. The terms before the large one are summed finely, those after it are rounded against
// it, and the pair cancels; summed in another order (reversed, split into partial sums, the bias
// last) the same terms round elsewhere.
struct CancellingPair {
    std::int64_t first, last;
};
CancellingPair cancelling_pair(std::int64_t length) { return {(length - 1) / 2, length - 1}; }

// Every row's products are the chain above: inputs of 2^20 at the pair's places, weights of
// +-2^20 times a value there.
void make_cancelling(std::vector<float>& x, std::int64_t rows, std::vector<float>& w, std::int64_t out,
                     std::int64_t in) {
    if (in < 2) return;
    const float big = std::ldexp(1.0f, 20);
    const auto [first, last] = cancelling_pair(in);
    for (std::int64_t r = 0; r < rows; ++r) x[r * in + first] = x[r * in + last] = big;
    for (std::int64_t o = 0; o < out; ++o) {
        w[o * in + first] *= big;
        w[o * in + last] = -w[o * in + first];
    }
}

TEST(T3HostCompute, FewRowsInLanesKeepEachOutputOneChainInInputOrder) {
    // Fewer than four rows go by groups of outputs side by side in lanes: one, two and three rows,
    // output counts around and between the groups, input counts that leave part of a transposed
    // block, and products large enough for the pool, whose chunks split groups and rows.
    struct Case {
        std::int64_t rows, in, out;
    };
    const Case cases[] = {{1, 1, 1},   {1, 3, 7},    {1, 5, 8},     {1, 9, 9},      {2, 2, 3},
                          {2, 4, 15},  {2, 7, 17},   {3, 6, 1},     {3, 13, 25},    {3, 30, 33},
                          {1, 1031, 300}, {2, 503, 261}, {3, 347, 257}, {1, 0, 5}};
    for (const int threads : {1, 3}) {
        set_t3_host_thread_count(threads);
        for (const Case c : cases) {
            auto x = random_values(c.rows * c.in, 40);
            auto w = random_values(c.out * c.in, 41);
            const auto b = random_values(c.out, 42);
            make_cancelling(x, c.rows, w, c.out, c.in);
            EXPECT_EQ(linear_rows(x, c.rows, c.in, w, c.out, b), reference_linear(x, c.rows, c.in, w, c.out, b))
                << c.rows << "x" << c.in << " -> " << c.out << " at " << threads << " threads";
            EXPECT_EQ(linear_rows(x, c.rows, c.in, w, c.out, {}), reference_linear(x, c.rows, c.in, w, c.out, {}))
                << c.rows << "x" << c.in << " -> " << c.out << " without bias at " << threads << " threads";
        }
    }
}

TEST(T3HostCompute, LinearRowsWithoutInputsGivesBiasOrZero) {
    const std::vector<float> bias{1.5f, -2.0f};
    EXPECT_EQ(linear_rows({}, 2, 0, {}, 2, bias), (std::vector<float>{1.5f, -2.0f, 1.5f, -2.0f}));
    EXPECT_EQ(linear_rows({}, 1, 0, {}, 2, {}), (std::vector<float>{0.0f, 0.0f}));
}

TEST(T3HostCompute, ConcurrentLargeProductsStayCorrect) {
    set_t3_host_thread_count(4);
    const std::int64_t rows = 16, in = 256, out = 128;
    const auto w = random_values(out * in, 7);
    std::vector<std::vector<float>> inputs{random_values(rows * in, 8), random_values(rows * in, 9)};
    std::vector<std::vector<float>> expected;
    for (const auto& x : inputs) expected.push_back(reference_linear(x, rows, in, w, out, {}));
    std::vector<int> failures(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // The second thread also flips the thread count, replacing the pool under the first.
                if (t == 1) set_t3_host_thread_count(2 + i % 3);
                if (linear_rows(inputs[t], rows, in, w, out, {}) != expected[t]) ++failures[t];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0}));
}

TEST(T3HostCompute, GatherRowsChecksEveryIndex) {
    const std::vector<float> table{0, 1, 10, 11, 20, 21};
    EXPECT_EQ(gather_rows(table, 3, 2, std::vector<std::int32_t>{2, 0, 2}),
              (std::vector<float>{20, 21, 0, 1, 20, 21}));
    EXPECT_TRUE(gather_rows(table, 3, 2, {}).empty());
    for (const std::int32_t bad : {-1, 3}) {
        const std::vector<std::int32_t> indices{0, bad};
        for (const std::int64_t width : {2, 0}) {
            try {
                gather_rows(table, 3, width, indices);
                ADD_FAILURE() << "index " << bad << " accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "embedding index out of range");
            }
        }
    }
}

TEST(T3HostCompute, RepeatWritesTheVectorNTimes) {
    const std::vector<std::int32_t> ids{1, 2};
    EXPECT_EQ(repeat_tokens(ids, 3), (std::vector<std::int32_t>{1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(repeat_tokens(ids, 1), ids);
    EXPECT_TRUE(repeat_tokens(ids, 0).empty());
    EXPECT_EQ(repeat_values(std::vector<float>{0.5f}, 2), (std::vector<float>{0.5f, 0.5f}));
}

TEST(T3HostCompute, AttentionMatchesNaiveSoftmaxAndGivesBiasWithoutKeys) {
    const std::int64_t B = 2, Tq = 3, Tk = 4, D = 8, H = 2, h = D / H;
    const auto queries = random_values(B * Tq * D, 10);
    const auto kv = random_values(B * Tk * D, 11);
    std::vector<std::vector<float>> w, b;
    for (unsigned i = 0; i < 4; ++i) {
        w.push_back(random_values(D * D, 20 + i));
        b.push_back(random_values(D, 30 + i));
    }
    const auto out = attention_qkv_batched(queries, B, Tq, kv, Tk, D, H, w[0], b[0], w[1], b[1], w[2], b[2], w[3], b[3]);

    const auto q = reference_linear(queries, B * Tq, D, w[0], D, b[0]);
    const auto k = reference_linear(kv, B * Tk, D, w[1], D, b[1]);
    const auto v = reference_linear(kv, B * Tk, D, w[2], D, b[2]);
    std::vector<float> att(B * Tq * D);
    for (std::int64_t bb = 0; bb < B; ++bb)
        for (std::int64_t t = 0; t < Tq; ++t)
            for (std::int64_t n = 0; n < H; ++n) {
                std::vector<double> p(Tk);
                double sum = 0;
                for (std::int64_t j = 0; j < Tk; ++j) {
                    double dot = 0;
                    for (std::int64_t c = 0; c < h; ++c) dot += q[(bb * Tq + t) * D + n * h + c] * k[(bb * Tk + j) * D + n * h + c];
                    p[j] = std::exp(dot / std::sqrt(double(h)));
                    sum += p[j];
                }
                for (std::int64_t c = 0; c < h; ++c) {
                    double acc = 0;
                    for (std::int64_t j = 0; j < Tk; ++j) acc += p[j] / sum * v[(bb * Tk + j) * D + n * h + c];
                    att[(bb * Tq + t) * D + n * h + c] = float(acc);
                }
            }
    const auto expected = reference_linear(att, B * Tq, D, w[3], D, b[3]);
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-5) << i;

    const auto empty = attention_qkv_batched(queries, B, Tq, {}, 0, D, H, w[0], b[0], w[1], b[1], w[2], b[2], w[3], b[3]);
    EXPECT_EQ(empty, repeat_values(b[3], B * Tq));
}

// The attention by its definition, one chain per sum: each score one double chain over the
// head's channels, expf against the largest, the probabilities over their double sum, each output
// channel one double chain over the keys.
std::vector<float> reference_attention(const std::vector<float>& queries, std::int64_t B, std::int64_t Tq,
                                       const std::vector<float>& kv, std::int64_t Tk, std::int64_t D, std::int64_t H,
                                       const std::vector<std::vector<float>>& w,
                                       const std::vector<std::vector<float>>& b) {
    const std::int64_t h = D / H;
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));
    const auto q = reference_linear(queries, B * Tq, D, w[0], D, b[0]);
    const auto k = reference_linear(kv, B * Tk, D, w[1], D, b[1]);
    const auto v = reference_linear(kv, B * Tk, D, w[2], D, b[2]);
    std::vector<float> att(B * Tq * D, 0.0f);
    for (std::int64_t bb = 0; bb < B; ++bb)
        for (std::int64_t t = 0; t < Tq; ++t)
            for (std::int64_t n = 0; n < H; ++n) {
                std::vector<float> p(Tk);
                for (std::int64_t j = 0; j < Tk; ++j) {
                    double dot = 0.0;
                    for (std::int64_t c = 0; c < h; ++c)
                        dot += double(q[(bb * Tq + t) * D + n * h + c]) * double(k[(bb * Tk + j) * D + n * h + c]);
                    p[j] = float(dot * scale);
                }
                const float m = *std::max_element(p.begin(), p.end());
                double sum = 0.0;
                for (auto& e : p) {
                    e = std::exp(e - m);
                    sum += e;
                }
                for (auto& e : p) e = float(e / sum);
                for (std::int64_t c = 0; c < h; ++c) {
                    double acc = 0.0;
                    for (std::int64_t j = 0; j < Tk; ++j)
                        acc += double(p[j]) * double(v[(bb * Tk + j) * D + n * h + c]);
                    att[(bb * Tq + t) * D + n * h + c] = float(acc);
                }
            }
    return reference_linear(att, B * Tq, D, w[3], D, b[3]);
}

TEST(T3HostCompute, AttentionInLanesKeepsEveryScoreAndOutputOneChain) {
    // Head sizes and key counts around and between the lane blocks (one, a few, one past a
    // block, two blocks and some), a model width that leaves channels past the last head and one
    // narrower than its heads (no channels to a head: the output is the output bias).
    struct Case {
        std::int64_t B, Tq, Tk, D, H;
    };
    const Case cases[] = {{1, 1, 1, 1, 1},   {1, 2, 3, 6, 2},   {2, 3, 5, 10, 2},  {1, 2, 17, 34, 2},
                          {2, 1, 33, 20, 4}, {1, 4, 16, 32, 2}, {2, 2, 40, 51, 3}, {1, 3, 7, 7, 2},
                          {1, 2, 150, 64, 4}, {1, 2, 3, 1, 2}};
    // Beside random inputs, sums that show their order as in the linear test above. Scores: the
    // queries pass unchanged, and at the pair's channels of each head they are 2^20 and the keys
    // (the key bias there) +-2^20. Values: every key is the key bias, so all score alike and take
    // the same probability, and the values (the inputs unchanged) of the keys at the pair's
    // places are +-2^40 times a value.
    enum class Inputs { random, scores_show_order, values_show_order };
    const char* const kInputNames[] = {"random inputs", "scores that show their order", "values that show their order"};
    const float big = std::ldexp(1.0f, 20);
    for (const Case c : cases) {
        const std::int64_t D = c.D;
        const std::int64_t h = D / c.H;
        std::vector<float> identity(D * D, 0.0f);
        for (std::int64_t i = 0; i < D; ++i) identity[i * D + i] = 1.0f;
        const std::vector<float> zeros(D, 0.0f);
        for (const Inputs inputs : {Inputs::random, Inputs::scores_show_order, Inputs::values_show_order}) {
            std::vector<std::vector<float>> w, b;
            for (unsigned i = 0; i < 4; ++i) {
                w.push_back(random_values(D * D, 50 + i));
                b.push_back(random_values(D, 60 + i));
            }
            auto queries = random_values(c.B * c.Tq * D, 70);
            auto kv = random_values(c.B * c.Tk * D, 71);
            if (inputs == Inputs::scores_show_order && h >= 2) {
                w[0] = identity;
                b[0] = zeros;
                const auto [first, last] = cancelling_pair(h);
                for (std::int64_t n = 0; n < c.H; ++n) {
                    for (const std::int64_t channel : {n * h + first, n * h + last}) {
                        std::fill_n(w[1].begin() + channel * D, D, 0.0f);
                        b[1][channel] = channel == n * h + first ? big : -big;
                        for (std::int64_t r = 0; r < c.B * c.Tq; ++r) queries[r * D + channel] = big;
                    }
                }
            }
            if (inputs == Inputs::values_show_order && c.Tk >= 2) {
                w[1] = std::vector<float>(D * D, 0.0f);
                w[2] = identity;
                b[2] = zeros;
                const auto [first, last] = cancelling_pair(c.Tk);
                for (std::int64_t bb = 0; bb < c.B; ++bb)
                    for (std::int64_t i = 0; i < D; ++i) {
                        float& value = kv[(bb * c.Tk + first) * D + i];
                        value *= big * big;
                        kv[(bb * c.Tk + last) * D + i] = -value;
                    }
            }
            EXPECT_EQ(attention_qkv_batched(queries, c.B, c.Tq, kv, c.Tk, D, c.H, w[0], b[0], w[1], b[1], w[2], b[2],
                                            w[3], b[3]),
                      reference_attention(queries, c.B, c.Tq, kv, c.Tk, D, c.H, w, b))
                << c.B << "x" << c.Tq << " over " << c.Tk << " keys, " << c.H << " heads of " << h << ", "
                << kInputNames[static_cast<int>(inputs)];
        }
    }
}

}  // namespace
}  // namespace engine::models::chatterbox
