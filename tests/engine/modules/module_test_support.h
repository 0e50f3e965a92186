#pragma once

// Shared by the layer-module tests: a graph built in one context and computed on the CPU back
// end, the committed reference fixtures, tolerance checks and exact-message matchers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/core/tensor_value.h"
#include "engine/io/json.h"
#include "ggml-alloc.h"
#include "tests/support/expected_error.h"

namespace engine::modules::testing {

using core::TensorShape;
using core::TensorValue;

using test_support::expect_error;

// One graph: inputs are declared with their values, modules build into context(), and
// compute() allocates everything on a CPU back end, uploads the inputs and runs the graph.
// The back-end type of the build context only steers the modules' lowerings.
class ModuleGraph {
public:
    explicit ModuleGraph(core::BackendType backend_type = core::BackendType::cpu) {
        const std::size_t tensors = 512;
        ggml_init_params params{.mem_size = tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(kNodes, false),
                                .mem_buffer = nullptr,
                                .no_alloc = true};
        ctx_.reset(ggml_init(params));
        context_.ggml = ctx_.get();
        context_.backend_type = backend_type;
        // Graphs this small gain nothing from worker threads, which only spin at every node's
        // barrier while other tests share the machine.
        core::set_backend_threads(backend_.get(), 1);
    }

    core::ModuleBuildContext& context() { return context_; }
    ggml_backend_t backend() const { return backend_.get(); }

    // F32, F16 or BF16 input holding the values (converted).
    TensorValue input(const TensorShape& shape, std::vector<float> values, ggml_type type = GGML_TYPE_F32) {
        TensorValue value = core::make_tensor(context_, type, shape);
        ggml_set_input(value.tensor);
        uploads_.push_back([value, values = std::move(values)] { core::write_tensor_float(value, values); });
        return value;
    }

    TensorValue input_i32(const TensorShape& shape, std::vector<std::int32_t> values) {
        TensorValue value = core::make_tensor(context_, GGML_TYPE_I32, shape);
        ggml_set_input(value.tensor);
        uploads_.push_back([value, values = std::move(values)] { core::write_tensor_i32(value, values); });
        return value;
    }

    // Runs the graph ending in the outputs; their values come back dense, in logical order.
    std::vector<std::vector<float>> compute_all(const std::vector<TensorValue>& outputs) {
        ggml_cgraph* graph = ggml_new_graph_custom(ctx_.get(), kNodes, false);
        for (const TensorValue& output : outputs) {
            ggml_set_output(output.tensor);
            ggml_build_forward_expand(graph, output.tensor);
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
        for (const auto& upload : uploads_) {
            upload();
        }
        EXPECT_EQ(ggml_backend_graph_compute(backend_.get(), graph), GGML_STATUS_SUCCESS);
        std::vector<std::vector<float>> values;
        for (const TensorValue& output : outputs) {
            values.push_back(core::read_tensor_float(output.tensor));
        }
        return values;
    }

    std::vector<float> compute(const TensorValue& output) { return compute_all({output}).front(); }

    // Tensors created in the context so far (inputs, nodes and views).
    int tensor_count() const {
        int count = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_.get()); t != nullptr; t = ggml_get_next_tensor(ctx_.get(), t)) {
            ++count;
        }
        return count;
    }

private:
    static constexpr std::size_t kNodes = 1024;

    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::GgmlContextPtr ctx_;
    core::BackendBufferPtr buffer_;
    core::ModuleBuildContext context_;
    std::vector<std::function<void()>> uploads_;
};

// A value's extents reversed must equal its logical shape: the convention every result keeps.
inline void expect_consistent(const TensorValue& value, const TensorShape& shape, ggml_type type) {
    EXPECT_EQ(value.shape, shape) << value.shape.to_string();
    EXPECT_EQ(value.type, type);
    const auto ne = core::to_ggml_dims(shape);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(value.tensor->ne[i], ne[static_cast<std::size_t>(i)]) << "ggml axis " << i;
    }
}

// Every tensor the value depends on, itself included, each once (sources before users).
inline std::vector<ggml_tensor*> graph_nodes(const TensorValue& value) {
    std::vector<ggml_tensor*> nodes;
    std::set<const ggml_tensor*> seen;
    const std::function<void(ggml_tensor*)> visit = [&](ggml_tensor* t) {
        if (t == nullptr || !seen.insert(t).second) {
            return;
        }
        for (ggml_tensor* src : t->src) {
            visit(src);
        }
        if (t->view_src != nullptr) {
            visit(t->view_src);
        }
        nodes.push_back(t);
    };
    visit(value.tensor);
    return nodes;
}

// The nodes of one operation among the value's dependencies, in dependency order.
inline std::vector<ggml_tensor*> nodes_with_op(const TensorValue& value, ggml_op op) {
    std::vector<ggml_tensor*> found;
    for (ggml_tensor* t : graph_nodes(value)) {
        if (t->op == op) {
            found.push_back(t);
        }
    }
    return found;
}

// The same for a unary operation.
inline std::vector<ggml_tensor*> nodes_with_unary(const TensorValue& value, ggml_unary_op op) {
    std::vector<ggml_tensor*> found;
    for (ggml_tensor* t : nodes_with_op(value, GGML_OP_UNARY)) {
        if (ggml_get_unary_op(t) == op) {
            found.push_back(t);
        }
    }
    return found;
}

// Reproducible normally distributed values for inputs no reference file needs to hold.
inline std::vector<float> normal_values(std::size_t n, unsigned seed, float mean = 0.0f, float stddev = 1.0f) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(mean, stddev);
    std::vector<float> values(n);
    for (float& v : values) {
        v = normal(generator);
    }
    return values;
}

// Slot i of a node's integer operation parameters.
inline std::int32_t op_param(const ggml_tensor* node, int i) {
    std::int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(node->op_params) + i * sizeof(std::int32_t), sizeof(value));
    return value;
}

// |actual - expected| <= absolute + relative * |expected| element by element.
inline void expect_close(const std::vector<float>& actual, const std::vector<float>& expected,
                         double relative = 1e-5, double absolute = 1e-5) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double tolerance = absolute + relative * std::fabs(static_cast<double>(expected[i]));
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
    }
}

// The reference fixtures made by tools/fixtures/modules/make_fixtures.py: a case name maps to
// named tensors {"shape", "data"} and scalar settings.
class Fixture {
public:
    explicit Fixture(const std::string& file)
        : root_(io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/modules/" + file)) {}

    const io::json::Value& at(const std::string& case_name) const { return root_.require(case_name); }

    static TensorShape shape(const io::json::Value& tensor) {
        std::vector<std::int64_t> dims;
        for (const auto& d : tensor.require("shape").as_array()) {
            dims.push_back(d.as_i64());
        }
        return TensorShape::from_dims(dims);
    }
    static std::vector<float> floats(const io::json::Value& tensor) {
        std::vector<float> values;
        for (const auto& v : tensor.require("data").as_array()) {
            values.push_back(static_cast<float>(v.as_number()));
        }
        return values;
    }
    static std::vector<std::int64_t> integers(const io::json::Value& tensor) {
        std::vector<std::int64_t> values;
        for (const auto& v : tensor.require("data").as_array()) {
            values.push_back(v.as_i64());
        }
        return values;
    }

    // The named tensor of a case as a graph input.
    TensorValue input(ModuleGraph& graph, const std::string& case_name, const std::string& key,
                      ggml_type type = GGML_TYPE_F32) const {
        const auto& tensor = at(case_name).require(key);
        return graph.input(shape(tensor), floats(tensor), type);
    }
    TensorValue input_i32(ModuleGraph& graph, const std::string& case_name, const std::string& key) const {
        const auto& tensor = at(case_name).require(key);
        std::vector<std::int32_t> values;
        for (std::int64_t v : integers(tensor)) {
            values.push_back(static_cast<std::int32_t>(v));
        }
        return graph.input_i32(shape(tensor), values);
    }
    std::vector<float> expected(const std::string& case_name, const std::string& key = "output") const {
        return floats(at(case_name).require(key));
    }
    TensorShape expected_shape(const std::string& case_name, const std::string& key = "output") const {
        return shape(at(case_name).require(key));
    }
    double number(const std::string& case_name, const std::string& key) const {
        return at(case_name).require(key).as_number();
    }
    std::int64_t integer(const std::string& case_name, const std::string& key) const {
        return at(case_name).require(key).as_i64();
    }
    bool flag(const std::string& case_name, const std::string& key) const {
        return at(case_name).require(key).as_bool();
    }

private:
    io::json::Value root_;
};

// Each fixture file is read once per test program.
inline const Fixture& fixture_file(const std::string& file) {
    static std::map<std::string, Fixture> cache;
    auto found = cache.find(file);
    if (found == cache.end()) {
        found = cache.emplace(file, Fixture(file)).first;
    }
    return found->second;
}

}  // namespace engine::modules::testing
