/*
 * Hands out persistent cache tensors by owner and index, so that separately built graphs read and
 * write the same memory. While no buffer exists, a graph build lays out the caches through
 * tensor(); allocate() then places them all, zeroed, and closes the layout, after which later
 * builds can only look entries up.
 */
#include "engine/codecs/qwen3_decoder_stream_state.h"

#include <stdexcept>

#include "engine/core/ggml_context_room.h"
#include "ggml-alloc.h"

namespace engine::codecs {

Qwen3SpeechDecoderStreamState::Qwen3SpeechDecoderStreamState(unsigned long graph_arena_bytes) {
    context_ = core::GraphArena::with_bytes(
        graph_arena_bytes, "the Qwen3 decoder stream state (qwen3_tts.speech_decoder_graph_arena_mb)");
}

core::TensorValue Qwen3SpeechDecoderStreamState::tensor(const void* key, std::size_t index,
                                                        const core::TensorShape& shape) {
    std::vector<core::TensorValue>& list = caches_[key];
    if (index < list.size()) {
        if (list[index].shape != shape) {
            throw std::runtime_error("Qwen3 decoder stream cache shape changed");
        }
        return list[index];
    }
    // Indices of one key must arrive in order: with two caches listed, index 2 appends and index 3
    // throws. A tensor added once the buffer exists would have no memory behind it.
    if (index != list.size() || buffer_ != nullptr) {
        throw std::runtime_error("Qwen3 decoder stream cache layout changed");
    }
    if (!core::ggml_context_fits_tensor(context_.get())) {
        throw std::runtime_error(
            "Qwen3 decoder stream state has no room for another cache; raise qwen3_tts.speech_decoder_graph_arena_mb");
    }
    core::ModuleBuildContext build{.ggml = context_.get(), .label = "qwen3_tts.speech_decoder.stream_state"};
    core::TensorValue value = core::make_tensor(build, GGML_TYPE_F32, shape);
    ggml_set_input(value.tensor);
    ggml_set_output(value.tensor);
    list.push_back(value);
    return value;
}

void Qwen3SpeechDecoderStreamState::allocate(ggml_backend_t backend) {
    buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend));
    if (!buffer_) {
        throw std::runtime_error("failed to allocate Qwen3 decoder stream state");
    }
    // A fresh buffer has undefined contents; zeros give the first run an empty history.
    ggml_backend_buffer_clear(buffer_.get(), 0);
    position_ = 0;
}

void Qwen3SpeechDecoderStreamState::reset() {
    if (buffer_) {
        ggml_backend_buffer_clear(buffer_.get(), 0);
    }
    position_ = 0;
}

}  // namespace engine::codecs
