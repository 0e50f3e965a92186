// q8_0 products of one or two columns (decode steps) against the read bandwidth measured in the
// same run. Each shape is a stack of a decoder's per-layer products (packed query/key/value,
// output, packed gate/up, down) plus its head, large enough that the weights stream from memory
// as in a real step; the graph holds the products alone, so what is lost against the probe is the
// products' own (kernel, row hand-out, the step boundary between products). The shapes and the
// probe alternate in rounds, so a shared machine's load falls on all alike.
// --kernel instead times the kernel's own work: one thread, one product whose weights stay in the
// core's L2, by the process's CPU time (a busy machine's time slicing does not reach it), in ns per
// weight block for one and two columns.
//
//   bench_tensor_ext_q8_0_matvec [--threads N] [--rounds N] [--runs N] [--shape NAME] [--kernel]
//   (defaults: 8 threads, 5 rounds of 40 runs, every shape)

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "bench/models/bare_matvec_graph.h"
#include "bench/models/memory_bandwidth.h"

namespace {

struct Shape {
    const char* name;
    bench_support::DecoderShape decoder;
    std::int64_t columns;
};

// Talker (28 layers), code predictor (5 layers, one group's head), T3 alone and guided (batch 2).
// "one-product" holds the talker's bytes in a single product: against "talker", what the 112 step
// boundaries between its products cost (wake-up, barrier, each share's stream starting cold).
const Shape kShapes[] = {
    {"talker", {1024, 16, 8, 128, 3072, 28, 3072}, 1},
    {"one-product", {1024, 0, 0, 0, 0, 0, 443520}, 1},
    {"talker-2col", {1024, 16, 8, 128, 3072, 28, 3072}, 2},
    {"code-predictor", {1024, 16, 8, 128, 3072, 5, 2048}, 1},
    {"t3", {1024, 16, 16, 64, 4096, 30, 8194}, 1},
    {"t3-guided", {1024, 16, 16, 64, 4096, 30, 8194}, 2},
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One product of 1024-wide rows, 448 of them (476 KB of weights: in L2), at one thread.
void kernel_costs(int rounds) {
    std::printf("q8_0 product kernel, one thread, weights in L2, CPU time (median of %d rounds):\n", rounds);
    for (const std::int64_t columns : {1, 2}) {
        bench_support::BareMatvecGraph product({1024, 0, 0, 0, 0, 0, 448}, 1, columns);
        const int runs = 2000;
        product.mean_ms(50);
        std::vector<double> ns;
        for (int r = 0; r < rounds; ++r) {
            const double start = cpu_seconds();
            for (int i = 0; i < runs; ++i) ggml_backend_graph_compute(product.backend(), product.graph());
            ns.push_back((cpu_seconds() - start) * 1e9 / runs / (448.0 * 32.0));
        }
        std::printf("  %lld column%s  %6.3f ns per weight block\n", static_cast<long long>(columns),
                    columns == 1 ? " " : "s", median(ns));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int threads = 8;
    int rounds = 5;
    int runs = 40;
    std::string only;
    bool kernel = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--shape" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--kernel") {
            kernel = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_tensor_ext_q8_0_matvec [--threads N] [--rounds N] [--runs N] [--shape NAME] "
                         "[--kernel]\n");
            return 2;
        }
    }
    if (kernel) {
        kernel_costs(rounds);
        return 0;
    }
    std::vector<const Shape*> shapes;
    for (const Shape& shape : kShapes) {
        if (only.empty() || only == shape.name) shapes.push_back(&shape);
    }
    if (shapes.empty()) {
        std::fprintf(stderr, "unknown shape %s\n", only.c_str());
        return 2;
    }
    std::list<bench_support::BareMatvecGraph> stacks;
    for (const Shape* shape : shapes) {
        stacks.emplace_back(shape->decoder, threads, shape->columns);
        stacks.back().mean_ms(3);
    }
    std::vector<double> probe;
    std::vector<std::vector<double>> ms(stacks.size());
    for (int r = 0; r < rounds; ++r) {
        probe.push_back(bench_support::measure_read_bandwidth(threads));
        std::size_t s = 0;
        for (bench_support::BareMatvecGraph& stack : stacks) ms[s++].push_back(stack.mean_ms(runs));
    }
    double load[1] = {0.0};
    getloadavg(load, 1);
    const double bandwidth = median(probe);
    std::printf("q8_0 products of one or two columns, %d threads, %d rounds of %d runs, load %.2f, "
                "read bandwidth %.1f GB/s (median of the rounds)\n",
                threads, rounds, runs, load[0], bandwidth);
    std::size_t s = 0;
    for (const bench_support::BareMatvecGraph& stack : stacks) {
        const double m = median(ms[s]);
        const double gbs = stack.weight_bytes() / (m / 1000.0) / 1e9;
        std::printf("  %-15s %3zu products %6.1f MB  %7.3f ms (median)  %6.1f GB/s  %3.0f%% of bandwidth\n",
                    shapes[s]->name, stack.products(), stack.weight_bytes() / 1e6, m, gbs, 100.0 * gbs / bandwidth);
        ++s;
    }
    return 0;
}
