/*
 * Stands in for the NPU decoder in a build without it: construction throws, so no object ever
 * exists on which decode or step could run.
 */
#include "engine/models/qwen3_tts/rknn_speech_decoder.h"

#include <stdexcept>

namespace engine::models::qwen3_tts {
namespace {

[[noreturn]] void fail_without_npu() {
    throw std::runtime_error("Qwen3 speech decoder RKNN: built without ENGINE_ENABLE_RKNN");
}

}  // namespace

// The type must be complete before the destructor below, because unique_ptr deletes an Impl there.
struct RknnSpeechDecoder::Impl {};

RknnSpeechDecoder::RknnSpeechDecoder(const std::string&, const std::string&, const std::string&, std::int64_t,
                                     std::int64_t, std::int64_t, float) {
    fail_without_npu();
}

RknnSpeechDecoder::~RknnSpeechDecoder() = default;

std::vector<float> RknnSpeechDecoder::decode(const std::vector<std::int32_t>&, std::int64_t, std::int64_t) {
    fail_without_npu();
}

std::vector<float> RknnSpeechDecoder::step(const std::vector<std::int32_t>&, std::int64_t, std::int64_t,
                                           std::int64_t, bool) {
    fail_without_npu();
}

}  // namespace engine::models::qwen3_tts
