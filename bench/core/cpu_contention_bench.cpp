// The speech server runs on desktops that are never idle: the desktop app, a browser, a call.
// This measures how the CPU back end's step time degrades when other processes take cores:
// a talker-size decode step (mat-vecs over ~1.5 GB of q8_0 weights) and a small barrier-bound
// graph of the size of one voice-activity chunk, each at several thread counts while 0, 1, 2
// and 4 busy processes run. The busy processes are forked here, end by themselves after a
// bounded time, and are killed by pid once their load level is measured.
//
// Usage: bench_core_cpu_contention [--graph talker|vad|both] [--rounds N]
//                                  [--threads 4,6,8] [--competitors 0,1,2,4]
// Each cell is the median over rounds of the per-round median step time; rounds visit the
// thread counts in turn, so slow drifts of the machine's own load hit every column alike.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/worker_threads.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "tests/support/busy_processes.h"

namespace {

using namespace engine::core;
using Clock = std::chrono::steady_clock;

// A competitor never outlives this, even if the benchmark is killed before it can clean up.
constexpr unsigned k_competitor_lifetime_seconds = 600;
// The goal: the most threads may cost at most this much over the best count under the same load.
constexpr double k_goal_ratio = 1.5;

struct Options {
    std::string graph = "both";
    int rounds = 5;
    std::vector<int> threads = {4, 6, 8};
    std::vector<int> competitors = {0, 1, 2, 4};
};

std::vector<int> parse_list(std::string_view text) {
    std::vector<int> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        values.push_back(std::stoi(std::string(text.substr(start, end - start))));
        start = end + 1;
    }
    return values;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string_view value = argv[i + 1];
        if (key == "--graph") {
            options.graph = value;
        } else if (key == "--rounds") {
            options.rounds = std::max(1, std::stoi(std::string(value)));
        } else if (key == "--threads") {
            options.threads = parse_list(value);
        } else if (key == "--competitors") {
            options.competitors = parse_list(value);
        } else {
            throw std::invalid_argument("unknown option " + std::string(key));
        }
    }
    return options;
}

// Deterministic filler, so every run of the benchmark computes the same numbers.
struct Xorshift {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f; }
};

void fill_f32(ggml_tensor* tensor, std::uint64_t seed, float scale) {
    Xorshift random{seed * 0x9e3779b97f4a7c15ULL + 1};
    auto* data = static_cast<float*>(tensor->data);
    for (std::int64_t i = 0; i < ggml_nelements(tensor); ++i) {
        data[i] = random.uniform() * scale;
    }
}

// q8_0 blocks: a half-precision scale and 32 signed bytes. Random bytes with a scale that keeps
// each dot product near unit size; filled in parallel since the talker holds ~1.5 GB.
void fill_q8_0(ggml_tensor* tensor, std::uint64_t seed) {
    constexpr std::size_t block_bytes = sizeof(ggml_fp16_t) + 32;
    const std::size_t blocks = ggml_nbytes(tensor) / block_bytes;
    const ggml_fp16_t scale = ggml_fp32_to_fp16(1.0f / (127.0f * static_cast<float>(tensor->ne[0])));
    auto* bytes = static_cast<std::uint8_t*>(tensor->data);
    constexpr std::size_t blocks_per_chunk = 1 << 16;
    run_parallel_chunks((blocks + blocks_per_chunk - 1) / blocks_per_chunk, [&](std::size_t chunk) {
        Xorshift random{(seed << 20) + chunk + 1};
        const std::size_t end = std::min(blocks, (chunk + 1) * blocks_per_chunk);
        for (std::size_t b = chunk * blocks_per_chunk; b < end; ++b) {
            std::uint8_t* block = bytes + b * block_bytes;
            std::memcpy(block, &scale, sizeof(scale));
            for (int i = 0; i < 32; i += 8) {
                const std::uint64_t word = random.next();
                std::memcpy(block + sizeof(scale) + i, &word, 8);
            }
        }
    });
}

// A graph with its weights in one CPU buffer and its input filled.
struct BenchGraph {
    std::string name;
    GgmlContextPtr ctx;
    BackendBufferPtr weights;
    ggml_cgraph* graph = nullptr;
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> allocator{nullptr, ggml_gallocr_free};
};

ggml_tensor* new_weight(ggml_context* ctx, ggml_type type, std::int64_t in, std::int64_t out) {
    return ggml_new_tensor_2d(ctx, type, in, out);
}

// One talker decode step's mat-vecs: 28 layers of attention projections (16 query heads,
// 8 key/value heads of 128) and a gated feed-forward of 6144, with the norms and residuals
// between them. Key and value rows are outputs, as the writes into a cache would be.
struct TalkerShape {
    static constexpr int layers = 28;
    static constexpr std::int64_t hidden = 2048;
    static constexpr std::int64_t kv = 1024;
    static constexpr std::int64_t intermediate = 6144;
};

template <typename Build>
BenchGraph make_graph(ggml_backend_t backend, std::string name, std::size_t max_tensors, Build build) {
    BenchGraph bench;
    bench.name = std::move(name);
    ggml_init_params params{.mem_size = max_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    bench.ctx.reset(ggml_init(params));
    bench.graph = ggml_new_graph_custom(bench.ctx.get(), 4096, false);
    std::vector<std::pair<ggml_tensor*, bool>> weights;  // tensor, quantised
    ggml_tensor* input = build(bench.ctx.get(), bench.graph, weights);
    bench.weights.reset(ggml_backend_alloc_ctx_tensors(bench.ctx.get(), backend));
    std::uint64_t seed = 1;
    for (const auto& [tensor, quantised] : weights) {
        if (quantised) {
            fill_q8_0(tensor, seed++);
        } else {
            fill_f32(tensor, seed++, 1.0f);
        }
    }
    bench.allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    if (!ggml_gallocr_alloc_graph(bench.allocator.get(), bench.graph)) {
        throw std::runtime_error(bench.name + ": graph allocation failed");
    }
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(input)));
    Xorshift random{42};
    for (float& v : values) {
        v = random.uniform();
    }
    ggml_backend_tensor_set(input, values.data(), 0, ggml_nbytes(input));
    return bench;
}

BenchGraph make_talker_graph(ggml_backend_t backend) {
    using S = TalkerShape;
    return make_graph(backend, "talker step", 64 + S::layers * 64,
                      [](ggml_context* ctx, ggml_cgraph* graph, std::vector<std::pair<ggml_tensor*, bool>>& weights) {
        auto weight = [&](std::int64_t in, std::int64_t out) {
            ggml_tensor* w = new_weight(ctx, GGML_TYPE_Q8_0, in, out);
            weights.emplace_back(w, true);
            return w;
        };
        auto norm = [&](ggml_tensor* x) {
            ggml_tensor* gain = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, S::hidden);
            weights.emplace_back(gain, false);
            return ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), gain);
        };
        ggml_tensor* input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, S::hidden);
        ggml_set_input(input);
        ggml_tensor* x = input;
        for (int layer = 0; layer < S::layers; ++layer) {
            ggml_tensor* h = norm(x);
            ggml_tensor* q = ggml_mul_mat(ctx, weight(S::hidden, S::hidden), h);
            ggml_tensor* k = ggml_mul_mat(ctx, weight(S::hidden, S::kv), h);
            ggml_tensor* v = ggml_mul_mat(ctx, weight(S::hidden, S::kv), h);
            ggml_build_forward_expand(graph, k);
            ggml_build_forward_expand(graph, v);
            x = ggml_add(ctx, x, ggml_mul_mat(ctx, weight(S::hidden, S::hidden), q));
            h = norm(x);
            ggml_tensor* gate = ggml_mul_mat(ctx, weight(S::hidden, S::intermediate), h);
            ggml_tensor* up = ggml_mul_mat(ctx, weight(S::hidden, S::intermediate), h);
            x = ggml_add(ctx, x, ggml_mul_mat(ctx, weight(S::intermediate, S::hidden), ggml_swiglu_split(ctx, gate, up)));
        }
        ggml_tensor* out = norm(x);
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
        return input;
    });
}

// One 512-sample voice-activity chunk: framing by a matrix, a magnitude, four small
// convolution-sized layers, one recurrent cell of 128 and a sigmoid head: about forty nodes
// of a few microseconds each, so the barriers between nodes dominate.
BenchGraph make_vad_graph(ggml_backend_t backend) {
    return make_graph(backend, "vad chunk", 128,
                      [](ggml_context* ctx, ggml_cgraph* graph, std::vector<std::pair<ggml_tensor*, bool>>& weights) {
        auto f32 = [&](std::int64_t in, std::int64_t out) {
            ggml_tensor* w = out == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, in)
                                      : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, out);
            weights.emplace_back(w, false);
            return w;
        };
        ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 128, 5);  // 512 samples and 128 of context
        ggml_set_input(input);
        ggml_tensor* spectrum = ggml_mul_mat(ctx, f32(128, 258), input);
        ggml_tensor* real = ggml_view_2d(ctx, spectrum, 129, 5, spectrum->nb[1], 0);
        ggml_tensor* imag = ggml_view_2d(ctx, spectrum, 129, 5, spectrum->nb[1], 129 * sizeof(float));
        ggml_tensor* x = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, ggml_cont(ctx, real)), ggml_sqr(ctx, ggml_cont(ctx, imag))));
        std::int64_t width = 129;
        for (const std::int64_t out : {128, 64, 64, 128}) {
            x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, f32(width, out), x), f32(out, 1)));
            width = out;
        }
        x = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));  // pool over frames
        x = ggml_cont(ctx, ggml_transpose(ctx, x));
        ggml_tensor* state = f32(128, 1);
        ggml_tensor* cell = f32(128, 1);
        ggml_tensor* gates = ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, f32(128, 512), x),
                                                    ggml_mul_mat(ctx, f32(128, 512), state)),
                                      f32(512, 1));
        auto gate = [&](int i) { return ggml_view_1d(ctx, gates, 128, i * 128 * sizeof(float)); };
        ggml_tensor* c = ggml_add(ctx, ggml_mul(ctx, ggml_sigmoid(ctx, gate(1)), cell),
                                  ggml_mul(ctx, ggml_sigmoid(ctx, gate(0)), ggml_tanh(ctx, gate(2))));
        ggml_tensor* h = ggml_mul(ctx, ggml_sigmoid(ctx, gate(3)), ggml_tanh(ctx, c));
        ggml_tensor* out = ggml_sigmoid(ctx, ggml_mul_mat(ctx, f32(128, 1), ggml_relu(ctx, h)));
        ggml_set_output(out);
        ggml_set_output(c);
        ggml_build_forward_expand(graph, c);
        ggml_build_forward_expand(graph, out);
        return input;
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Median step time in milliseconds of one round: a warm-up step, then steps until the round's
// budget is spent (at least two), so a pathological configuration cannot stall the run.
double measure_round(ExecutionContext& context, BenchGraph& bench, int threads, double budget_ms, int max_steps) {
    set_backend_threads(context.backend(), threads);
    HostGraphPlan plan;
    prepare_host_graph_plan(context, bench.graph, plan);
    if (compute_graph(context, bench.graph, plan) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(bench.name + ": compute failed");
    }
    std::vector<double> steps;
    double spent = 0.0;
    while (static_cast<int>(steps.size()) < max_steps && (steps.size() < 2 || spent < budget_ms)) {
        const Clock::time_point start = Clock::now();
        compute_graph(context, bench.graph, plan);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        steps.push_back(ms);
        spent += ms;
    }
    return median(steps);
}

struct GraphRun {
    BenchGraph* bench;
    double budget_ms;
    int max_steps;
};

void print_header(const std::string& name, const Options& options) {
    std::printf("\n%s: median step time in ms\n%-12s", name.c_str(), "competitors");
    for (const int threads : options.threads) {
        std::printf("%12s", (std::to_string(threads) + " threads").c_str());
    }
    std::printf("%12s%8s\n", "most/best", "goal");
}

// Prints the row; whether its most threads stay within the goal of its best count.
bool print_row(int competitors, const std::map<int, double>& row, const Options& options) {
    std::printf("%-12d", competitors);
    double best = 0.0;
    for (const int threads : options.threads) {
        const double ms = row.at(threads);
        best = best == 0.0 ? ms : std::min(best, ms);
        std::printf("%12.3f", ms);
    }
    const double ratio = row.at(options.threads.back()) / best;
    const bool met = ratio <= k_goal_ratio;
    std::printf("%12.2f%8s\n", ratio, met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// Measures and prints one row per competitor count; whether every row meets the goal.
bool measure_table(ExecutionContext& context, const GraphRun& run, const Options& options) {
    print_header(run.bench->name, options);
    bool all_met = true;
    for (const int competitors : options.competitors) {
        const test_support::BusyProcesses load(competitors, k_competitor_lifetime_seconds);
        usleep(100 * 1000);  // let the scheduler spread the new processes
        std::map<int, std::vector<double>> rounds;
        for (int round = 0; round < options.rounds; ++round) {
            for (std::size_t i = 0; i < options.threads.size(); ++i) {
                // Rotate the order each round so no column always runs first after a change.
                const int threads = options.threads[(i + static_cast<std::size_t>(round)) % options.threads.size()];
                rounds[threads].push_back(measure_round(context, *run.bench, threads, run.budget_ms, run.max_steps));
            }
        }
        std::map<int, double> row;
        for (const auto& [threads, values] : rounds) {
            row[threads] = median(values);
        }
        all_met = print_row(competitors, row, options) && all_met;
    }
    return all_met;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    std::sort(options.threads.begin(), options.threads.end());
    ExecutionContext context({BackendType::cpu, 0, options.threads.back(), ""});
    std::vector<BenchGraph> graphs;
    std::vector<GraphRun> runs;
    graphs.reserve(2);
    if (options.graph == "talker" || options.graph == "both") {
        graphs.push_back(make_talker_graph(context.backend()));
        runs.push_back({&graphs.back(), 300.0, 40});
    }
    if (options.graph == "vad" || options.graph == "both") {
        graphs.push_back(make_vad_graph(context.backend()));
        runs.push_back({&graphs.back(), 150.0, 4000});
    }
    bool all_met = true;
    for (const GraphRun& run : runs) {
        std::printf("%s: %d nodes, %.1f MB of weights\n", run.bench->name.c_str(), ggml_graph_n_nodes(run.bench->graph),
                    static_cast<double>(ggml_backend_buffer_get_size(run.bench->weights.get())) / 1e6);
        std::fflush(stdout);
        all_met = measure_table(context, run, options) && all_met;
    }
    std::printf("\ngoal (%d threads at most %.1fx the best thread count at every load): %s\n", options.threads.back(),
                k_goal_ratio, all_met ? "met" : "MISSED");
    return 0;
}
