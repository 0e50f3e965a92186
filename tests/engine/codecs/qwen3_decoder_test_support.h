/*
 * TinyDecoder writes its weights, opens them and parses a configuration made from the same sizes,
 * then hands out runtimes that share its tensor source and execution context. Its codes() fills
 * blocks frame by frame from a seed, frames_of cuts ranges out of such blocks, and
 * max_abs_difference reduces two runs of samples to the one number that a test bounds. The files
 * exist as long as the TinyDecoder does, so it should outlive whatever reads from them.
 */
#pragma once

// Shared by the Qwen3 decoder tests: a generated speech-tokenizer checkpoint in a temporary
// directory, runtimes over it on the CPU back end, and seeded code blocks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/codecs/qwen3_decoder_config.h"
#include "engine/codecs/qwen3_decoder_runtime.h"
#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/core/execution_context.h"
#include "tests/support/expected_error.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/seeded_values.h"

namespace engine::codecs::testing {

using test_support::expect_error;

struct RuntimeOptions {
    const Qwen3AudioTokenizerDecoderConfig* config = nullptr;  // the checkpoint's when null
    // Only this one of the two storage types handed to the runtime can be chosen; runtime() fixes
    // the other at f32.
    assets::TensorStorageType projection = assets::TensorStorageType::f32;
    bool flash_attention = false;
};

// A decoder checkpoint written once per test program into its own temporary directory.
class TinyDecoder {
public:
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for several decoders within one program.
    explicit TinyDecoder(
        model_writers::Qwen3SpeechDecoderSizes sizes = model_writers::tiny_qwen3_speech_decoder_sizes(),
        std::uint64_t seed = 11)
        : sizes_(std::move(sizes)),
          directory_(std::filesystem::temp_directory_path() /
                     ("qwen3_decoder_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
        std::filesystem::create_directories(directory_);
        // The weights must be on disk before the source is opened, and the configuration below is
        // built from the same sizes_, so tensor shapes and configuration agree.
        model_writers::write_qwen3_speech_decoder_weights(directory_ / "model.safetensors", sizes_, seed);
        source_ = assets::open_tensor_source(directory_ / "model.safetensors");
        config_ = parse_qwen3_audio_tokenizer_decoder_config(model_writers::qwen3_speech_tokenizer_config_json(sizes_));
    }
    // The body runs before the members are destroyed, so the files are removed while source_ still
    // exists; POSIX keeps the data of an open or mapped file until it is released.
    ~TinyDecoder() { std::filesystem::remove_all(directory_); }
    // A copy would share the directory, and the first of the two to be destroyed would delete it
    // under the other.
    TinyDecoder(const TinyDecoder&) = delete;
    TinyDecoder& operator=(const TinyDecoder&) = delete;

    const Qwen3AudioTokenizerDecoderConfig& config() const { return config_; }
    const std::shared_ptr<const assets::TensorSource>& source() const { return source_; }
    const std::filesystem::path& directory() const { return directory_; }

    // A configuration in the options replaces the parsed one for this runtime only, while the
    // weights stay the same. This is how tests present a configuration that must be refused. The
    // pointer has to stay valid during the call.
    std::unique_ptr<Qwen3SpeechTokenizerDecoderRuntime> runtime(bool stateful, RuntimeOptions options = {}) {
        return std::make_unique<Qwen3SpeechTokenizerDecoderRuntime>(
            source_, options.config ? *options.config : config_, context_, kArenaBytes, kConstantBytes,
            options.projection, assets::TensorStorageType::f32, options.flash_attention, stateful);
    }

    core::ExecutionContext& context() { return context_; }

    // Codes drawn uniformly from the codebook.
    Qwen3SpeechCodes codes(std::int64_t frames, std::uint64_t seed = 5) const {
        model_writers::SeededValues values(seed);
        Qwen3SpeechCodes codes{{}, frames, config_.num_quantizers};
        for (std::int64_t i = 0; i < frames * config_.num_quantizers; ++i) {
            codes.values.push_back(
                static_cast<std::int32_t>(values.next_u64() % static_cast<std::uint64_t>(config_.codebook_size)));
        }
        return codes;
    }

    static constexpr unsigned long kArenaBytes = 64ul << 20;
    static constexpr unsigned long kConstantBytes = 16ul << 20;

private:
    static int& counter() {
        static int value = 0;
        return value;
    }

    model_writers::Qwen3SpeechDecoderSizes sizes_;
    std::filesystem::path directory_;
    std::shared_ptr<const assets::TensorSource> source_;
    Qwen3AudioTokenizerDecoderConfig config_;
    core::ExecutionContext context_{core::BackendConfig{core::BackendType::cpu, 0, 2, ""}};
};

// Frames [first, first + count) of a block.
inline Qwen3SpeechCodes frames_of(const Qwen3SpeechCodes& codes, std::int64_t first, std::int64_t count) {
    // Each frame takes codebooks consecutive values: with 16 codebooks, first 3 and count 2 copy
    // values 48 to 79. Nothing is clamped, so first + count must not exceed the frames of the
    // block.
    const auto begin = codes.values.begin() + first * codes.codebooks;
    return {{begin, begin + count * codes.codebooks}, count, codes.codebooks};
}

// Both arrays must hold at least count values; a count of 0 gives 0.0f.
inline float max_abs_difference(const float* a, const float* b, std::size_t count) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

}  // namespace engine::codecs::testing
