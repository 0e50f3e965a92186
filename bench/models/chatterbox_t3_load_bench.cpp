// Chatterbox T3 load: wall time and peak resident memory of load_t3_inference_weights for a
// full-size checkpoint (30 layers, width 1024, the released vocabularies) stored as f32, f16 and
// q8_0 on the CPU back end, without host copies. The checkpoint is the tests' formula source, so
// no file is read: each tensor's values are computed when it is read, and the load time includes
// that (the time to compute every tensor once, without loading, is printed first for reference).
// Each storage type is loaded in a fresh child process (this program run again), so one load's
// resident high-water mark cannot hide the next; the child prints its resident memory before the
// load, its peak (VmHWM) and the rise between the two.
//
//   bench_models_chatterbox_t3_load_bench

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/core/process_memory.h"
#include "engine/models/chatterbox/t3_inference_weights.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"

extern char** environ;

namespace {

using chatterbox_test::T3FormulaSource;
using engine::assets::TensorStorageType;
using Clock = std::chrono::steady_clock;

constexpr double k_mib = 1024.0 * 1024.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory now (VmRSS), in bytes; 0 when /proc cannot be read.
std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    const std::string prefix = "VmRSS:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    }
    return 0;
}

// Runs in the child: one load, then its figures on one line.
int load_once(const std::string& name, TensorStorageType type) {
    const T3FormulaSource source(T3FormulaSource::Layout{});
    const engine::core::ExecutionContext context{engine::core::BackendConfig{}};
    const std::uint64_t before = resident_bytes();
    const auto start = Clock::now();
    const auto weights = engine::models::chatterbox::load_t3_inference_weights(source, context, type, false);
    const double seconds = seconds_since(start);
    const std::uint64_t after = resident_bytes();
    const std::uint64_t peak = engine::core::process_memory_peak().resident_peak_bytes;
    std::printf("%-5s load %6.2f s   RSS before %7.1f MiB  after %7.1f MiB  peak %7.1f MiB  peak rise %7.1f MiB\n",
                name.c_str(), seconds, static_cast<double>(before) / k_mib, static_cast<double>(after) / k_mib,
                static_cast<double>(peak) / k_mib, static_cast<double>(peak - before) / k_mib);
    std::fflush(stdout);
    return weights->store->uploaded() ? 0 : 1;
}

// Computes every tensor of the source once and drops it: the source's own share of a load.
void time_source_only() {
    const T3FormulaSource source(T3FormulaSource::Layout{});
    const auto start = Clock::now();
    std::size_t values = 0;
    for (const auto& meta : source.tensors()) values += source.require_f32(meta.name, std::nullopt).size();
    std::printf("formula source alone: %.2f s for %.1f M values\n", seconds_since(start),
                static_cast<double>(values) / 1e6);
    std::fflush(stdout);
}

int run_child(const char* self, const char* storage) {
    char flag[] = "--load";
    std::string storage_arg = storage;
    char* argv[] = {const_cast<char*>(self), flag, storage_arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        std::printf("%s: could not start a child process\n", storage);
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("%s: child failed (status %d)\n", storage, status);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--load") {
        const std::string storage = argv[2];
        if (storage == "f32") return load_once(storage, TensorStorageType::f32);
        if (storage == "f16") return load_once(storage, TensorStorageType::f16);
        if (storage == "q8_0") return load_once(storage, TensorStorageType::q8_0);
        std::fprintf(stderr, "unknown storage type %s\n", storage.c_str());
        return 2;
    }
    time_source_only();
    int failures = 0;
    for (const char* storage : {"f32", "f16", "q8_0"}) failures += run_child(argv[0], storage);
    return failures == 0 ? 0 : 1;
}
