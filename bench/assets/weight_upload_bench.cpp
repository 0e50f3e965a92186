// Loading a model's weights is the first thing a user waits for: a ~1 GiB safetensors file
// is uploaded into a CPU weight store as stored (native), converted to f16, and quantised
// to q8_0, the conversions once on one processor and once on all of them. Reported: source
// GB/s, the same as a fraction of a single-threaded memcpy between two resident buffers
// timed just before (the machine's memory speed, as the loads see it then), peak
// resident memory, and how far the peak rose above the weight buffer itself (file pages
// are released tensor by tensor, so it should stay near one tensor). The file is generated
// in the temporary directory and removed at exit; it stays in the page cache, so this
// measures conversion and copying, not the disk. A warm-up load goes first: the very first
// touch of memory a virtual machine has never handed out costs the host's time, not ours.
// A virtual machine that hands freed memory back to its host makes every fresh page cost a
// host fault as well, which no loader avoids: the same bytes copied by all processors into
// freshly mapped memory (huge-page advice, as the store gives its buffer) are timed too, and
// the loads are reported as a fraction of that (of_fresh_copy) next to the memcpy figure.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/process_memory.h"
#include "bench/support/scratch_path.h"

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
    SyntheticModel() : path_(bench_support::scratch_path("weight_upload_bench", ".safetensors")) {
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
        out.close();
        ::sync();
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per single-threaded memcpy of `bytes` between two buffers already resident (the
// mean of three), freed again before any load is measured.
double memcpy_seconds(std::uint64_t bytes) {
    const auto from = std::make_unique<std::uint8_t[]>(bytes);
    const auto to = std::make_unique<std::uint8_t[]>(bytes);
    std::memset(from.get(), 1, bytes);
    std::memset(to.get(), 2, bytes);
    constexpr int k_copies = 3;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k_copies; ++i) {
        std::memcpy(to.get(), from.get(), bytes);
        benchmark::DoNotOptimize(to.get());
    }
    return seconds_since(start) / k_copies;
}

// Seconds per copy of `bytes` from a resident buffer into freshly mapped memory, split in
// 2 MiB pieces over one thread per processor this thread may use (the mean of three).
double fresh_copy_seconds(std::uint64_t bytes) {
    constexpr std::uint64_t k_piece = std::uint64_t{2} << 20;
    const auto from = std::make_unique<std::uint8_t[]>(bytes);
    std::memset(from.get(), 1, bytes);
    cpu_set_t allowed;
    const int threads =
        ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? std::max(1, CPU_COUNT(&allowed)) : 1;
    constexpr int k_copies = 3;
    double total = 0;
    for (int copy = 0; copy < k_copies; ++copy) {
        void* to = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (to == MAP_FAILED) {
            return 0;
        }
        ::madvise(to, bytes, MADV_HUGEPAGE);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (std::uint64_t at = t * k_piece; at < bytes; at += threads * k_piece) {
                    std::memcpy(static_cast<std::uint8_t*>(to) + at, from.get() + at, std::min(k_piece, bytes - at));
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        total += seconds_since(start);
        ::munmap(to, bytes);
    }
    return total / k_copies;
}

// Confines the calling thread, and so the workers it starts, to its first allowed processor;
// the engine's default worker count follows that.
class OneProcessor {
public:
    explicit OneProcessor(bool active) : active_(active) {
        if (!active_ || ::sched_getaffinity(0, sizeof(original_), &original_) != 0) {
            active_ = false;
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &original_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        active_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~OneProcessor() {
        if (active_) {
            ::sched_setaffinity(0, sizeof(original_), &original_);
        }
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    bool active_ = false;
    cpu_set_t original_{};
};

// Bytes of the weight buffer.
std::uint64_t load(const SyntheticModel& file, ggml_backend_t backend, TensorStorageType storage) {
    const engine::assets::TensorSourcePtr source = engine::assets::open_tensor_source(file.path());
    BackendWeightStore store(backend, BackendType::cpu, "bench", (k_tensors + 1) * ggml_tensor_overhead());
    std::uint64_t buffer = 0;
    for (int i = 0; i < k_tensors; ++i) {
        buffer += ggml_nbytes(store.load_tensor(*source, tensor_name(i), storage, {k_rows, k_cols}).tensor);
    }
    store.upload();
    return buffer;
}

void BM_UploadSafetensorsToCpuStore(benchmark::State& state, TensorStorageType storage, bool one_thread) {
    const SyntheticModel& file = model();
    BackendPtr backend = init_backend({BackendType::cpu, 0, 0, ""});
    const double copy_seconds = memcpy_seconds(file.data_bytes());
    const double fresh_seconds = fresh_copy_seconds(file.data_bytes());
    {
        const OneProcessor confined(one_thread);
        load(file, backend.get(), storage);
    }
    double peak_mib = 0;
    double buffer_mib = 0;
    double above_buffer_mib = 0;
    double load_seconds = 0;
    for (auto _ : state) {
        const std::uint64_t before = status_kib("VmRSS");
        reset_resident_peak();
        std::uint64_t buffer = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            const OneProcessor confined(one_thread);
            buffer = load(file, backend.get(), storage);
        }
        const double seconds = seconds_since(start);
        state.SetIterationTime(seconds);
        load_seconds += seconds;
        const std::uint64_t peak = process_memory_peak().resident_peak_bytes;
        peak_mib = std::max(peak_mib, static_cast<double>(peak) / k_mib);
        buffer_mib = static_cast<double>(buffer) / k_mib;
        const double above = (static_cast<double>(peak) - static_cast<double>(before) - static_cast<double>(buffer)) / k_mib;
        above_buffer_mib = std::max(above_buffer_mib, above);
    }
    const auto bytes = static_cast<double>(state.iterations() * file.data_bytes());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.data_bytes()));
    state.counters["source_GB/s"] = bytes / load_seconds / 1e9;
    state.counters["memcpy_GB/s"] = static_cast<double>(file.data_bytes()) / copy_seconds / 1e9;
    state.counters["of_memcpy"] = copy_seconds * static_cast<double>(state.iterations()) / load_seconds;
    state.counters["fresh_copy_GB/s"] = static_cast<double>(file.data_bytes()) / fresh_seconds / 1e9;
    state.counters["of_fresh_copy"] = fresh_seconds * static_cast<double>(state.iterations()) / load_seconds;
    state.counters["peak_rss_MiB"] = peak_mib;
    state.counters["buffer_MiB"] = buffer_mib;
    state.counters["peak_above_buffer_MiB"] = above_buffer_mib;
    state.counters["tensor_MiB"] = static_cast<double>(k_tensor_bytes) / k_mib;
}

BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, native, TensorStorageType::native, false)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, f16/1_thread, TensorStorageType::f16, true)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, f16/all_threads, TensorStorageType::f16, false)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, q8_0/1_thread, TensorStorageType::q8_0, true)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_UploadSafetensorsToCpuStore, q8_0/all_threads, TensorStorageType::q8_0, false)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
