#pragma once

// Cache tensors for the KV cache tests: declared in one context, allocated together on the CPU
// back end, filled and read back through the engine's transfers like a decode graph's inputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_transfer.h"
#include "engine/core/tensor_value.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "tests/support/expected_error.h"

namespace engine::runtime::kv_cache_testing {

class CacheTensors {
public:
    CacheTensors() {
        ggml_init_params params{.mem_size = 64 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true};
        ctx_.reset(ggml_init(params));
        context_.ggml = ctx_.get();
    }

    core::ModuleBuildContext& context() { return context_; }

    core::TensorValue make(std::vector<std::int64_t> dims, ggml_type type = GGML_TYPE_F32) {
        return core::make_tensor(context_, type, core::TensorShape::from_dims(dims));
    }
    // `layers` tensors of one shape.
    std::vector<core::TensorValue> make_layers(std::size_t layers, std::vector<std::int64_t> dims,
                                               ggml_type type = GGML_TYPE_F32) {
        std::vector<core::TensorValue> tensors;
        for (std::size_t i = 0; i < layers; ++i) {
            tensors.push_back(make(dims, type));
        }
        return tensors;
    }

    // Allocates every tensor declared so far (views included) and fills them with a marker, so
    // a test sees which bytes an operation wrote.
    void allocate(float marker = -7.0f) {
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_.get()); t != nullptr;
             t = ggml_get_next_tensor(ctx_.get(), t)) {
            if (t->view_src == nullptr && t->type == GGML_TYPE_F32) {
                std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)), marker);
                ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
            }
        }
    }

private:
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::GgmlContextPtr ctx_;
    core::BackendBufferPtr buffer_;
    core::ModuleBuildContext context_;
};

using test_support::expect_error;

// n floats counting from start: every position of a state distinguishable.
inline std::vector<float> counting(std::size_t n, float start) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = start + static_cast<float>(i);
    }
    return values;
}

}  // namespace engine::runtime::kv_cache_testing
