#pragma once

// The floor a decode step of a transformer can reach on this machine: a CPU graph holding only
// its matrix-vector products (q8_0 weights of the same shapes, packed query/key/value and
// gate/up rows, the output head) and nothing else, timed in the same run as the step it anchors.
// Two columns make the products of a step over two sequences (a guidance pair).

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace bench_support {

struct DecoderShape {
    std::int64_t hidden = 0;
    std::int64_t heads = 0;
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t intermediate = 0;
    std::int64_t layers = 0;
    std::int64_t vocab = 0;
};

class BareMatvecGraph {
public:
    BareMatvecGraph(const DecoderShape& shape, int threads, std::int64_t columns = 1)
        : backend_(ggml_backend_cpu_init()), columns_(columns) {
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        const std::size_t tensors = static_cast<std::size_t>(3 * (4 * shape.layers + 1));  // weight, input, product
        const ggml_init_params params{tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false),
                                      nullptr, true};
        context_.reset(ggml_init(params));
        graph_ = ggml_new_graph_custom(context_.get(), 4096, false);
        const std::int64_t q = shape.heads * shape.head_dim;
        const std::int64_t kv = shape.kv_heads * shape.head_dim;
        for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
            product(shape.hidden, q + 2 * kv);
            product(q, shape.hidden);
            product(shape.hidden, 2 * shape.intermediate);
            product(shape.intermediate, shape.hidden);
        }
        if (shape.vocab > 0) product(shape.hidden, shape.vocab);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_.get()));
        if (!buffer_) throw std::runtime_error("bare matvec graph: allocation failed");
        fill();
    }

    // Mean milliseconds of one compute over `runs` runs: the same statistic as the engine's summed
    // step timings, so that a loaded machine inflates both alike.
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

    // For node profiles.
    ggml_backend_t backend() const { return backend_.get(); }
    ggml_cgraph* graph() const { return graph_; }

private:
    void product(std::int64_t in, std::int64_t out) {
        ggml_tensor* weight = ggml_new_tensor_2d(context_.get(), GGML_TYPE_Q8_0, in, out);
        ggml_tensor* input = ggml_new_tensor_2d(context_.get(), GGML_TYPE_F32, in, columns_);
        weights_.push_back(weight);
        inputs_.push_back(input);
        ggml_build_forward_expand(graph_, ggml_mul_mat(context_.get(), weight, input));
    }

    // Valid q8_0 blocks (a small scale, random quants) and small inputs: the arithmetic does not
    // depend on the values, only reading them does.
    void fill() {
        std::mt19937 random(7);
        std::vector<std::uint8_t> bytes;
        for (ggml_tensor* weight : weights_) {
            bytes.resize(ggml_nbytes(weight));
            const std::uint16_t scale = ggml_fp32_to_fp16(0.01f);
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
    std::int64_t columns_ = 1;
    ggml_context_ptr context_;
    ggml_backend_buffer_ptr buffer_;
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> weights_;
    std::vector<ggml_tensor*> inputs_;
};

}  // namespace bench_support
