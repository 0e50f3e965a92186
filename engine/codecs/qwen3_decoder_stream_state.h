#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "engine/core/ggml_handles.h"
#include "engine/core/graph_arena.h"
#include "engine/core/tensor_shape.h"
#include "engine/core/tensor_value.h"
#include "ggml-backend.h"

// The causal history a chain of short decoder runs carries between them: the last input frames
// of every padded convolution, the overlapping tail of every transposed convolution and the
// sliding key/value window of every transformer layer. A cache's shape never depends on the
// frames of a run, so graphs of every length share the same tensors.

namespace engine::codecs {

class Qwen3SpeechDecoderStreamState {
public:
    // Throws "failed to initialize Qwen3 decoder stream state".
    explicit Qwen3SpeechDecoderStreamState(unsigned long graph_arena_bytes);
    Qwen3SpeechDecoderStreamState(const Qwen3SpeechDecoderStreamState&) = delete;
    Qwen3SpeechDecoderStreamState& operator=(const Qwen3SpeechDecoderStreamState&) = delete;

    // The cache of a site (key: the weights record that owns it) by index. Before the buffer is
    // allocated the next index creates an F32 tensor; afterwards the layout is fixed. Throws
    // "Qwen3 decoder stream cache shape changed" / "Qwen3 decoder stream cache layout changed",
    // and names the arena option when its context has no room for one more cache.
    core::TensorValue tensor(const void* key, std::size_t index, const core::TensorShape& shape);

    bool allocated() const { return buffer_ != nullptr; }
    // Places every cache on the back end, zeroed, and restarts the position. Throws
    // "failed to allocate Qwen3 decoder stream state".
    void allocate(ggml_backend_t backend);
    // Zeroes the caches (when allocated) and the position.
    void reset();

    std::int64_t position() const { return position_; }
    void advance(std::int64_t frames) { position_ += frames; }

private:
    std::int64_t position_ = 0;
    core::GraphArena context_;
    core::BackendBufferPtr buffer_;
    std::map<const void*, std::vector<core::TensorValue>> caches_;
};

// The state updates of one stateful graph: every pair (cache, its new value) is copied at the
// end of each computation, in the order recorded.
struct DecoderStreamGraphState {
    Qwen3SpeechDecoderStreamState* state = nullptr;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> updates;

    void record(ggml_tensor* cache, ggml_tensor* next) { updates.emplace_back(cache, next); }
};

}  // namespace engine::codecs
