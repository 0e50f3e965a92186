#pragma once

// An owning ggml context for the tensor-type tests, CPU computation of one node in it, and the
// element-by-element comparison of a float result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace tensor_ext_test {

struct GgmlContextFree {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgmlContext = std::unique_ptr<ggml_context, GgmlContextFree>;

inline GgmlContext make_context(size_t mem_size = size_t{32} << 20, bool no_alloc = false) {
    ggml_init_params params{};
    params.mem_size = mem_size;
    params.mem_buffer = nullptr;
    params.no_alloc = no_alloc;
    return GgmlContext(ggml_init(params));
}

// Computes `out` on the CPU with `threads` threads; the work buffer comes from the context.
inline void compute(ggml_context* ctx, ggml_tensor* out, int threads) {
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_graph_compute_with_ctx(ctx, graph, threads);
}

// A CPU back end computing on `threads` threads, each node alone and by its plain kernels when
// `reference` (the back end's reference mode).
inline ggml_backend_ptr cpu_backend(int threads, bool reference) {
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    ggml_backend_cpu_set_use_ref(backend.get(), reference);
    return backend;
}

// Fills a contiguous host float tensor with standard normal values drawn from `rng`.
inline void fill_normal(ggml_tensor* t, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    float* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) data[i] = normal(rng);
}

// The first element of a contiguous float result that is not expected({i0, i1, i2, i3}), as
// "i0,i1,i2,i3: got g, expected e"; empty when every element is.
template <typename Expected>
std::string first_mismatch(const ggml_tensor* out, Expected&& expected) {
    const auto* got = static_cast<const float*>(out->data);
    std::int64_t at = 0;
    for (std::int64_t i3 = 0; i3 < out->ne[3]; ++i3) {
        for (std::int64_t i2 = 0; i2 < out->ne[2]; ++i2) {
            for (std::int64_t i1 = 0; i1 < out->ne[1]; ++i1) {
                for (std::int64_t i0 = 0; i0 < out->ne[0]; ++i0, ++at) {
                    const float want = expected(std::array<std::int64_t, 4>{i0, i1, i2, i3});
                    if (!(got[at] == want)) {
                        return std::to_string(i0) + "," + std::to_string(i1) + "," + std::to_string(i2) + "," +
                               std::to_string(i3) + ": got " + std::to_string(got[at]) + ", expected " +
                               std::to_string(want);
                    }
                }
            }
        }
    }
    return "";
}

// The first of n contiguous float results whose bits differ from expected's, as
// "element i: g vs e"; empty when all n have the same bits.
inline std::string first_bit_difference(const ggml_tensor* out, const float* expected, std::int64_t n) {
    if (ggml_nelements(out) != n) {
        return std::to_string(ggml_nelements(out)) + " elements vs " + std::to_string(n);
    }
    const auto* got = static_cast<const float*>(out->data);
    for (std::int64_t i = 0; i < n; ++i) {
        if (std::memcmp(&got[i], &expected[i], sizeof(float)) != 0) {
            return "element " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " + std::to_string(expected[i]);
        }
    }
    return "";
}

inline std::string first_bit_difference(const ggml_tensor* out, const ggml_tensor* expected) {
    return first_bit_difference(out, static_cast<const float*>(expected->data), ggml_nelements(expected));
}

}  // namespace tensor_ext_test
