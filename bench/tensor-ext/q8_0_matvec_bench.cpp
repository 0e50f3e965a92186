// q8_0 products of one or two columns (decode steps) against the read bandwidth measured in the
// same run. Each shape is a stack of a decoder's per-layer products (packed query/key/value,
// output, packed gate/up, down) plus its head, large enough that the weights stream from memory
// as in a real step; the graph holds the products alone, so what is lost against the probe is the
// products' own (kernel, row hand-out, the step boundary between products). The shapes and the
// probe alternate in rounds, so a shared machine's load falls on all alike.
//
//   bench_tensor_ext_q8_0_matvec [--threads N] [--rounds N] [--runs N] [--shape NAME]
//   (defaults: 8 threads, 5 rounds of 40 runs, every shape)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/models/memory_bandwidth.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct StackShape {
    const char* name;
    std::int64_t hidden;
    std::int64_t qkv;           // rows of the packed query/key/value product
    std::int64_t attention;     // input width of the output product
    std::int64_t intermediate;  // the gate/up product has twice this many rows
    std::int64_t layers;
    std::int64_t head;          // rows of the output head (0: none)
    std::int64_t columns;
};

// Talker (28 layers), code predictor (5 layers, one group's head), T3 alone and guided (batch 2).
constexpr StackShape kShapes[] = {
    {"talker", 1024, 4096, 2048, 3072, 28, 3072, 1},
    {"talker-2col", 1024, 4096, 2048, 3072, 28, 3072, 2},
    {"code-predictor", 1024, 4096, 2048, 3072, 5, 2048, 1},
    {"t3", 1024, 3072, 1024, 4096, 30, 8194, 1},
    {"t3-guided", 1024, 3072, 1024, 4096, 30, 8194, 2},
};

class ProductStack {
public:
    ProductStack(const StackShape& shape, int threads) : backend_(ggml_backend_cpu_init()) {
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        const std::size_t tensors = static_cast<std::size_t>(3 * (4 * shape.layers + 1));
        const ggml_init_params params{tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false),
                                      nullptr, true};
        context_.reset(ggml_init(params));
        graph_ = ggml_new_graph_custom(context_.get(), 4096, false);
        for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
            product(shape.hidden, shape.qkv, shape.columns);
            product(shape.attention, shape.hidden, shape.columns);
            product(shape.hidden, 2 * shape.intermediate, shape.columns);
            product(shape.intermediate, shape.hidden, shape.columns);
        }
        if (shape.head > 0) product(shape.hidden, shape.head, shape.columns);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_.get()));
        if (!buffer_) throw std::runtime_error("q8_0 matvec bench: allocation failed");
        fill();
    }

    double mean_ms(int runs) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) ggml_backend_graph_compute(backend_.get(), graph_);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
    }

    double weight_bytes() const {
        double bytes = 0.0;
        for (const ggml_tensor* weight : weights_) bytes += static_cast<double>(ggml_nbytes(weight));
        return bytes;
    }

    std::size_t products() const { return weights_.size(); }

private:
    void product(std::int64_t in, std::int64_t out, std::int64_t columns) {
        ggml_tensor* weight = ggml_new_tensor_2d(context_.get(), GGML_TYPE_Q8_0, in, out);
        ggml_tensor* input = ggml_new_tensor_2d(context_.get(), GGML_TYPE_F32, in, columns);
        weights_.push_back(weight);
        inputs_.push_back(input);
        ggml_build_forward_expand(graph_, ggml_mul_mat(context_.get(), weight, input));
    }

    // Valid blocks with random quants; the arithmetic does not depend on the values.
    void fill() {
        std::mt19937 random(7);
        std::vector<std::uint8_t> bytes;
        const std::uint16_t scale = ggml_fp32_to_fp16(0.01f);
        for (ggml_tensor* weight : weights_) {
            bytes.resize(ggml_nbytes(weight));
            for (std::size_t block = 0; block + 34 <= bytes.size(); block += 34) {
                std::memcpy(&bytes[block], &scale, sizeof(scale));
                for (std::size_t i = 2; i < 34; i += 4) {
                    const std::uint32_t r = random();
                    std::memcpy(&bytes[block + i], &r, 4);
                }
            }
            ggml_backend_tensor_set(weight, bytes.data(), 0, bytes.size());
        }
        for (ggml_tensor* input : inputs_) {
            std::vector<float> values(static_cast<std::size_t>(ggml_nelements(input)), 0.5f);
            ggml_backend_tensor_set(input, values.data(), 0, values.size() * sizeof(float));
        }
    }

    ggml_backend_ptr backend_;
    ggml_context_ptr context_;
    ggml_backend_buffer_ptr buffer_;
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> weights_;
    std::vector<ggml_tensor*> inputs_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int threads = 8;
    int rounds = 5;
    int runs = 40;
    std::string only;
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
        } else {
            std::fprintf(stderr,
                         "usage: bench_tensor_ext_q8_0_matvec [--threads N] [--rounds N] [--runs N] [--shape NAME]\n");
            return 2;
        }
    }
    std::vector<const StackShape*> shapes;
    for (const StackShape& shape : kShapes) {
        if (only.empty() || only == shape.name) shapes.push_back(&shape);
    }
    if (shapes.empty()) {
        std::fprintf(stderr, "unknown shape %s\n", only.c_str());
        return 2;
    }
    std::vector<ProductStack> stacks;
    stacks.reserve(shapes.size());
    for (const StackShape* shape : shapes) {
        stacks.emplace_back(*shape, threads);
        stacks.back().mean_ms(3);
    }
    std::vector<double> probe;
    std::vector<std::vector<double>> ms(stacks.size());
    for (int r = 0; r < rounds; ++r) {
        probe.push_back(bench_support::measure_read_bandwidth(threads));
        for (std::size_t s = 0; s < stacks.size(); ++s) ms[s].push_back(stacks[s].mean_ms(runs));
    }
    double load[1] = {0.0};
    getloadavg(load, 1);
    const double bandwidth = median(probe);
    std::printf("q8_0 products of one or two columns, %d threads, %d rounds of %d runs, load %.2f, "
                "read bandwidth %.1f GB/s (median of the rounds)\n",
                threads, rounds, runs, load[0], bandwidth);
    for (std::size_t s = 0; s < stacks.size(); ++s) {
        const double m = median(ms[s]);
        const double gbs = stacks[s].weight_bytes() / (m / 1000.0) / 1e9;
        std::printf("  %-15s %3zu products %6.1f MB  %7.3f ms (median)  %6.1f GB/s  %3.0f%% of bandwidth\n",
                    shapes[s]->name, stacks[s].products(), stacks[s].weight_bytes() / 1e6, m, gbs,
                    100.0 * gbs / bandwidth);
    }
    return 0;
}
