// Chatterbox host-side pieces: the voice encoder's milliseconds per 160-frame window and for a
// 10 s reference (1 and 8 threads: the windows run side by side; random weights at the real
// shapes), and the tokenizer's time for a 1,000-character chunk without spaces (one BPE segment,
// the worst case of the rescanning merge).
//
//   bench_models_chatterbox_text_and_voice_bench

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/models/chatterbox/chatterbox_text_tokenizer.h"
#include "engine/models/chatterbox/voice_encoder.h"
#include "bench/support/scratch_path.h"

namespace {

using namespace engine::models::chatterbox;
using Clock = std::chrono::steady_clock;

// The double-based duration keeps fractions of a millisecond, which an integer cast would cut off,
// and the steady clock does not jump when the system time is changed.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fixed seed gives the same weights on each run with a given standard library. The first layer
// takes the 40 values of a mel frame, the other two the 256 outputs of the layer before, so the
// input sizes must chain.
std::shared_ptr<VoiceEncoderWeights> random_weights() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.06f, 0.06f);
    const auto fill = [&](std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        return v;
    };
    auto weights = std::make_shared<VoiceEncoderWeights>();
    for (std::size_t input : {40u, 256u, 256u}) {
        // Braces evaluate their elements left to right, so the draws from the shared generator
        // reach the four arrays in a fixed order.
        weights->layers.push_back({fill(1024 * input), fill(1024 * 256), fill(1024), fill(1024)});
    }
    weights->proj_weight = fill(256 * 256);
    weights->proj_bias = fill(256);
    return weights;
}

void bench_voice_encoder() {
    const std::shared_ptr<const VoiceEncoderWeights> weights = random_weights();
    // One window of 160 frames by 40 bands, with values kept between 0 and 1.
    std::vector<float> mel(160 * 40);
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = 0.5f + 0.5f * std::sin(0.01f * static_cast<float>(i));
    // 160,000 samples at 16 kHz make the 10 s. The 180 Hz tone swells between 0.06 and 0.3 in
    // amplitude, so no stretch of it is silent.
    std::vector<float> audio(160000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / 16000.0f) *
                   (0.6f + 0.4f * std::sin(static_cast<float>(i) / 3000.0f));
    }
    for (const int threads : {1, 8}) {
        // A new encoder for each thread count, over the same shared weights, so the two printed
        // lines differ in threads alone.
        const VoiceEncoderComponent encoder(weights, engine::core::BackendConfig{engine::core::BackendType::cpu, 0,
                                                                                 threads, ""});
        // Untimed first call, which keeps one-time costs out of the mean below.
        encoder.embed_mel_frames(mel);
        const int reps = 5;
        auto start = Clock::now();
        for (int r = 0; r < reps; ++r) encoder.embed_mel_frames(mel);
        const double window_ms = ms_since(start) / reps;
        // Best of three: the machine is shared, and the minimum is the least disturbed.
        double reference_ms = 1e300;
        for (int r = 0; r < 3; ++r) {
            start = Clock::now();
            encoder.embed_utterance_from_audio({16000, 1, audio});
            reference_ms = std::min(reference_ms, ms_since(start));
        }
        // Stays 0.0 if the load average cannot be read.
        double load[1] = {0.0};
        getloadavg(load, 1);
        std::printf("voice encoder, %d thread%s (load average %.2f): %.1f ms per 160-frame window, %.1f ms for a 10 s "
                    "reference (trim, mel and its windows)\n",
                    threads, threads == 1 ? "" : "s", load[0], window_ms, reference_ms);
    }
}

// Writes a small tokenizer file, loads it and times encoding. Ids 0 to 3 are the special tokens, 4
// to 29 the letters, and 30 to 42 the 13 pairs ab, cd up to yz, each with one merge rule.
void bench_tokenizer() {
    std::string vocab = R"("[UNK]": 0, "[START]": 1, "[STOP]": 2, "[SPACE]": 3)";
    std::string merges;
    int id = 4;
    for (char a = 'a'; a <= 'z'; ++a) vocab += ", \"" + std::string(1, a) + "\": " + std::to_string(id++);
    for (char a = 'a'; a <= 'z'; a += 2) {
        const std::string pair = std::string(1, a) + std::string(1, static_cast<char>(a + 1));
        vocab += ", \"" + pair + "\": " + std::to_string(id++);
        merges += std::string(merges.empty() ? "" : ", ") + "\"" + pair[0] + " " + pair[1] + "\"";
    }
    const std::filesystem::path path = bench_support::scratch_path("chatterbox_bench_tokenizer", ".json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the loader opens it.
    std::ofstream(path) << R"({"added_tokens": [{"content": "[SPACE]"}], "model": {"type": "BPE", "vocab": {)" << vocab
                        << "}, \"merges\": [" << merges << "]}}";
    const auto model = load_chatterbox_english_tokenizer(path);
    std::string text;
    // Alternating letters: every pair merges, one merge per rescan of the whole segment.
    for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>('a' + i % 2));
    const int reps = 20;
    const auto start = Clock::now();
    std::size_t ids = 0;
    // Summing the sizes uses each result; dividing by the repetitions later gives the ids of one
    // call.
    for (int r = 0; r < reps; ++r) ids += encode_chatterbox_english_text(*model, text).size();
    std::printf("tokenizer: %.2f ms per 1,000-character unspaced chunk (%zu ids)\n", ms_since(start) / reps, ids / reps);
    std::filesystem::remove(path);
}

}  // namespace

int main() {
    bench_voice_encoder();
    bench_tokenizer();
    return 0;
}
