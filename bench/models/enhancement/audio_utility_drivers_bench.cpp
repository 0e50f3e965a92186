// Real-time factor of the audio-utility file drivers (wall time per second of input) for every
// utility name on one 60 s 16 kHz mono WAV file, at 1 and 8 threads: model load, reading and
// resampling the input, the model, and writing the 16-bit result, as a caller of the drivers
// sees them. Weights: the generated checkpoints at the real shapes.
//
//   bench_audio_audio_utility_drivers_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/models/enhancement/audio_utility_drivers.h"
#include "engine/audio/builtin_audio_utility.h"
#include "engine/audio/wav_writer.h"
#include "tests/support/model_writers/audio_utility_assets_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::audio;

constexpr double kInputSeconds = 60.0;

const std::vector<std::string> kUtilityNames = {"deepfilternet2",  "rnnoise",    "zipenhancer", "gtcrn",
                                                "gtcrn_streaming", "gtcrn_dns3", "gtcrn_vctk",  "flashsr"};

const std::filesystem::path& work_directory() {
    static const std::filesystem::path directory =
        bench_support::scratch_path("audio_utility_drivers_bench");
    return directory;
}

std::filesystem::path input_file() {
    return work_directory() / "input.wav";
}

void prepare() {
    model_writers::write_audio_utility_assets(work_directory() / "assets");
    const auto samples = static_cast<std::int64_t>(kInputSeconds * 16000.0);
    write_pcm16_wav(input_file(), 16000, 1, model_writers::SeededValues(7).uniform(samples, 0.3f));
}

// Arg: threads.
void BM_AudioUtilityDriver(benchmark::State& state, const std::string& name) {
    AudioUtilityPaths paths;
    paths.root = work_directory() / "assets";
    paths.backend.threads = static_cast<std::int32_t>(state.range(0));
    const std::filesystem::path output = work_directory() / (name + ".wav");
    const bool super_resolve = require_builtin_audio_utility(name).kind == AudioUtilityKind::super_resolve;
    for (auto _ : state) {
        if (super_resolve) {
            super_resolve_file(input_file(), output, name, paths);
        } else {
            denoise_file(input_file(), output, name, paths);
        }
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kInputSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    prepare();
    for (const std::string& name : kUtilityNames) {
        benchmark::RegisterBenchmark(("BM_AudioUtilityDriver/" + name).c_str(), BM_AudioUtilityDriver, name)
            ->Arg(1)
            ->Arg(8)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(work_directory());
    return 0;
}
