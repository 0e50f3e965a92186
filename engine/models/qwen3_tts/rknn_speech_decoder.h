#pragma once

// The speech decoder on an NPU engine file. This build carries no NPU runtime, so the type
// exists to keep the session's plan handling whole and every use fails with one message.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engine::models::qwen3_tts {

class RknnSpeechDecoder {
public:
    // Always throws: "Qwen3 speech decoder RKNN: built without ENGINE_ENABLE_RKNN".
    RknnSpeechDecoder(const std::string& main_path, const std::string& first_path, const std::string& window_path,
                      std::int64_t num_quantizers, std::int64_t upsample_rate, std::int64_t sample_rate,
                      float output_scale);
    ~RknnSpeechDecoder();
    RknnSpeechDecoder(const RknnSpeechDecoder&) = delete;
    RknnSpeechDecoder& operator=(const RknnSpeechDecoder&) = delete;

    std::int64_t group_tokens() const { return 0; }
    std::int64_t first_group_tokens() const { return 0; }
    void reset() {}
    // Both throw the message of the constructor.
    std::vector<float> decode(const std::vector<std::int32_t>& codes, std::int64_t frames, std::int64_t codebooks);
    std::vector<float> step(const std::vector<std::int32_t>& codes, std::int64_t frames, std::int64_t codebooks,
                            std::int64_t context_frames, bool first);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::models::qwen3_tts
