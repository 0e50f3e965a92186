// The T3 conditioning's host products at the full-width shapes (hidden 1024, speaker embedding
// 256, 32 perceiver queries in 4 heads), generated values, on one host thread so the figures do
// not depend on the pool:
//   speaker: the speaker projection of 1 and 2 rows (256 -> 1024), the products of fewer than
//            four rows; emotion: the emotion projection of 2 rows (1 -> 1024);
//   attention: the perceiver's cross-attention (2 rows, 32 queries over P prompt positions) and
//            its self-attention (32 queries over 32), projections included; "core" is that
//            attention less its four projections, timed apart on the same shapes.
// Best of --reps runs in microseconds (the projections alone, a hundred times as many). The
// anchor, timed in turn with each call: memcpy of the weights that call must read at least once
// (one thread), so "x memcpy" is how far the call is from the machine's read-and-write bandwidth
// over the same bytes.
//
//   bench_models_chatterbox_t3_host_compute_bench [--reps 20] [--prompt 150]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/models/chatterbox/t3_host_compute.h"
#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine::models::chatterbox;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHidden = 1024;
constexpr std::int64_t kSpeaker = 256;
constexpr std::int64_t kQueries = 32;
constexpr std::int64_t kHeads = 4;
constexpr std::int64_t kBatch = 2;

std::vector<float> random_values(std::int64_t count, std::uint64_t seed) {
    return model_writers::SeededValues(seed).uniform(count, 1.0f);
}

// The best of reps runs of each call in microseconds, the calls taking turns so that a busy
// machine slows them alike (the attention's core is the difference of two of them).
std::vector<double> best_us(int reps, const std::vector<std::function<void()>>& calls) {
    std::vector<double> best(calls.size(), 1e300);
    for (const auto& call : calls) call();
    for (int i = 0; i < reps; ++i) {
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const auto start = Clock::now();
            calls[c]();
            best[c] = std::min(best[c], std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 20;
    std::int64_t prompt = 150;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--prompt") prompt = std::max<std::int64_t>(0, std::atoll(argv[i + 1]));
    }
    set_t3_host_thread_count(1);
    const std::int64_t D = kHidden;
    const auto speaker_weight = random_values(kHidden * kSpeaker, 1);
    const auto speaker_bias = random_values(kHidden, 2);
    const auto speaker_input = random_values(kBatch * kSpeaker, 3);
    const auto emotion_weight = random_values(kHidden, 4);
    const auto emotion_input = random_values(kBatch, 5);
    std::vector<std::vector<float>> w, b;
    for (unsigned i = 0; i < 4; ++i) {
        w.push_back(random_values(D * D, 10 + i));
        b.push_back(random_values(D, 20 + i));
    }
    const auto queries = random_values(kBatch * kQueries * D, 30);
    const auto prompt_rows = random_values(static_cast<std::size_t>(kBatch * prompt * D), 31);

    volatile float sink = 0.0f;
    std::vector<float> copied(4 * D * D);
    // memcpy of the given weights into `copied`, one after another
    const auto copy_of = [&](std::vector<const std::vector<float>*> weights) {
        return [&copied, &sink, weights] {
            float* to = copied.data();
            for (const std::vector<float>* weight : weights) {
                std::memcpy(to, weight->data(), weight->size() * sizeof(float));
                to += weight->size();
            }
            sink = copied[0];
        };
    };
    for (const std::int64_t rows : {1, 2}) {
        const auto us = best_us(100 * reps, {[&] {
            sink = linear_rows(std::span(speaker_input).first(rows * kSpeaker), rows, kSpeaker, speaker_weight, kHidden,
                               speaker_bias)[0];
        }, copy_of({&speaker_weight})});
        std::printf("speaker projection, %lld row(s): %.1f us, %.2f x memcpy of its weights (%.1f us)\n",
                    static_cast<long long>(rows), us[0], us[0] / us[1], us[1]);
    }
    const auto emotion_us = best_us(100 * reps, {[&] {
        sink = linear_rows(emotion_input, kBatch, 1, emotion_weight, kHidden, {})[0];
    }, copy_of({&emotion_weight})});
    std::printf("emotion projection, %lld rows: %.1f us, %.2f x memcpy of its weights (%.1f us)\n",
                static_cast<long long>(kBatch), emotion_us[0], emotion_us[0] / emotion_us[1], emotion_us[1]);

    struct Attention {
        const char* name;
        const std::vector<float>* key_values;
        std::int64_t keys;
    };
    for (const Attention a : {Attention{"cross-attention", &prompt_rows, prompt},
                              Attention{"self-attention", &queries, kQueries}}) {
        const auto attention = [&] {
            sink = attention_qkv_batched(queries, kBatch, kQueries, *a.key_values, a.keys, D, kHeads, w[0], b[0], w[1],
                                         b[1], w[2], b[2], w[3], b[3])[0];
        };
        // The same four products, their results held as the attention holds them.
        const auto projections = [&] {
            const auto q = linear_rows(queries, kBatch * kQueries, D, w[0], D, b[0]);
            const auto k = linear_rows(*a.key_values, kBatch * a.keys, D, w[1], D, b[1]);
            const auto v = linear_rows(*a.key_values, kBatch * a.keys, D, w[2], D, b[2]);
            sink = linear_rows(q, kBatch * kQueries, D, w[3], D, b[3])[0] + (k.empty() ? 0.0f : k[0] + v[0]);
        };
        const auto us = best_us(reps, {attention, projections, copy_of({&w[0], &w[1], &w[2], &w[3]})});
        std::printf("%s (%lld rows, %lld queries, %lld keys): %.1f us, core %.1f us; %.2f x memcpy of its weights "
                    "(%.1f us)\n",
                    a.name, static_cast<long long>(kBatch), static_cast<long long>(kQueries),
                    static_cast<long long>(a.keys), us[0], us[0] - us[1], us[0] / us[2], us[2]);
    }
    return sink == 12345.0f ? 1 : 0;
}
