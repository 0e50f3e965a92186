// Loading a model's weights is the first thing a user waits for: a ~1 GiB safetensors file
// is uploaded into a CPU weight store as stored (native), converted to f16, and quantised
// to q8_0. Reported: source GB/s, peak resident memory, and how far the peak rose above
// the weight buffer itself (file pages are released tensor by tensor, so it should stay
// near one tensor). The file is generated in the temporary directory and removed at exit;
// it stays in the page cache, so this measures conversion and copying, not the disk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/process_memory.h"

namespace {

namespace fs = std::filesystem;
using engine::assets::TensorStorageType;
using namespace engine::core;

constexpr int k_tensors = 16;
constexpr std::int64_t k_rows = 4096;
constexpr std::int64_t k_cols = 4096;
constexpr std::uint64_t k_tensor_bytes = k_rows * k_cols * sizeof(float);
constexpr double k_mib = 1024.0 * 1024.0;

std::string tensor_name(int index) {
    return "layers." + std::to_string(index) + ".weight";
}

// A safetensors file of k_tensors F32 [k_rows, k_cols] tensors, written in pieces so that
// generating it does not raise this process's resident peak.
class SyntheticModel {
public:
    SyntheticModel() : path_(fs::temp_directory_path() / ("weight_upload_bench_" + std::to_string(::getpid()) + ".safetensors")) {
        std::string header = "{";
        for (int i = 0; i < k_tensors; ++i) {
            header.append(i > 0 ? ",\"" : "\"").append(tensor_name(i)).append(R"(":{"dtype":"F32","shape":[)");
            header.append(std::to_string(k_rows)).append(",").append(std::to_string(k_cols));
            header.append(R"(],"data_offsets":[)").append(std::to_string(i * k_tensor_bytes)).append(",");
            header.append(std::to_string((i + 1) * k_tensor_bytes)).append("]}");
        }
        header += "}";
        header.append((8 - header.size() % 8) % 8, ' ');
        std::ofstream out(path_, std::ios::binary);
        const std::uint64_t length = header.size();
        for (int i = 0; i < 8; ++i) {
            out.put(static_cast<char>(length >> (8 * i)));
        }
        out << header;
        std::vector<float> row(static_cast<std::size_t>(k_cols));
        for (std::int64_t r = 0; r < k_tensors * k_rows; ++r) {
            for (std::int64_t c = 0; c < k_cols; ++c) {
                const auto mix = static_cast<std::uint32_t>((r * k_cols + c) * 2654435761u);
                row[static_cast<std::size_t>(c)] = static_cast<float>(mix >> 8) * (1.0f / 16777216.0f) - 0.5f;
            }
            out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
        }
        data_bytes_ = k_tensors * k_tensor_bytes;
    }
    ~SyntheticModel() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    SyntheticModel(const SyntheticModel&) = delete;
    SyntheticModel& operator=(const SyntheticModel&) = delete;

    const fs::path& path() const { return path_; }
    std::uint64_t data_bytes() const { return data_bytes_; }

private:
    fs::path path_;
    std::uint64_t data_bytes_ = 0;
};

const SyntheticModel& model() {
    static const SyntheticModel instance;
    return instance;
}

std::uint64_t status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stoull(line.substr(prefix.size())) * 1024;
        }
    }
    return 0;
}

// Linux lets a process restart its resident high-water mark, so each load is measured alone.
void reset_resident_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_UploadSafetensorsToCpuStore(benchmark::State& state, TensorStorageType storage) {
    const SyntheticModel& file = model();
    BackendPtr backend = init_backend({BackendType::cpu, 0, 0, ""});
    double peak_mib = 0;
    double buffer_mib = 0;
    double above_buffer_mib = 0;
    for (auto _ : state) {
        const std::uint64_t before = status_kib("VmRSS");
        reset_resident_peak();
        std::uint64_t buffer = 0;
        {
            const engine::assets::TensorSourcePtr source = engine::assets::open_tensor_source(file.path());
            BackendWeightStore store(backend.get(), BackendType::cpu, "bench", (k_tensors + 1) * ggml_tensor_overhead());
            for (int i = 0; i < k_tensors; ++i) {
                buffer += ggml_nbytes(store.load_tensor(*source, tensor_name(i), storage, {k_rows, k_cols}).tensor);
            }
            store.upload();
        }
        const std::uint64_t peak = process_memory_peak().resident_peak_bytes;
        peak_mib = std::max(peak_mib, static_cast<double>(peak) / k_mib);
        buffer_mib = static_cast<double>(buffer) / k_mib;
        const double above = (static_cast<double>(peak) - static_cast<double>(before) - static_cast<double>(buffer)) / k_mib;
        above_buffer_mib = std::max(above_buffer_mib, above);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.data_bytes()));
    state.counters["source_GB/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * file.data_bytes()) / 1e9, benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peak_mib;
    state.counters["buffer_MiB"] = buffer_mib;
    state.counters["peak_above_buffer_MiB"] = above_buffer_mib;
    state.counters["tensor_MiB"] = static_cast<double>(k_tensor_bytes) / k_mib;
}

BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, native, TensorStorageType::native)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, f16, TensorStorageType::f16)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, q8_0, TensorStorageType::q8_0)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
