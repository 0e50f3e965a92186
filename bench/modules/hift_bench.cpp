// HiFT vocoder at the S3Gen default configuration (512 channels, random folded weights): real-time
// factor for 2, 10 and 60 s of mel at 1, 4 and 8 threads, split into F0 graph, source, STFT,
// generator and ISTFT; the first call (graph build) against a cached call; the host stages' share
// of the total; the ratio to the torch reference on the same mel in the same run (skipped with a
// note without /usr/bin/python3 and torch); the process's peak resident memory.
//
// Before those, a new frame count's first run split into graph build, buffer placement and compute,
// after a longer and after a shorter run.
//
// --phases: the CosyVoice3 configuration (nearest upsampling and causal convolutions, 512
// channels) on 10 s of mel, its upsampling stages as the CPU runs them (one convolution per
// output phase over the frames before upsampling) against the upsampled form (a copy of the
// frames per phase, then the causal convolution), the two alternating call by call so that a
// shared machine's load falls on both alike: median wall and processor time of each, their
// ratio, the largest difference between the two forms' samples and each form's activation buffers.
//
// --profile: the S3Gen configuration's generator graph (with "cosyvoice3" after the thread
// counts, that configuration's) on 10 s of mel, whole and node by node at
// each thread count, its nodes summed per class (each convolution shape with what it finishes in
// its own pass, the transposed convolutions, snake, leaky ReLU, sums, copies): time, GFLOP, share
// of the same run's multiply-add peak and thread scaling (bench_support::print_op_scaling); with
// one thread count also the node classes and shapes by time. Node times include one dispatch
// each, so their sum exceeds the whole graph's time.
//
//   bench_modules_hift_bench [--quick | --new-lengths THREADS | --phases THREADS[,THREADS...] |
//                             --profile THREADS[,THREADS...] [cosyvoice3]]
//   (--quick: 2 and 10 s at 8 threads, no torch; --new-lengths: only the new-length rows)

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/models/fma_peak.h"
#include "bench/support/graph_node_profile.h"
#include "bench/support/op_work_shares.h"
#include "engine/core/process_memory.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Minor page faults and kernel time of the process so far: a run touching fresh activation
// pages shows in both (the kernel zeroes each page), less disturbed by other load than wall time.
struct KernelCounts {
    long faults = 0;
    double system_ms = 0.0;
};

KernelCounts kernel_counts() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_minflt, usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3};
}

// `frames` frames of the 80-band mel every row synthesizes.
std::vector<float> bench_mel(std::int64_t frames) {
    model_writers::SeededValues values(7);
    std::vector<float> mel = values.uniform(80 * frames, 2.5f);
    for (float& v : mel) v -= 1.5f;
    return mel;
}

// One call's wall time, its stages and the page faults it took.
struct Call {
    double ms = 0.0;
    modules::HiftStageTimes stages;
    long faults = 0;
    double system_ms = 0.0;
};

Call timed_call(const modules::HiftVocoderComponent& component, const std::vector<float>& mel, std::int64_t frames) {
    const KernelCounts before = kernel_counts();
    const Clock::time_point start = Clock::now();
    component.synthesize(mel, frames, 1, 0);
    Call call;
    call.ms = ms_since(start);
    call.stages = component.runner()->last_stage_times();
    const KernelCounts after = kernel_counts();
    call.faults = after.faults - before.faults;
    call.system_ms = after.system_ms - before.system_ms;
    return call;
}

// The cost of a new frame count (10 s) on a runner whose previous run was `before` seconds long,
// split into graph build, buffer placement and compute, against that count run again: after a
// longer run the activations' pages are already touched, after a shorter one they grow.
void new_length_row(const std::filesystem::path& weights, const modules::HiftVocoderConfig& config, int before,
                    int threads) {
    const modules::HiftVocoderComponent component = modules::HiftVocoderComponent::load_from_safetensors(
        weights.string(), core::BackendConfig{core::BackendType::cpu, 0, threads, ""}, config);
    const std::int64_t frames = 10 * 24000 / 480;
    const std::int64_t previous = static_cast<std::int64_t>(before) * 24000 / 480;
    const std::vector<float> mel = bench_mel(std::max(frames, previous));
    timed_call(component, std::vector<float>(mel.begin(), mel.begin() + 80 * previous), previous);
    const std::vector<float> timed(mel.begin(), mel.begin() + 80 * frames);
    const Call first = timed_call(component, timed, frames);
    const Call again = timed_call(component, timed, frames);
    const auto compute = [](const Call& c) {
        return c.stages.f0 + c.stages.generator - c.stages.build - c.stages.allocate;
    };
    std::printf(
        "10 s after %2d s  threads=%d  first %8.1f ms (build %5.1f  place %5.1f  f0+generator compute %8.1f ms,"
        " %5ld faults, kernel %5.1f ms)  again %8.1f ms (compute %8.1f ms, %5ld faults, kernel %5.1f ms)"
        "  activations %.1f MiB\n",
        before, threads, first.ms, first.stages.build, first.stages.allocate, compute(first), first.faults, first.system_ms,
        again.ms, compute(again), again.faults, again.system_ms,
        static_cast<double>(component.runner()->activation_bytes()) / (1024.0 * 1024.0));
}

double torch_ms(const std::filesystem::path& weights, const std::filesystem::path& mel_file, std::int64_t frames,
                int threads) {
    if (!std::filesystem::exists("/usr/bin/python3")) return -1.0;
    const std::string command = "/usr/bin/python3 " + std::string(QUILLMARSH_BENCH_MODULES_DIR) + "/hift_torch.py " +
                                weights.string() + " " + mel_file.string() + " " + std::to_string(frames) + " " +
                                std::to_string(threads) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1.0;
    double ms = -1.0;
    if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1.0;
    pclose(pipe);
    return ms;
}

void row(const std::filesystem::path& weights, const modules::HiftVocoderConfig& config,
         const std::filesystem::path& dir, int seconds, int threads, bool with_torch) {
    const modules::HiftVocoderComponent component = modules::HiftVocoderComponent::load_from_safetensors(
        weights.string(), core::BackendConfig{core::BackendType::cpu, 0, threads, ""}, config);
    const std::int64_t frames = static_cast<std::int64_t>(seconds) * 24000 / 480;
    const std::vector<float> mel = bench_mel(frames);

    Clock::time_point start = Clock::now();
    component.synthesize(mel, frames, 1, 0);
    const double cold = ms_since(start);
    start = Clock::now();
    component.synthesize(mel, frames, 1, 0);
    const double warm = ms_since(start);
    const modules::HiftStageTimes& t = component.runner()->last_stage_times();
    const double host = t.source + t.stft + t.istft;
    std::printf(
        "%3d s  threads=%d  first %9.1f ms  cached %9.1f ms  RTF %.4f  | f0 %7.1f  source %7.1f  stft %6.1f"
        "  generator %9.1f  istft %6.1f ms  host %4.1f%%",
        seconds, threads, cold, warm, warm / (seconds * 1000.0), t.f0, t.source, t.stft, t.generator, t.istft,
        100.0 * host / warm);
    if (with_torch) {
        const std::filesystem::path mel_file = dir / "mel.f32";
        std::ofstream(mel_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(mel.data()), static_cast<std::streamsize>(mel.size() * sizeof(float)));
        const double reference = torch_ms(weights, mel_file, frames, threads);
        if (reference > 0.0) {
            std::printf("  torch %9.1f ms  ratio %.3f", reference, warm / reference);
        } else {
            std::printf("  (torch reference skipped: no /usr/bin/python3 with torch)");
        }
    }
    std::printf("\n");
}

// Processor time of the whole process so far, every thread's.
double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void phases_rows(const std::filesystem::path& dir, const std::vector<int>& thread_counts) {
    modules::HiftVocoderConfig config = model_writers::tiny_hift_cosyvoice3_config(512);
    const std::filesystem::path weights = dir / "hift_cosyvoice3.safetensors";
    model_writers::write_hift_vocoder_weights(weights, config, 3);
    const std::int64_t frames = 10 * 24000 / 480;
    const std::vector<float> mel = bench_mel(frames);
    constexpr int kRounds = 5;
    for (int threads : thread_counts) {
        const core::BackendConfig backend{core::BackendType::cpu, 0, threads, ""};
        const modules::HiftVocoderComponent phased =
            modules::HiftVocoderComponent::load_from_safetensors(weights.string(), backend, config);
        auto copy = std::make_shared<modules::HiftVocoderWeights>(*phased.weights());
        copy->ups_phase_convs.clear();
        const modules::HiftVocoderComponent upsampled(copy, backend);
        const modules::HiftVocoderComponent* forms[2] = {&phased, &upsampled};
        std::vector<double> wall[2];
        std::vector<double> cpu[2];
        std::vector<float> samples[2];
        for (int round = -1; round < kRounds; ++round) {  // round -1 builds the graphs
            for (int f = 0; f < 2; ++f) {
                const double cpu_start = process_cpu_ms();
                const Clock::time_point start = Clock::now();
                samples[f] = forms[f]->synthesize(mel, frames, 1, 0).samples;
                if (round < 0) continue;
                wall[f].push_back(ms_since(start));
                cpu[f].push_back(process_cpu_ms() - cpu_start);
            }
        }
        float worst = 0.0f;
        float largest = 0.0f;
        for (std::size_t n = 0; n < samples[0].size(); ++n) {
            worst = std::max(worst, std::fabs(samples[0][n] - samples[1][n]));
            largest = std::max(largest, std::fabs(samples[1][n]));
        }
        double load[3] = {0.0, 0.0, 0.0};
        getloadavg(load, 3);
        const auto mib = [](const modules::HiftVocoderComponent& component) {
            return static_cast<double>(component.runner()->activation_bytes()) / (1024.0 * 1024.0);
        };
        std::printf(
            "cosyvoice3 10 s  threads=%d  phase form %8.1f ms (processor %8.1f ms)  upsampled form %8.1f ms"
            " (processor %8.1f ms)  wall ratio %.3f  processor ratio %.3f  largest sample difference %.2e of %.3f"
            "  activations %.1f / %.1f MiB  (load %.2f %.2f %.2f)\n",
            threads, median(wall[0]), median(cpu[0]), median(wall[1]), median(cpu[1]),
            median(wall[0]) / median(wall[1]), median(cpu[0]) / median(cpu[1]), worst, largest, mib(phased),
            mib(upsampled), load[0], load[1], load[2]);
    }
}

// A generator node's class: a convolution by its kernel, channels and what it finishes in its own
// pass, the transposed convolutions by shape, other nodes by operation (custom ones by what they
// compute) and channels.
std::string node_class(const ggml_tensor* node) {
    const std::string name = ggml_get_name(node);
    const ggml_tensor* a = node->src[0];
    char text[128];
    if (name == "conv_1d_direct") {
        const char* finish = node->src[4] != nullptr ? " + residual" : node->src[5] != nullptr ? " + snake" : "";
        std::snprintf(text, sizeof text, "conv %lld taps %lld->%lld%s", static_cast<long long>(a->ne[0]),
                      static_cast<long long>(a->ne[1]), static_cast<long long>(a->ne[2]), finish);
    } else if (name == "conv_transpose_1d_direct") {
        std::snprintf(text, sizeof text, "transposed conv %lld taps %lld->%lld", static_cast<long long>(a->ne[0]),
                      static_cast<long long>(a->ne[2]), static_cast<long long>(a->ne[1]));
    } else {
        const std::string op = node->op == GGML_OP_CUSTOM ? (name.find(".act") != std::string::npos ? "snake" : name)
                                                          : ggml_op_desc(node);
        std::snprintf(text, sizeof text, "%s %lld ch", op.c_str(), static_cast<long long>(node->ne[1]));
    }
    return text;
}

void profile_rows(const std::filesystem::path& dir, const std::vector<int>& thread_counts, bool cosyvoice3) {
    modules::HiftVocoderConfig config =
        cosyvoice3 ? model_writers::tiny_hift_cosyvoice3_config(512) : model_writers::tiny_hift_s3gen_config(512);
    config.weight_format = 1;
    const std::filesystem::path weights = dir / "hift.safetensors";
    model_writers::write_hift_vocoder_weights(weights, config, 3);
    const std::int64_t frames = 10 * 24000 / 480;
    const std::vector<float> mel = bench_mel(frames);
    std::vector<bench_support::StepProfile> profiles;
    for (const int threads : thread_counts) {
        const modules::HiftVocoderComponent component = modules::HiftVocoderComponent::load_from_safetensors(
            weights.string(), core::BackendConfig{core::BackendType::cpu, 0, threads, ""}, config);
        component.synthesize(mel, frames, 1, 0);  // builds the graphs
        double best = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            component.synthesize(mel, frames, 1, 0);
            best = std::min(best, component.runner()->last_stage_times().generator);
        }
        ggml_cgraph* graph = component.runner()->generator_graph();
        // a whole run places the inputs and every node's sources before each pass
        const std::vector<double> node_ms = bench_support::time_graph_nodes(
            component.weights()->execution->backend(), graph, 2, [&] { component.synthesize(mel, frames, 1, 0); });
        if (thread_counts.size() == 1) {
            bench_support::print_node_profile(graph, node_ms, 30,
                                              [](int, const ggml_tensor* node) { return node_class(node); });
        }
        bench_support::StepProfile profile;
        profile.threads = threads;
        profile.step_ms = best;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const ggml_tensor* node = ggml_graph_node(graph, i);
            const double ms = node_ms[static_cast<std::size_t>(i)];
            if (bench_support::add_node_share(profile.ops, node, ms, node_class(node))) profile.node_sum_ms += ms;
        }
        profile.peak_gflops = bench_support::measure_fma_peak(threads);
        getloadavg(&profile.load, 1);
        double gflop = 0.0;
        for (const auto& [key, op] : profile.ops) gflop += op.gflop;
        std::printf("%s  threads %d  generator, 10 s: %.1f GFLOP in %.1f ms = %.0f GFLOP/s = %.0f %% of the multiply-add"
                    " peak (%.0f); %d computing nodes; load %.2f\n",
                    cosyvoice3 ? "cosyvoice3" : "s3gen", threads, gflop, best, gflop / (best / 1000.0),
                    100.0 * gflop / (best / 1000.0) / profile.peak_gflops, profile.peak_gflops, bench_support::count_computing_nodes(graph), profile.load);
        profiles.push_back(std::move(profile));
    }
    if (profiles.size() > 1) {
        bench_support::print_op_scaling(profiles, static_cast<double>(std::thread::hardware_concurrency()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool quick = mode == "--quick";
    // --new-lengths N: only the new-length rows, at N threads
    const bool only_new_lengths = mode == "--new-lengths" && argc > 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // rows appear as they are measured
    const std::filesystem::path dir = bench_support::scratch_path("quillmarsh_hift_bench");
    std::filesystem::create_directories(dir);
    if (mode == "--phases" || mode == "--profile") {
        std::vector<int> thread_counts;
        std::stringstream list(argc > 2 ? argv[2] : "1,8");
        for (std::string item; std::getline(list, item, ',');) thread_counts.push_back(std::stoi(item));
        if (mode == "--phases") {
            phases_rows(dir, thread_counts);
        } else {
            profile_rows(dir, thread_counts, argc > 3 && std::string(argv[3]) == "cosyvoice3");
        }
        std::filesystem::remove_all(dir);
        return 0;
    }
    modules::HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(512);
    config.weight_format = 1;  // folded at load, as the callers' checkpoints are
    const std::filesystem::path weights = dir / "hift.safetensors";
    model_writers::write_hift_vocoder_weights(weights, config, 3);

    const std::vector<int> lengths = quick ? std::vector<int>{2, 10} : std::vector<int>{2, 10, 60};
    const std::vector<int> threads = only_new_lengths ? std::vector<int>{std::stoi(argv[2])}
                                     : quick          ? std::vector<int>{8}
                                                      : std::vector<int>{1, 4, 8};
    for (int t : threads) {
        for (int before : {12, 2}) new_length_row(weights, config, before, t);
    }
    if (only_new_lengths) {
        std::filesystem::remove_all(dir);
        return 0;
    }
    for (int seconds : lengths) {
        for (int t : threads) row(weights, config, dir, seconds, t, !quick && seconds <= 10);
    }
    const core::ProcessMemoryPeak peak = core::process_memory_peak();
    std::printf("peak resident %.1f MiB\n", static_cast<double>(peak.resident_peak_bytes) / (1024.0 * 1024.0));
    std::filesystem::remove_all(dir);
    return 0;
}
