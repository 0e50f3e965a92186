/*
 * Runs the two T3 backend graphs on a small model and holds them to each other: the decode runner,
 * which adds one position or a block of positions per step to its cache, and the prefill runner,
 * which takes a whole sequence in one pass after an optional prefix. Cache state passes between
 * them as T3BackendCacheState, with rows ordered by step, then batch row, while inputs are ordered
 * by batch row, then position. A plain host transformer in double precision gives an independent
 * answer. Refused shapes are matched by their messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/models/chatterbox/t3_decode_runner.h"
#include "engine/models/chatterbox/t3_prefill_runner.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"

namespace engine::models::chatterbox {
namespace {

using chatterbox_test::small_weights;
using chatterbox_test::T3SmallModel;

const engine::core::ExecutionContext& cpu_context() { return chatterbox_test::small_cpu_context(); }

std::shared_ptr<T3DecodeBackendOwner> owner() {
    return make_t3_decode_backend_owner(cpu_context().config(), *small_weights());
}

// Describes a cache that fits the model but carries no data: the layer count is right and every
// key and value vector is empty. Tests then change single fields to reach one check at a time.
T3BackendCacheState empty_state(const T3InferenceWeights& w, std::uint64_t batch) {
    T3BackendCacheState state;
    state.batch = batch;
    state.hidden_size = static_cast<std::uint64_t>(w.hidden_size);
    state.heads = static_cast<std::uint64_t>(w.num_heads);
    state.head_dim = static_cast<std::uint64_t>(w.head_dim());
    state.layers.resize(w.layers.size());
    return state;
}

template <typename F>
void expect_message(F&& call, const char* message) {
    chatterbox_test::expect_runtime_error(std::forward<F>(call), message);
}

// The allowance grows with the expected value: at 2e-4, an expected 4.0 may be off by 0.001. A
// failed ASSERT leaves only this helper, so the calling test goes on.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance * (1.0f + std::fabs(b[i]))) << i;
}

TEST(T3BackendRunners, DecodeCapacityIsEnforced) {
    const auto w = small_weights();
    T3DecodeBackendRunner runner(owner(), w, 1, 40);
    const std::vector<float> input(static_cast<std::size_t>(w->hidden_size), 0.1f);
    for (int i = 0; i < 40; ++i) runner.step(input, i);
    EXPECT_EQ(runner.steps(), 40);
    expect_message([&] { runner.step(input, 40); }, "T3DecodeBackendRunner step exceeds cache capacity");
    auto state = empty_state(*w, 1);
    state.steps = 41;
    expect_message([&] { runner.import_state(state); }, "T3DecodeBackendRunner state exceeds cache capacity");
    state = empty_state(*w, 2);
    expect_message([&] { runner.import_state(state); }, "T3DecodeBackendRunner state batch mismatch");
    state = empty_state(*w, 0);
    state.hidden_size = 0;
    EXPECT_NO_THROW(runner.import_state(state));  // 0 skips both checks
    // Batch is still 0 here, so only the hidden size can be at fault.
    state.hidden_size = 8;
    expect_message([&] { runner.import_state(state); }, "T3DecodeBackendRunner state hidden size mismatch");
    state = empty_state(*w, 1);
    state.layers.pop_back();
    expect_message([&] { runner.import_state(state); }, "T3DecodeBackendRunner state layer count mismatch");
    expect_message([&] { runner.step(std::vector<float>(3), 0); }, "T3DecodeBackendRunner step input size mismatch");
    expect_message([&] { T3DecodeBackendRunner(owner(), w, 1, 0); },
                   "T3DecodeBackendRunner requires positive batch and cache_steps");
    expect_message([&] { T3DecodeBackendRunner(owner(), w, 0, 4); },
                   "T3DecodeBackendRunner requires positive batch and cache_steps");
}

TEST(T3BackendRunners, BlocksOfPositionsGiveTheBitsOfSingleSteps) {
    // A block runs its positions as more columns of one step, each seeing the cache and the block
    // up to itself; a short last block is padded. Every logit and cached key and value must be
    // the one the single steps give, for blocks that divide the positions and blocks that do not.
    const auto w = small_weights();
    const std::int64_t B = 2, P = 7, D = w->hidden_size, V = w->speech_vocab_size;
    // Inputs are stored batch row first: position s of row b starts at (b * P + s) * D.
    const auto input = T3SmallModel::random_values(static_cast<std::size_t>(B * P * D), 21, 0.5f);
    // Cuts the same n positions out of every batch row and keeps the batch-first order. With P 7,
    // first 3 and n 2, it takes positions 3 and 4 of row 0, then the stretch starting at 10 * D
    // for row 1.
    const auto rows = [&](std::int64_t first, std::int64_t n) {
        std::vector<float> block;
        for (std::int64_t b = 0; b < B; ++b)
            block.insert(block.end(), input.begin() + (b * P + first) * D, input.begin() + (b * P + first + n) * D);
        return block;
    };
    T3DecodeBackendRunner single(owner(), w, B, P);
    // Capture has to be on before the first step, since the keys and values compared at the end
    // are gathered as the steps run.
    single.set_capture(true);
    std::vector<std::vector<float>> step_logits;
    for (std::int64_t s = 0; s < P; ++s) step_logits.push_back(single.step(rows(s, 1), s));

    for (const std::int64_t block : {1, 3, 4, 7}) {
        SCOPED_TRACE(block);
        // The capacity is rounded up to whole blocks because a short last block still takes a full
        // block of rows: 7 positions in blocks of 3 need 9 rows, in blocks of 4 need 8.
        T3DecodeBackendRunner blocked(owner(), w, B, (P + block - 1) / block * block, block);
        blocked.set_capture(true);
        for (std::int64_t first = 0; first < P; first += block) {
            const std::int64_t n = std::min(block, P - first);
            const std::vector<float> logits = blocked.step(rows(first, n), first);
            // Logits come back for the n real positions only, not for the padding, ordered by
            // batch row and then position.
            ASSERT_EQ(logits.size(), static_cast<std::size_t>(B * n * V));
            for (std::int64_t b = 0; b < B; ++b)
                for (std::int64_t s = 0; s < n; ++s)
                    EXPECT_TRUE(std::equal(logits.begin() + (b * n + s) * V, logits.begin() + (b * n + s + 1) * V,
                                           step_logits[static_cast<std::size_t>(first + s)].begin() + b * V))
                        << "row " << b << " position " << first + s;
        }
        // The step count follows real positions, so it is 7 even where 9 rows exist; counting the
        // padding would misplace whatever comes next.
        ASSERT_EQ(blocked.steps(), P);
        for (std::size_t l = 0; l < w->layers.size(); ++l) {
            EXPECT_TRUE(chatterbox_test::same_bits(blocked.state().layers[l].keys, single.state().layers[l].keys));
            EXPECT_TRUE(chatterbox_test::same_bits(blocked.state().layers[l].values, single.state().layers[l].values));
        }
    }

    T3DecodeBackendRunner blocked(owner(), w, B, 6, 3);
    blocked.step(rows(0, 3), 0);
    // Four positions do not fit a block of three. The refusal must leave the count at 3, so that
    // the next call can continue from there.
    expect_message([&] { blocked.step(rows(3, 4), 3); }, "T3DecodeBackendRunner step input size mismatch");
    blocked.step(rows(3, 2), 3);
    // Five positions filled: a block of three no longer fits, even for one position.
    expect_message([&] { blocked.step(rows(5, 1), 5); }, "T3DecodeBackendRunner step exceeds cache capacity");
    for (const std::int64_t block : {0, 7})
        expect_message([&] { T3DecodeBackendRunner(owner(), w, B, 6, block); },
                       "T3DecodeBackendRunner requires 1 to cache_steps positions per step");
}

TEST(T3BackendRunners, DecodeCacheRowsNotYetWrittenAreZeros) {
    // Every step attends over the whole cache and only the additive mask hides the open rows, so
    // they must hold zeros, not what the allocator hands back. A runner of the same shape dropped
    // just before leaves its filled cache memory to be handed out again.
    const auto w = small_weights();
    const std::int64_t B = 2, capacity = 24, D = w->hidden_size;
    {
        // The braces end this runner before the next one is made. It has the same batch and
        // capacity, so its caches have the same size, and every row of them has been written.
        T3DecodeBackendRunner used(owner(), w, B, capacity);
        const auto input = T3SmallModel::random_values(static_cast<std::size_t>(B * D), 9, 4.0f);
        for (std::int64_t s = 0; s < capacity; ++s) used.step(input, s);
    }
    T3DecodeBackendRunner fresh(owner(), w, B, capacity);
    auto state = empty_state(*w, B);
    state.steps = capacity;  // layers without data: nothing is written, every row is read back
    fresh.import_state(state);
    const auto nonzero = [](const std::vector<float>& v) {
        return std::count_if(v.begin(), v.end(), [](float e) { return e != 0.0f; });
    };
    for (const auto& layer : fresh.export_state().layers) {
        ASSERT_EQ(layer.keys.size(), static_cast<std::size_t>(capacity * B * D));
        EXPECT_EQ(nonzero(layer.keys), 0);
        EXPECT_EQ(nonzero(layer.values), 0);
    }
}

TEST(T3BackendRunners, PrefillMatchesStepwiseDecodeAndMergesThePrefix) {
    // The prefix is captured by single steps; the prefill graph then continues it in one pass,
    // and the decode graph continues it step by step: both must agree.
    const auto w = small_weights();
    const std::int64_t B = 2, P = 5, L = 4, D = w->hidden_size, V = w->speech_vocab_size;
    const auto prefix_input = T3SmallModel::random_values(static_cast<std::size_t>(B * P * D), 5, 0.5f);
    const auto sequence = T3SmallModel::random_values(static_cast<std::size_t>(B * L * D), 6, 0.5f);

    T3DecodeBackendRunner capture(owner(), w, B, P);
    capture.set_capture(true);
    for (std::int64_t s = 0; s < P; ++s) {
        std::vector<float> step_input;
        for (std::int64_t b = 0; b < B; ++b)
            step_input.insert(step_input.end(), prefix_input.begin() + (b * P + s) * D,
                              prefix_input.begin() + (b * P + s + 1) * D);
        capture.step(step_input, s);
    }
    const T3BackendCacheState prefix = capture.state();
    ASSERT_EQ(prefix.steps, P);
    ASSERT_EQ(prefix.layers[0].keys.size(), static_cast<std::size_t>(P * B * D));
    EXPECT_EQ(capture.export_state().layers[1].values, prefix.layers[1].values);

    T3PrefillBackendRunner prefill(owner(), w, B, P, L);
    const auto first = prefill.run(sequence, prefix);
    const auto second = prefill.run(sequence, prefix);  // the cached graph recomputes the same
    EXPECT_EQ(first.logits, second.logits);
    // Only the last position's logits come back from a prefill, one set per batch row, unlike a
    // decode block.
    ASSERT_EQ(first.logits.size(), static_cast<std::size_t>(B * V));
    ASSERT_EQ(first.cache.steps, P + L);
    for (std::size_t l = 0; l < first.cache.layers.size(); ++l) {
        const auto& keys = first.cache.layers[l].keys;
        ASSERT_EQ(keys.size(), static_cast<std::size_t>((P + L) * B * D));
        // Rows are ordered by step, so the prefix must sit unchanged at the front of the merged
        // cache, with the new rows after it.
        EXPECT_TRUE(std::equal(prefix.layers[l].keys.begin(), prefix.layers[l].keys.end(), keys.begin()));
    }

    // One row beyond P + L = 9 is kept free for the extra step at the end, which runs at position
    // 9.
    T3DecodeBackendRunner decode(owner(), w, B, P + L + 1);
    decode.import_state(prefix);
    // What a runner imports lives in its caches only: a host copy beside them would hold a long
    // sequence twice (and three times while generation grows the cache).
    ASSERT_EQ(decode.state().steps, P);
    for (const auto& layer : decode.state().layers) EXPECT_TRUE(layer.keys.empty() && layer.values.empty());
    std::vector<float> logits;
    for (std::int64_t s = 0; s < L; ++s) {
        std::vector<float> step_input;
        for (std::int64_t b = 0; b < B; ++b)
            step_input.insert(step_input.end(), sequence.begin() + (b * L + s) * D,
                              sequence.begin() + (b * L + s + 1) * D);
        // Positions continue after the prefix, 5 to 8; restarting at 0 would give the wrong rotary
        // angles. Each pass overwrites logits, so the last position's remain, matching what the
        // prefill returns.
        logits = decode.step(step_input, P + s);
    }
    expect_close(first.logits, logits, 2e-4f);
    const auto exported = decode.export_state();
    for (std::size_t l = 0; l < exported.layers.size(); ++l) {
        expect_close(exported.layers[l].keys, first.cache.layers[l].keys, 2e-4f);
        expect_close(exported.layers[l].values, first.cache.layers[l].values, 2e-4f);
    }

    // The prefill's cache imported into a fresh runner continues like the stepped one.
    T3DecodeBackendRunner resumed(owner(), w, B, P + L + 1);
    resumed.import_state(first.cache);
    const std::vector<float> next(static_cast<std::size_t>(B * D), 0.25f);
    // Each runner takes this step in its last free row, one continuing from the merged cache and
    // one from its own steps.
    expect_close(resumed.step(next, P + L), decode.step(next, P + L), 2e-4f);

    auto short_prefix = prefix;
    // The runner is built for exactly P prefix steps, so even a shorter prefix is refused.
    short_prefix.steps = P - 1;
    expect_message([&] { prefill.run(sequence, short_prefix); }, "T3 prefill runner prefix cache shape mismatch");
    auto fewer_layers = prefix;
    fewer_layers.layers.pop_back();
    expect_message([&] { prefill.run(sequence, fewer_layers); }, "T3 prefill runner prefix layer count mismatch");
    expect_message([&] { prefill.run({1.0f}, prefix); }, "T3 prefill runner input size mismatch");
}

// A double-precision host transformer over a whole sequence (one row): RMS norm, neox rotary
// with the frequency factors, causal softmax attention, SwiGLU; the last position's logits.
std::vector<double> reference_last_logits(const T3InferenceWeights& w, const std::vector<float>& input,
                                          std::int64_t L) {
    // Needs at least one position, because the result is read from x[L - 1]. It works on the host
    // copies of the weights with its own arithmetic, apart from the backend graphs.
    const std::size_t D = static_cast<std::size_t>(w.hidden_size), H = static_cast<std::size_t>(w.num_heads);
    const std::size_t hd = D / H, I = static_cast<std::size_t>(w.intermediate_size);
    using Rows = std::vector<std::vector<double>>;
    Rows x;
    for (std::int64_t t = 0; t < L; ++t) x.emplace_back(input.begin() + t * D, input.begin() + (t + 1) * D);
    auto norm = [&](const std::vector<double>& v, const std::vector<float>& scale) {
        double ms = 0;
        // Dividing each square by D as it is added yields the mean square. The 1e-5 under the root
        // keeps an all-zero row from dividing by zero.
        for (double e : v) ms += e * e / D;
        std::vector<double> out(D);
        for (std::size_t j = 0; j < D; ++j) out[j] = v[j] / std::sqrt(ms + 1e-5) * scale[j];
        return out;
    };
    auto matvec = [](const std::vector<float>& m, const std::vector<double>& v, std::size_t out) {
        std::vector<double> r(out, 0.0);
        for (std::size_t o = 0; o < out; ++o)
            for (std::size_t i = 0; i < v.size(); ++i) r[o] += m[o * v.size() + i] * v[i];
        return r;
    };
    const auto factors = t3_rope_frequency_factors(static_cast<std::int64_t>(hd));
    auto rope = [&](std::vector<double>& v, std::int64_t pos) {
        for (std::size_t h = 0; h < H; ++h)
            for (std::size_t i = 0; i < hd / 2; ++i) {
                // Position 0 gives angle 0 and leaves the vector unchanged; later positions turn
                // further, with each frequency divided by its own factor.
                const double theta = pos * std::pow(500000.0, -2.0 * i / hd) / factors[i];
                double& a = v[h * hd + i];
                double& b = v[h * hd + i + hd / 2];
                // a and b refer into v, so the old pair is saved first; otherwise the second
                // formula would read the already turned a. Partners lie half a head apart: with hd
                // 8, entry 0 goes with entry 4.
                const double a0 = a, b0 = b;
                a = a0 * std::cos(theta) - b0 * std::sin(theta);
                b = a0 * std::sin(theta) + b0 * std::cos(theta);
            }
    };
    for (const auto& layer : w.layers) {
        Rows q, k, v;
        for (std::int64_t t = 0; t < L; ++t) {
            const auto h = norm(x[t], layer.input_layernorm.host_values);
            q.push_back(matvec(layer.q_proj.host_values, h, D));
            k.push_back(matvec(layer.k_proj.host_values, h, D));
            v.push_back(matvec(layer.v_proj.host_values, h, D));
            // Only queries and keys are rotated, so position affects the weights but not the
            // values being mixed.
            rope(q.back(), t);
            rope(k.back(), t);
        }
        for (std::int64_t t = 0; t < L; ++t) {
            std::vector<double> att(D, 0.0);
            for (std::size_t h = 0; h < H; ++h) {
                std::vector<double> p(static_cast<std::size_t>(t + 1));
                double sum = 0, m = -1e300;
                // Stopping at t makes the attention causal: position 0 sees itself alone, with
                // weight 1.
                for (std::int64_t j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (std::size_t c = 0; c < hd; ++c) dot += q[t][h * hd + c] * k[j][h * hd + c];
                    p[j] = dot / std::sqrt(double(hd));
                    m = std::max(m, p[j]);
                }
                // Subtracting the largest score keeps exp from overflowing and does not change the
                // ratios. Scores 1000 and 999 become 1 and 0.368, so the weights are 0.731 and
                // 0.269.
                for (auto& e : p) sum += (e = std::exp(e - m));
                for (std::int64_t j = 0; j <= t; ++j)
                    for (std::size_t c = 0; c < hd; ++c) att[h * hd + c] += p[j] / sum * v[j][h * hd + c];
            }
            const auto o = matvec(layer.o_proj.host_values, att, D);
            for (std::size_t j = 0; j < D; ++j) x[t][j] += o[j];
            const auto u = norm(x[t], layer.post_attention_layernorm.host_values);
            auto g = matvec(layer.gate_proj.host_values, u, I);
            const auto up = matvec(layer.up_proj.host_values, u, I);
            // The gate passes through x * sigmoid(x) and then scales the up projection: a gate of
            // 0 gives 0 whatever up holds.
            for (std::size_t i = 0; i < I; ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * up[i];
            const auto down = matvec(layer.down_proj.host_values, g, D);
            for (std::size_t j = 0; j < D; ++j) x[t][j] += down[j];
        }
    }
    return matvec(w.speech_head.host_values, norm(x[L - 1], w.norm_weight),
                  static_cast<std::size_t>(w.speech_vocab_size));
}

TEST(T3BackendRunners, PrefillWithoutPrefixIsPlainCausal) {
    const auto w = small_weights();
    const std::int64_t L = 3, D = w->hidden_size;
    const auto sequence = T3SmallModel::random_values(static_cast<std::size_t>(L * D), 8, 0.5f);
    // With a prefix length of 0, a state whose layers are empty is valid input.
    T3PrefillBackendRunner prefill(owner(), w, 1, 0, L);
    const auto out = prefill.run(sequence, empty_state(*w, 1));
    EXPECT_EQ(out.cache.steps, L);
    T3DecodeBackendRunner decode(owner(), w, 1, L);
    std::vector<float> logits;
    for (std::int64_t s = 0; s < L; ++s)
        logits = decode.step(std::vector<float>(sequence.begin() + s * D, sequence.begin() + (s + 1) * D), s);
    expect_close(out.logits, logits, 2e-4f);
    // The two graphs could share a mistake, so the result is also held to the host transformer,
    // with a wider tolerance between single and double precision.
    const auto reference = reference_last_logits(*w, sequence, L);
    expect_close(out.logits, std::vector<float>(reference.begin(), reference.end()), 1e-3f);
    expect_message([&] { T3PrefillBackendRunner(owner(), w, 1, -1, 2); },
                   "T3 prefill runner requires positive batch/seq_len and non-negative prefix");
    expect_message([&] { T3PrefillBackendRunner(owner(), w, 1, 0, 0); },
                   "T3 prefill runner requires positive batch/seq_len and non-negative prefix");
}

TEST(T3BackendRunners, MergeAndPrefixUploadCheckSizes) {
    std::vector<float> out;
    // B 2, P 1, L 2, W 1: prefix step-major [p0b0, p0b1], new batch-major [b0s0, b0s1, b1s0, b1s1].
    merge_layer_state({1, 2}, {10, 11, 20, 21}, 2, 1, 2, 1, out);
    // The result is ordered by step: the prefix pair 1, 2, then step 0 of both rows (10, 20), then
    // step 1 (11, 21). Element s of row b comes from index b * L + s of the new data.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 10, 20, 11, 21}));
    // The prefix needs P * B * W = 2 values and the new part B * L * W = 4; each call falls short
    // on one side.
    expect_message([&] { merge_layer_state({1}, {10, 11, 20, 21}, 2, 1, 2, 1, out); },
                   "T3 prefill runner prefix merge size mismatch");
    expect_message([&] { merge_layer_state({1, 2}, {10}, 2, 1, 2, 1, out); },
                   "T3 prefill runner dynamic merge size mismatch");
    std::vector<float> scratch;
    // Three values are offered where 2 * 1 * 1 = 2 fit. The tensor argument is empty, so the size
    // has to be refused before the tensor is touched.
    expect_message([&] { write_prefix_tensor({}, {1, 2, 3}, 2, 1, 1, scratch); },
                   "T3 prefill runner prefix state size mismatch");
}

TEST(T3BackendRunners, OwnerNeedsUploadedWeights) {
    // These weights were never uploaded to a backend, so the owner has to refuse them at creation
    // rather than at the first step.
    T3InferenceWeights bare;
    expect_message([&] { make_t3_decode_backend_owner(cpu_context().config(), bare); },
                   "T3 backend owner requires loaded backend weights");
}

}  // namespace
}  // namespace engine::models::chatterbox
