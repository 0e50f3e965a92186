#pragma once

// Shared by the DiT tests: a case of the tiny-model writer's table written to a temporary file and
// loaded into a weight store, one graph large enough for a whole network, and the torch reference
// fixtures of tools/fixtures/dit.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/io/json.h"
#include "engine/modules/dit/dit_module.h"
#include "engine/modules/dit/dit_weights.h"
#include "ggml-alloc.h"
#include "tests/engine/modules/module_test_support.h"
#include "tests/support/model_writers/dit_model_writer.h"

namespace engine::modules::dit_testing {

using core::TensorShape;
using core::TensorValue;
using model_writers::DitTestCase;

// A checkpoint file of a case (or of tensors a test adds to it), removed with the object.
class DitCheckpointFile {
public:
    DitCheckpointFile(const DitTestCase& test_case,
                      const std::function<void(model_writers::TensorFileBuilder&)>& edit = {}) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::path(::testing::TempDir()) /
                ("dit_" + std::string(info->name()) + "_" + test_case.name + ".safetensors");
        model_writers::TensorFileBuilder builder(test_case.seed);
        model_writers::add_dit_tensors(builder, test_case);
        if (edit) edit(builder);
        builder.write(path_);
        source_ = assets::open_tensor_source(path_);
    }
    ~DitCheckpointFile() {
        source_.reset();
        std::filesystem::remove(path_);
    }
    DitCheckpointFile(const DitCheckpointFile&) = delete;
    DitCheckpointFile& operator=(const DitCheckpointFile&) = delete;

    const assets::TensorSource& source() const { return *source_; }

private:
    std::filesystem::path path_;
    assets::TensorSourcePtr source_;
};

// The weights of a case in a store on the CPU back end; the store's back-end type is the one the
// loader is told, so the store's own native-type rule for that back end applies as well.
class LoadedDit {
public:
    explicit LoadedDit(const DitTestCase& test_case,
                       assets::TensorStorageType storage = assets::TensorStorageType::native,
                       core::BackendType backend_type = core::BackendType::cpu)
        : LoadedDit(test_case, test_case.names, test_case.config, storage, backend_type) {}
    LoadedDit(const DitTestCase& test_case, const DitWeightNames& names, const DitConfig& config,
              assets::TensorStorageType storage, core::BackendType backend_type,
              const std::function<void(model_writers::TensorFileBuilder&)>& edit = {})
        : file_(test_case, edit), store_(backend_.get(), backend_type, "dit.weights", 16 * 1024 * 1024) {
        weights_ = load_dit_weights(store_, file_.source(), config, names, storage, backend_type);
        store_.upload();
    }

    const DitWeights& weights() const { return weights_; }
    const assets::TensorSource& source() const { return file_.source(); }

private:
    DitCheckpointFile file_;
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::BackendWeightStore store_;
    DitWeights weights_;
};

// One graph with room for a whole network: inputs declared with their values, nodes built into
// context(), cache writes expanded into cgraph(); compute() allocates, uploads and runs it.
class DitGraph {
public:
    DitGraph() {
        ggml_init_params params{
            .mem_size = kTensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(kNodes, false),
            .mem_buffer = nullptr,
            .no_alloc = true};
        ctx_.reset(ggml_init(params));
        context_.ggml = ctx_.get();
        graph_ = ggml_new_graph_custom(ctx_.get(), kNodes, false);
        core::set_backend_threads(backend_.get(), 1);
    }

    core::ModuleBuildContext& context() { return context_; }
    ggml_cgraph* cgraph() { return graph_; }

    TensorValue input(const TensorShape& shape, std::vector<float> values) {
        TensorValue value = core::make_tensor(context_, GGML_TYPE_F32, shape);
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

    // Runs the graph ending in the outputs (and any writes already expanded into it).
    std::vector<std::vector<float>> compute(const std::vector<TensorValue>& outputs) {
        for (const TensorValue& output : outputs) {
            ggml_set_output(output.tensor);
            ggml_build_forward_expand(graph_, output.tensor);
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
        for (const auto& upload : uploads_) upload();
        EXPECT_EQ(ggml_backend_graph_compute(backend_.get(), graph_), GGML_STATUS_SUCCESS);
        std::vector<std::vector<float>> values;
        for (const TensorValue& output : outputs) values.push_back(core::read_tensor_float(output.tensor));
        return values;
    }
    std::vector<float> read(const TensorValue& value) const { return core::read_tensor_float(value.tensor); }

private:
    static constexpr std::size_t kTensors = 8192;
    static constexpr std::size_t kNodes = 8192;

    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    core::GgmlContextPtr ctx_;
    core::BackendBufferPtr buffer_;
    core::ModuleBuildContext context_;
    ggml_cgraph* graph_ = nullptr;
    std::vector<std::function<void()>> uploads_;
};

// The reference of one case: its inputs as graph inputs and its expected output.
class DitReference {
public:
    explicit DitReference(const std::string& case_name)
        : root_(io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/dit/" + case_name + ".json")) {}

    // Tensors are stored as the module fixtures store them: {"shape", "data"}.
    static TensorShape shape(const io::json::Value& tensor) { return testing::Fixture::shape(tensor); }
    static std::vector<float> floats(const io::json::Value& tensor) { return testing::Fixture::floats(tensor); }

    const io::json::Value& inputs() const { return root_.require("inputs"); }
    bool has_input(const std::string& key) const { return inputs().find(key) != nullptr; }
    TensorValue input(DitGraph& graph, const io::json::Value& tensor) const {
        return graph.input(shape(tensor), floats(tensor));
    }
    TensorValue input(DitGraph& graph, const std::string& key) const {
        return has_input(key) ? input(graph, inputs().require(key)) : TensorValue{};
    }

    // Every input the fixture holds but the self-attention cache's past (see past()).
    DitForwardInputs forward_inputs(DitGraph& graph) const {
        DitForwardInputs in;
        in.latent = input(graph, "latent");
        in.time_features = input(graph, "time_features");
        in.global_condition = input(graph, "global_condition");
        in.auxiliary_condition = input(graph, "auxiliary_condition");
        in.layer_condition = input(graph, "layer_condition");
        in.value_mask = input(graph, "value_mask");
        in.context = input(graph, "context");
        for (const auto& c : inputs().require("frame_conditions").as_array()) {
            in.frame_conditions.push_back(input(graph, c));
        }
        for (const auto& c : inputs().require("vector_conditions").as_array()) {
            in.vector_conditions.push_back(input(graph, c));
        }
        const io::json::Value& positions = inputs().require("positions");
        std::vector<std::int32_t> values;
        for (const std::int64_t v : testing::Fixture::integers(positions)) {
            values.push_back(static_cast<std::int32_t>(v));
        }
        in.positions = graph.input_i32(shape(positions), values);
        in.output_start = inputs().require("output_start").as_i64();
        in.output_frames = inputs().require("output_frames").as_i64();
        return in;
    }

    // The per-block past keys and values, or nothing.
    std::vector<DitContextKV> past(DitGraph& graph) const {
        std::vector<DitContextKV> blocks;
        if (!has_input("past")) return blocks;
        for (const auto& block : inputs().require("past").as_array()) {
            blocks.push_back({input(graph, block.require("key")), input(graph, block.require("value")), {}});
        }
        return blocks;
    }

    std::vector<float> output() const { return floats(root_.require("output")); }
    TensorShape output_shape() const { return shape(root_.require("output")); }
    const io::json::Value& captured() const { return root_.require("captured"); }

private:
    io::json::Value root_;
};

// |actual - expected| <= tolerance element by element.
inline void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance) {
    testing::expect_close(actual, expected, 0.0, tolerance);
}

// A case of the writer's table loaded, with its reference inputs in a fresh graph: where most
// tests start.
struct DitCaseRun {
    explicit DitCaseRun(const std::string& name)
        : test_case(model_writers::dit_test_case(name)),
          dit(test_case),
          reference(name),
          inputs(reference.forward_inputs(graph)),
          module(test_case.config) {}

    const DitTestCase& test_case;
    LoadedDit dit;
    DitReference reference;
    DitGraph graph;
    DitForwardInputs inputs;
    DitModule module;
};

}  // namespace engine::modules::dit_testing
