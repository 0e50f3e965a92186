#pragma once

// Shared by the module benchmarks: one module graph timed on a CPU back end with a given thread
// count, next to torch's CPU form of the same layer on the same inputs, timed in the same run by
// torch_reference.py under /usr/bin/python3 when torch is there (counters torch_ms and ratio =
// this graph's ms / torch's ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "bench/support/scratch_path.h"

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

// One case for torch_reference.py: its line of cases.txt (kind, name, sizes) and the raw float32
// files it reads, as suffix and values.
struct TorchCase {
    std::string line;
    std::string name;
    std::vector<std::pair<std::string, const std::vector<float>*>> files;
};

// Milliseconds per case name from torch_reference.py; empty when there is no /usr/bin/python3 or
// no torch.
inline std::map<std::string, double> torch_reference_times(const std::vector<TorchCase>& cases, int threads) {
    std::map<std::string, double> times;
    if (!std::filesystem::exists("/usr/bin/python3")) {
        return times;
    }
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_modules_bench");
    std::filesystem::create_directories(dir);
    std::ofstream lines(dir / "cases.txt");
    for (const TorchCase& c : cases) {
        lines << c.line << '\n';
        for (const auto& [suffix, values] : c.files) {
            std::ofstream(dir / (c.name + suffix), std::ios::binary)
                .write(reinterpret_cast<const char*>(values->data()),
                       static_cast<std::streamsize>(values->size() * sizeof(float)));
        }
    }
    lines.close();
    const std::string command = "/usr/bin/python3 '" + std::string(QUILLMARSH_BENCH_MODULES_DIR) + "/torch_reference.py' '" +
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

// torch_reference_times once per thread count for this program's cases, kept for the run.
inline const std::map<std::string, double>& cached_torch_times(int threads,
                                                               const std::function<std::vector<TorchCase>()>& cases) {
    static std::map<int, std::map<std::string, double>> cache;
    const auto found = cache.find(threads);
    return found != cache.end() ? found->second : cache[threads] = torch_reference_times(cases(), threads);
}

using Uploads = std::vector<std::function<void()>>;
using GraphBuilder = std::function<core::TensorValue(core::ModuleBuildContext&, Uploads&)>;

// An F32 (or F16, BF16) graph input holding the values (kept by reference until the upload).
inline core::TensorValue input(core::ModuleBuildContext& context, Uploads& uploads, const core::TensorShape& shape,
                               const std::vector<float>& values, ggml_type type = GGML_TYPE_F32) {
    core::TensorValue value = core::make_tensor(context, type, shape);
    ggml_set_input(value.tensor);
    uploads.push_back([value, &values] { core::write_tensor_float(value, values); });
    return value;
}

// Builds one graph for a CPU back end with state.range(0) threads (the build context says
// backend_type, which only steers the modules' lowerings), uploads its inputs and times graph
// computation alone. torch_ms(threads) gives torch's times for that thread count; a case without
// a torch form has an empty torch_case. Graphs of more than 1024 nodes say how many. Returns the
// milliseconds per computation.
inline double run(benchmark::State& state, core::BackendType backend_type,
                  const std::function<const std::map<std::string, double>&(int)>& torch_ms,
                  const std::string& torch_case, const GraphBuilder& build, std::size_t nodes = 1024) {
    const int threads = static_cast<int>(state.range(0));
    core::BackendPtr backend = core::init_backend({core::BackendType::cpu, 0, threads, ""});
    core::set_backend_threads(backend.get(), threads);
    ggml_init_params params{.mem_size = nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false),
                            .mem_buffer = nullptr,
                            .no_alloc = true};
    core::GgmlContextPtr ctx(ggml_init(params));
    core::ModuleBuildContext context;
    context.ggml = ctx.get();
    context.backend_type = backend_type;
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
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
    if (torch_case.empty()) {
        return ms;
    }
    const auto& torch = torch_ms(threads);
    const auto found = torch.find(torch_case);
    if (found == torch.end()) {
        state.SetLabel("torch not available");
        return ms;
    }
    state.counters["torch_ms"] = found->second;
    state.counters["ratio"] = ms / found->second;
    return ms;
}

// Thread counts 1 and 8, times in milliseconds of wall-clock time.
inline void thread_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace engine::modules::bench
