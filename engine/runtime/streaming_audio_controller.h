#pragma once

// Turns the codec frames a language model emits during streaming synthesis into audio chunks:
// frames collect until a chunk (plus lookahead) is available, the family's decoder sees the
// chunk with left context and lookahead, and each decoded piece goes out as a stream event.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/runtime/audio_buffer.h"
#include "engine/runtime/task_result.h"

namespace engine::runtime {

enum class StreamingAudioChunkPolicy : std::int32_t {
    fixed = 0,  // every chunk has the configured size
    grow = 1,   // chunks start at one frame and double up to the configured size
};

struct StreamingAudioConfig {
    StreamingAudioChunkPolicy chunk_policy = StreamingAudioChunkPolicy::fixed;
    // Frames per chunk (the final size under grow); positive.
    std::int64_t chunk_frames = 0;
    // Values per frame, e.g. codebooks per codec frame; positive.
    std::int64_t frame_values = 0;
    // At most this many emitted frames are kept as the decoder's left context.
    std::int64_t context_frames = 0;
    // At most this many not-yet-emitted frames are shown beyond the chunk.
    std::int64_t lookahead_frames = 0;
};

// What the decoder sees for one chunk: context, then the frames it emits, then lookahead,
// frame-major from data.
template <typename T>
struct StreamingAudioWindow {
    const T* data = nullptr;
    std::int64_t frame_values = 0;
    std::int64_t context_frames = 0;
    std::int64_t emit_frames = 0;
    std::int64_t lookahead_frames = 0;
    // Frames emitted by earlier chunks of this request.
    std::int64_t emitted_frames = 0;
    // This chunk empties the pending frames at the end of the request.
    bool final = false;
};

// One request at a time; not synchronised. The sink is called on the pushing thread before
// push returns. Any failure inside push or finish resets the controller, so a broken stream
// never continues with half its state; audio already published stays with the caller.
template <typename T>
class StreamingAudioController {
public:
    using Window = StreamingAudioWindow<T>;
    using DecodeFn = std::function<AudioBuffer(const Window&)>;
    using SinkFn = std::function<void(const StreamEvent&)>;
    using TailFn = std::function<AudioBuffer()>;

    // Only decode is required. Reference frames give the first chunk its left context (the
    // last context_frames of them) and are never emitted. Throws std::logic_error "streaming
    // audio request is already active", and std::invalid_argument "invalid streaming audio
    // configuration or reference frames" for a missing decoder, a non-positive chunk or frame
    // size, a negative context or lookahead, or a reference that is not whole frames.
    void begin(StreamingAudioConfig config, DecodeFn decode, SinkFn sink = {},
               const std::vector<T>& reference_frames = {}, std::function<void()> on_begin = {},
               TailFn tail = {}) {
        if (active_) {
            throw std::logic_error("streaming audio request is already active");
        }
        // Negative sizes would give negative emit counts and erase counts below.
        if (!decode || config.chunk_frames <= 0 || config.frame_values <= 0 || config.context_frames < 0 ||
            config.lookahead_frames < 0 ||
            static_cast<std::int64_t>(reference_frames.size()) % config.frame_values != 0) {
            throw std::invalid_argument("invalid streaming audio configuration or reference frames");
        }
        reset();
        config_ = config;
        if (on_begin) {
            on_begin();
        }
        decode_ = std::move(decode);
        sink_ = std::move(sink);
        tail_ = std::move(tail);
        chunk_size_ = config_.chunk_policy == StreamingAudioChunkPolicy::grow ? 1 : config_.chunk_frames;
        const std::int64_t reference_count = static_cast<std::int64_t>(reference_frames.size()) / config_.frame_values;
        const std::int64_t keep = std::min(reference_count, config_.context_frames);
        pending_.assign(reference_frames.end() - keep * config_.frame_values, reference_frames.end());
        context_count_ = keep;
        active_ = true;
    }

    // Appends whole frames and decodes every chunk that becomes complete. A partial frame is
    // refused (std::invalid_argument "streaming audio input contains an incomplete frame")
    // before anything is appended.
    void push(const std::vector<T>& frames) {
        require_active();
        const auto values = static_cast<std::int64_t>(frames.size());
        if (values % config_.frame_values != 0) {
            throw std::invalid_argument("streaming audio input contains an incomplete frame");
        }
        try {
            for (std::int64_t start = 0; start < values; start += config_.frame_values) {
                pending_.insert(pending_.end(), frames.begin() + start, frames.begin() + start + config_.frame_values);
                if (new_frames() >= chunk_size_ + config_.lookahead_frames) {
                    flush(false);
                }
            }
        } catch (...) {
            reset();
            throw;
        }
    }

    // Decodes one chunk from the pending frames and publishes it.
    void flush(bool at_end) {
        const std::int64_t available = new_frames();
        const std::int64_t emit = std::min(available, chunk_size_);
        const std::int64_t look = std::min(available - emit, config_.lookahead_frames);
        Window window;
        window.data = pending_.data();
        window.frame_values = config_.frame_values;
        window.context_frames = context_count_;
        window.emit_frames = emit;
        window.lookahead_frames = look;
        window.emitted_frames = emitted_count_;
        window.final = at_end && emit == available;
        AudioBuffer audio = timed(decode_ms_, [&] { return decode_(window); });
        publish(std::move(audio));
        emitted_count_ += emit;
        const std::int64_t context = std::min(context_count_ + emit, config_.context_frames);
        const std::int64_t dropped = context_count_ + emit - context;
        pending_.erase(pending_.begin(), pending_.begin() + dropped * config_.frame_values);
        context_count_ = context;
        if (config_.chunk_policy == StreamingAudioChunkPolicy::grow) {
            chunk_size_ += std::min(config_.chunk_frames - chunk_size_, chunk_size_);
        }
    }

    // Adds decoded audio to the output and hands it to the sink; empty audio publishes nothing.
    void publish(AudioBuffer audio) {
        if (audio.samples.empty()) {
            return;
        }
        append_audio_buffer(output_, audio);
        if (sink_) {
            StreamEvent event;
            event.audio = std::move(audio);
            timed(publish_ms_, [&] { sink_(event); });
        }
    }

    // Decodes what is left (the last chunk marked final), then the decoder's tail, and returns
    // all audio published for the request (rate 0 when nothing was published).
    AudioBuffer finish() {
        require_active();
        try {
            while (new_frames() > 0) {
                flush(true);
            }
            if (tail_) {
                AudioBuffer audio = timed(decode_ms_, [&] { return tail_(); });
                publish(std::move(audio));
            }
        } catch (...) {
            reset();
            throw;
        }
        // The counters and timers stay readable until the next begin.
        AudioBuffer result = std::exchange(output_, AudioBuffer{0, 1, {}});
        end_request();
        return result;
    }

    // Back to inactive from any state.
    void reset() {
        end_request();
        output_ = AudioBuffer{0, 1, {}};
        context_count_ = 0;
        emitted_count_ = 0;
        chunk_size_ = 0;
        decode_ms_ = 0.0;
        publish_ms_ = 0.0;
    }

    bool active() const { return active_; }
    std::int64_t emitted_frames() const { return emitted_count_; }
    // Wall time spent in the decoder (tail included) and in the sink.
    double decode_ms() const { return decode_ms_; }
    double publish_ms() const { return publish_ms_; }

private:
    void end_request() {
        active_ = false;
        pending_.clear();
        decode_ = nullptr;
        sink_ = nullptr;
        tail_ = nullptr;
    }

    void require_active() const {
        if (!active_) {
            throw std::logic_error("streaming audio request is not active");
        }
    }

    std::int64_t new_frames() const {
        return static_cast<std::int64_t>(pending_.size()) / config_.frame_values - context_count_;
    }

    template <typename F>
    static auto timed(double& total_ms, F&& step) {
        struct Accumulate {
            double& total;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Accumulate() {
                total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            }
        } accumulate{total_ms};
        return step();
    }

    StreamingAudioConfig config_;
    DecodeFn decode_;
    SinkFn sink_;
    TailFn tail_;
    // Context frames, then frames not yet emitted.
    std::vector<T> pending_;
    AudioBuffer output_{0, 1, {}};
    std::int64_t context_count_ = 0;
    std::int64_t emitted_count_ = 0;
    std::int64_t chunk_size_ = 0;
    double decode_ms_ = 0.0;
    double publish_ms_ = 0.0;
    bool active_ = false;
};

}  // namespace engine::runtime
