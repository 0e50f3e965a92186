// CosyVoice3 assets and text tokenizer on the synthetic package at the real language-model
// width (H 896; every network at its real shape, matrices in q8_0, about 0.5 G values):
//   - load_cosyvoice3_assets wall time (first and median of the following runs) and its memory:
//     the resident set after loading and its peak (VmHWM, reset before each load), both as the
//     rise over the resident set before;
//   - text tokenizer throughput on a 600-code-point chunk of mixed English, Chinese and
//     special tokens (cross-lingual layout, so the system text is encoded too).
// The package is written once into the build tree and reused.
//
//   bench_models_cosyvoice3_bench [--runs N] [--model DIR]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/process_memory.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"
#include "tests/support/model_writers/cosyvoice3_package_writer.h"

namespace {

using namespace engine::models::cosyvoice3;
using Clock = std::chrono::steady_clock;
using bench_support::reset_peak_rss;
using bench_support::status_mib;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whole pieces of mixed text until exactly 600 code points (the last piece cut by code point).
std::string mixed_chunk() {
    const std::vector<std::string> pieces{
        "Hello world, this is a helpful assistant speaking slowly. ", "[breath]", "今天天气很好，我们去公园散步吧。",
        "<strong>Really</strong> ", "[laughter]", " and the voice of it is calm; ", "[quick_breath]",
        "他说：“你好，世界！” ", "[AA1][B][CH] ", "[nǐ]"};
    std::string text;
    for (std::size_t i = 0; code_points(text) < 600; ++i) text += pieces[i % pieces.size()];
    while (code_points(text) > 600) {
        std::size_t end = text.size() - 1;
        while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::filesystem::path directory =
        std::filesystem::path(QUILLMARSH_GENERATED_MODELS_DIR) / "cosyvoice3_seed1_h896_q8_0";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs") {
            runs = std::max(1, std::stoi(argv[i + 1]));
        } else if (flag == "--model") {
            directory = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: bench_models_cosyvoice3_bench [--runs N] [--model DIR]\n");
            return 2;
        }
    }
    model_writers::CosyVoice3PackageOptions options;
    options.hidden_size = 896;
    options.weight_type = engine::assets::TensorStorageType::q8_0;
    const std::filesystem::path gguf = directory / "cosyvoice3-q8_0.gguf";
    if (!std::filesystem::exists(gguf)) {
        const Clock::time_point start = Clock::now();
        model_writers::write_cosyvoice3_package(directory, options);
        std::printf("package written in %.2f s (%.0f MiB)\n", seconds_since(start),
                    static_cast<double>(std::filesystem::file_size(gguf)) / 1048576.0);
    }

    std::vector<double> times;
    std::shared_ptr<const CosyVoice3Assets> assets;
    double rise = 0.0;
    double peak_rise = 0.0;
    for (int run = 0; run <= runs; ++run) {
        assets.reset();
        const double before = status_mib("VmRSS:");
        reset_peak_rss();
        const Clock::time_point start = Clock::now();
        assets = load_cosyvoice3_assets(gguf);
        times.push_back(seconds_since(start));
        rise = std::max(rise, status_mib("VmRSS:") - before);
        peak_rise = std::max(peak_rise, status_mib("VmHWM:") - before);
    }
    const double first = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    std::printf("load_cosyvoice3_assets (H %lld, vocabulary %lld): first %.2f ms, median %.2f ms over %d runs\n",
                static_cast<long long>(assets->hidden_size), static_cast<long long>(assets->text_vocab_size),
                first * 1e3, rest[rest.size() / 2] * 1e3, runs);
    std::printf("  resident set rise %.1f MiB, peak rise %.1f MiB\n", rise, peak_rise);

    const CosyVoice3TextTokenizer tokenizer(assets);
    const std::string text = mixed_chunk();
    const int iterations = 2000;
    std::size_t tokens = tokenizer.encode_cross_lingual(text).target_text.size();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < iterations; ++i) tokens = tokenizer.encode_cross_lingual(text).target_text.size();
    const double per_chunk = seconds_since(start) / iterations;
    std::printf("tokenizer: %zu code points -> %zu tokens in %.1f us per chunk (%.1f M code points/s)\n",
                code_points(text), tokens, per_chunk * 1e6, static_cast<double>(code_points(text)) / per_chunk / 1e6);
    return 0;
}
