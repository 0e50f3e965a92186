// One CosyVoice3 DiT velocity evaluation (both guidance branches, as each Euler step runs it) on the
// synthetic estimator's weights at their real shape, timed whole and then node by node, the node
// times summed per operation and per operation and shape: where a flow step's time goes. Per-node
// times include one dispatch each, so their sum exceeds the whole graph.
//
//   bench_models_cosyvoice3_flow_profile [--threads 8] [--frames 200] [--reps 5] [--nodes 0|1]
//                                        [--top 30] [--weights q8_0|f16|f32]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/models/cosyvoice3/cosyvoice3_dit_flow_runtime.h"
#include "engine/modules/dit/dit_module.h"
#include "ggml-backend.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"
#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

core::TensorValue input(const core::ModuleBuildContext& build, ggml_type type, std::initializer_list<std::int64_t> dims) {
    core::TensorValue value = core::make_tensor(build, type, core::TensorShape::from_dims(dims));
    ggml_set_input(value.tensor);
    return value;
}

std::string shape_of(const ggml_tensor* t) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) s += "x";
        s += std::to_string(t->ne[i]);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    std::int64_t frames = 200;
    int reps = 5;
    int top = 30;
    bool per_node = true;
    assets::TensorStorageType weight_type = assets::TensorStorageType::q8_0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--threads") threads = std::atoi(argv[i + 1]);
        else if (arg == "--frames") frames = std::atoll(argv[i + 1]);
        else if (arg == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--top") top = std::atoi(argv[i + 1]);
        else if (arg == "--nodes") per_node = std::atoi(argv[i + 1]) != 0;
        else if (arg == "--weights") weight_type = assets::parse_tensor_storage_type(argv[i + 1]);
    }
    model_writers::CosyVoice3PackageOptions options;
    options.demo = true;
    const auto flow_assets = model_writers::cosyvoice3_flow_assets(options);
    const modules::DitRuntimeConfig config =
        models::cosyvoice3::cosyvoice3_dit_config(*flow_assets, weight_type, std::size_t{1} << 30, std::size_t{16} << 20);
    const modules::DitConfig& dit = config.dit;

    core::ExecutionContext context(core::BackendConfig{core::BackendType::cpu, 0, threads, {}});
    core::BackendWeightStore store(context.backend(), context.backend_type(), "profile.weights",
                                   config.weight_context_bytes);
    const modules::DitModule module(dit);
    const modules::DitWeights weights =
        modules::load_dit_weights(store, *flow_assets->flow_weights, dit,
                                  models::cosyvoice3::cosyvoice3_dit_weight_names(), weight_type, context.backend_type());
    store.upload();

    // Two rows (conditional and unconditional): the sampling graph's shapes.
    constexpr std::int64_t kRows = 2;
    const std::int64_t mel = dit.out_channels;
    core::PreparedGraph graphs(context, {"profile", config.graph_context_bytes, config.graph_nodes, 0});
    const core::ModuleBuildContext& build = graphs.build_context();
    modules::DitForwardInputs forward;
    forward.latent = input(build, GGML_TYPE_F32, {kRows, frames, mel});
    forward.time_features = input(build, GGML_TYPE_F32, {kRows, dit.time_frequency_width});
    forward.frame_conditions = {input(build, GGML_TYPE_F32, {kRows, frames, mel}),
                                input(build, GGML_TYPE_F32, {kRows, frames, mel})};
    forward.vector_conditions = {input(build, GGML_TYPE_F32, {kRows, mel})};
    forward.positions = input(build, GGML_TYPE_I32, {frames});
    core::ModuleBuildContext mutable_build = build;
    const core::TensorValue out =
        core::ensure_backend_addressable_layout(mutable_build, module.build(mutable_build, forward, weights, graphs.graph(0)));
    ggml_set_output(out.tensor);
    ggml_build_forward_expand(graphs.graph(0), out.tensor);
    graphs.allocate();

    model_writers::SeededValues values(7);
    for (const core::TensorValue& t : {forward.latent, forward.time_features, forward.frame_conditions[0],
                                       forward.frame_conditions[1], forward.vector_conditions[0]}) {
        core::write_tensor_f32(t, values.uniform(ggml_nelements(t.tensor), 1.0f));
    }
    std::vector<std::int32_t> positions(static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i);
    core::write_tensor_i32(forward.positions, positions);

    ggml_cgraph* graph = graphs.graph(0);
    const int n = ggml_graph_n_nodes(graph);
    graphs.compute(0);
    std::vector<double> times;
    for (int rep = 0; rep < reps; ++rep) {
        const Clock::time_point start = Clock::now();
        graphs.compute(0);
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("DiT step: %s weights, frames %lld rows %lld threads %d nodes %d  best %.1f ms, median %.1f ms of %d\n",
                std::string(assets::tensor_storage_type_name(weight_type)).c_str(), static_cast<long long>(frames),
                static_cast<long long>(kRows), threads, n, times.front(), times[times.size() / 2], reps);
    if (!per_node) return 0;

    std::map<std::string, double> by_op;
    std::map<std::string, std::pair<double, int>> by_shape;
    ggml_backend_t backend = context.backend();
    std::vector<char> slice_memory(ggml_graph_overhead() * 4 + 1024 * 1024);
    double total = 0.0;
    for (int i = 0; i < n; ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        ggml_context* slices = ggml_init({slice_memory.size(), slice_memory.data(), true});
        ggml_cgraph* one = ggml_graph_slice(slices, graph, i, i + 1);
        ggml_backend_graph_compute(backend, one);
        double node_best = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            const Clock::time_point start = Clock::now();
            ggml_backend_graph_compute(backend, one);
            node_best = std::min(node_best, ms_since(start));
        }
        ggml_free(slices);
        std::string op = ggml_op_desc(node);
        if (node->op == GGML_OP_MUL_MAT) op += std::string("(") + ggml_type_name(node->src[0]->type) + ")";
        by_op[op] += node_best;
        std::string key = op + " " + shape_of(node);
        for (int s = 0; s < 2 && node->src[s] != nullptr; ++s) key += " <- " + shape_of(node->src[s]);
        by_shape[key].first += node_best;
        by_shape[key].second += 1;
        total += node_best;
    }
    std::printf("sum of node times %.1f ms\n", total);
    std::vector<std::pair<double, std::string>> ops;
    for (const auto& [k, v] : by_op) ops.push_back({v, k});
    std::sort(ops.rbegin(), ops.rend());
    for (const auto& [v, k] : ops) std::printf("  %8.2f ms  %5.1f%%  %s\n", v, 100.0 * v / total, k.c_str());
    std::vector<std::pair<double, std::string>> shapes;
    for (const auto& [k, v] : by_shape) shapes.push_back({v.first, k + "  x" + std::to_string(v.second)});
    std::sort(shapes.rbegin(), shapes.rend());
    for (int i = 0; i < top && i < static_cast<int>(shapes.size()); ++i) {
        std::printf("  %8.2f ms  %s\n", shapes[static_cast<std::size_t>(i)].first,
                    shapes[static_cast<std::size_t>(i)].second.c_str());
    }
    return 0;
}
