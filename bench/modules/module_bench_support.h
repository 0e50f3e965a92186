#pragma once

// Shared by the module benchmarks: reproducible inputs, one graph timed on a CPU back end, and
// torch's timings of the same cases through torch_reference.py under /usr/bin/python3 when
// torch is there.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_transfer.h"
#include "engine/core/tensor_value.h"
#include "ggml-alloc.h"

namespace engine::modules::bench {

inline std::vector<float> noise(std::size_t n, unsigned seed, float stddev = 1.0f) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, stddev);
    std::vector<float> values(n);
    for (float& v : values) {
        v = normal(generator);
    }
    return values;
}

// One raw float32 file of a torch case: the file name (case name and suffix) and its values.
using TorchFile = std::pair<std::string, const std::vector<float>*>;

// Milliseconds per case name of the script's case lines, run over the files with the given
// threads; empty when python or torch is not there.
inline std::map<std::string, double> run_torch_reference(const std::string& cases, const std::vector<TorchFile>& files,
                                                         int threads) {
    std::map<std::string, double> times;
    if (!std::filesystem::exists("/usr/bin/python3")) {
        return times;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quillmarsh_modules_bench";
    std::filesystem::create_directories(dir);
    for (const auto& [name, values] : files) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(values->data()),
                   static_cast<std::streamsize>(values->size() * sizeof(float)));
    }
    std::ofstream(dir / "cases.txt") << cases;

    const std::string command = "/usr/bin/python3 '" QUILLMARSH_BENCH_MODULES_DIR "/torch_reference.py' '" +
                                dir.string() + "' " + std::to_string(threads) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char name[128];
        double ms = 0;
        while (std::fscanf(pipe, "%127s %lf", name, &ms) == 2) {
            times[name] = ms;
        }
        pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    return times;
}

using Uploads = std::vector<std::function<void()>>;
using GraphBuilder = std::function<core::TensorValue(core::ModuleBuildContext&, Uploads&)>;

// An input declared with its values (F32, F16 or BF16), written once the graph is allocated.
inline core::TensorValue input(core::ModuleBuildContext& context, Uploads& uploads, const core::TensorShape& shape,
                               const std::vector<float>& values, ggml_type type = GGML_TYPE_F32) {
    core::TensorValue value = core::make_tensor(context, type, shape);
    ggml_set_input(value.tensor);
    uploads.push_back([value, &values] { core::write_tensor_float(value, values); });
    return value;
}

// One graph of up to `nodes` nodes on a CPU back end with state.range(0) threads: build()
// declares inputs and returns the output; the loop times only graph computation. Returns the
// milliseconds per computation.
inline double run_graph(benchmark::State& state, std::size_t nodes, const GraphBuilder& build) {
    const int threads = static_cast<int>(state.range(0));
    core::BackendPtr backend = core::init_backend({core::BackendType::cpu, 0, threads, ""});
    core::set_backend_threads(backend.get(), threads);
    ggml_init_params params{.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    core::GgmlContextPtr ctx(ggml_init(params));
    core::ModuleBuildContext context;
    context.ggml = ctx.get();
    Uploads uploads;
    const core::TensorValue out = build(context, uploads);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), nodes, false);
    ggml_build_forward_expand(graph, out.tensor);
    core::BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    for (const auto& upload : uploads) {
        upload();
    }

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_backend_graph_compute(backend.get(), graph));
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

// Counters torch_ms and ratio (this graph's ms / torch's ms), or a label when torch is absent.
inline void report_torch(benchmark::State& state, double ms, const std::map<std::string, double>& torch,
                         const std::string& torch_case) {
    const auto found = torch.find(torch_case);
    if (found == torch.end()) {
        state.SetLabel("torch not available");
        return;
    }
    state.counters["torch_ms"] = found->second;
    state.counters["ratio"] = ms / found->second;
}

}  // namespace engine::modules::bench
