/*
 * Turns frames of codec codes into mono audio by keeping decoder graphs and running them again
 * while their shape still fits. Whole decoding cuts the input into chunks, each led by some
 * earlier frames whose samples are dropped. Streaming either carries history in a stream state or,
 * without one, decodes the left context again with every chunk. The streaming graphs share one
 * activation buffer, so a graph must be placed there again once another has used it. The decoding
 * methods are const but change these shared graphs and allocators without a lock, so calls on one
 * object must not overlap.
 */
#include "engine/codecs/qwen3_decoder_runtime.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/debug/trace_log.h"

namespace engine::codecs {

namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Samples per frame the configuration really produces; products are bounded so that a hostile
// configuration cannot overflow into 1920.
std::int64_t upsampling_factor(const Qwen3AudioTokenizerDecoderConfig& config) {
    // The running product is tested before each multiplication. Ratios 2, 2 and rates 8, 5, 4, 3
    // run through 2, 4, 32, 160, 640 and 1920, which the constructor accepts. A value below 1 is
    // returned as it is and can never equal 1920, so it is refused there too.
    std::int64_t factor = 1;
    for (const auto* list : {&config.upsampling_ratios, &config.upsample_rates}) {
        for (std::int64_t value : *list) {
            if (value < 1 || factor > Qwen3SpeechTokenizerDecoderRuntime::kSamplesPerFrame * 2) {
                return value < 1 ? value : factor;
            }
            factor *= value;
        }
    }
    return factor;
}

// What the graph needs beyond what the weight shapes already check: two non-empty quantizer
// groups, whole key/value head groups and a positive window. Anything else would reach a tensor
// library assertion instead of an error.
void check_supported_config(const Qwen3AudioTokenizerDecoderConfig& config) {
    const auto refuse = [](const std::string& reason) {
        throw std::runtime_error("Qwen3 speech decoder configuration is not supported: " + reason);
    };
    if (config.num_semantic_quantizers < 1 || config.num_semantic_quantizers >= config.num_quantizers) {
        refuse("num_semantic_quantizers must be between 1 and num_quantizers - 1");
    }
    // The tests for values below 1 come first, so the remainder is never taken by zero. With 16
    // attention heads, 8 key/value heads pass and 6 are refused.
    if (config.num_attention_heads < 1 || config.num_key_value_heads < 1 || config.head_dim < 1 ||
        config.num_attention_heads % config.num_key_value_heads != 0) {
        refuse("attention heads must be positive and a multiple of the key/value heads");
    }
    if (config.sliding_window < 1) {
        refuse("sliding_window must be positive");
    }
    // Zero hidden layers are accepted; only a negative count is refused.
    if (config.codebook_size < 1 || config.codebook_dim < 2 || config.num_hidden_layers < 0) {
        refuse("codebook sizes must be positive");
    }
}

// Adds up the timings of one decode call, which may run several graphs. A graph reports only its
// last run, so add_run must follow each run before the next one replaces the figures.
struct RunTimes {
    std::int64_t rebuilds = 0;
    double build_ms = 0.0;
    double upload_ms = 0.0;
    double compute_ms = 0.0;
    double read_ms = 0.0;

    void add_run(const Qwen3SpeechTokenizerDecoderGraph& graph) {
        upload_ms += graph.last_upload_ms();
        compute_ms += graph.last_compute_ms();
        read_ms += graph.last_read_ms();
    }

    // The total is measured from `start`, so it also covers checks and copying that no other entry
    // counts.
    void log(Clock::time_point start) const {
        debug::timing_log_scalar("qwen3_tts.speech_decoder.graph.rebuilds", static_cast<long long>(rebuilds));
        debug::timing_log_scalar("qwen3_tts.speech_decoder.graph.build_ms", build_ms);
        debug::timing_log_scalar("qwen3_tts.speech_decoder.input_upload_ms", upload_ms);
        debug::timing_log_scalar("qwen3_tts.speech_decoder.graph.compute_ms", compute_ms);
        debug::timing_log_scalar("qwen3_tts.speech_decoder.output_read_ms", read_ms);
        debug::timing_log_scalar("qwen3_tts.speech_decoder.total_ms", elapsed_ms(start));
    }
};

runtime::AudioBuffer audio(std::vector<float> samples) {
    return {Qwen3SpeechTokenizerDecoderRuntime::kSampleRate, 1, std::move(samples)};
}

}  // namespace

// Checks the configuration before loading any weights, so an unsupported one fails early. The
// execution context is kept as a plain pointer and must outlive this object. Whether a stream
// state is created here decides which path decode_stream_chunk takes for the object's whole life.
Qwen3SpeechTokenizerDecoderRuntime::Qwen3SpeechTokenizerDecoderRuntime(
    std::shared_ptr<const assets::TensorSource> source, const Qwen3AudioTokenizerDecoderConfig& config,
    core::ExecutionContext& context, unsigned long graph_arena_bytes, unsigned long constant_context_bytes,
    assets::TensorStorageType projection_storage, assets::TensorStorageType conv_storage, bool use_flash_attention,
    bool stateful_stream)
    : context_(&context), graph_arena_bytes_(graph_arena_bytes), flash_attention_(use_flash_attention) {
    if (stateful_stream) {
        stream_state_ = std::make_unique<Qwen3SpeechDecoderStreamState>(graph_arena_bytes);
    }
    if (!source) {
        throw std::runtime_error("Qwen3 speech tokenizer decoder requires a tensor source");
    }
    // Sample bookkeeping assumes 1920 samples per frame; any other factor would be cut or
    // zero-filled silently.
    const std::int64_t factor = upsampling_factor(config);
    if (factor != kSamplesPerFrame) {
        throw std::runtime_error("Qwen3 speech decoder requires 1920 samples per frame, configuration gives: " +
                                 std::to_string(factor));
    }
    check_supported_config(config);
    weights_ = qwen3::load_weights(*source, config, context.backend(), context.backend_type(), projection_storage,
                                   conv_storage);
    constants_ = std::make_unique<core::ConstantTensorCache>(context.backend(), std::max(1, context.config().threads),
                                                             "qwen3_tts.speech_tokenizer_decoder.constants",
                                                             constant_context_bytes);
}

// Graphs go first because the stateful ones hold a plain pointer to the stream state and all were
// built with the constant cache. The allocators are members destroyed after this body, so their
// buffers outlive the graphs placed in them.
Qwen3SpeechTokenizerDecoderRuntime::~Qwen3SpeechTokenizerDecoderRuntime() {
    stateful_graphs_.clear();
    whole_graph_.reset();
    windowed_context_graph_.reset();
    windowed_first_graph_.reset();
    stream_state_.reset();
    constants_.reset();
}

// The frame count must match exactly, since a graph is compiled for one length. A changed back end
// or thread count in the context also makes the graph unfit.
bool Qwen3SpeechTokenizerDecoderRuntime::reusable(const GraphPtr& graph, std::int64_t frames) const {
    return graph && graph->weights() == weights_.get() && graph->frames() == frames &&
           graph->backend() == context_->backend() && graph->threads() == std::max(1, context_->config().threads);
}

Qwen3SpeechTokenizerDecoderRuntime::GraphPtr Qwen3SpeechTokenizerDecoderRuntime::build_graph(
    std::int64_t frames, Qwen3SpeechDecoderStreamState* state, ggml_gallocr_t shared_allocator) const {
    // Counted before construction, so a build that throws is included.
    ++graphs_built_;
    return std::make_unique<Qwen3SpeechTokenizerDecoderGraph>(weights_, frames, *context_, *constants_,
                                                              graph_arena_bytes_, flash_attention_, state,
                                                              shared_allocator);
}

// Creates the streaming buffer's allocator on first use and records its back end, which
// decode_stream_chunk compares before it reaches this point. A new allocator holds no graph yet,
// hence the cleared stream_placed_.
ggml_gallocr_t Qwen3SpeechTokenizerDecoderRuntime::stream_allocator() const {
    if (!stream_allocator_) {
        stream_placed_ = nullptr;
        stream_allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(context_->backend())));
        stream_allocator_backend_ = context_->backend();
    }
    return stream_allocator_.get();
}

Qwen3SpeechTokenizerDecoderRuntime::GraphPtr Qwen3SpeechTokenizerDecoderRuntime::build_stream_graph(
    std::int64_t frames, Qwen3SpeechDecoderStreamState* state) const {
    // Building places the new graph over whatever the shared buffer held. Clearing the marker
    // first means that, if construction throws, no older graph is taken for placed and run on
    // overwritten memory.
    stream_placed_ = nullptr;
    GraphPtr graph = build_graph(frames, state, stream_allocator());
    stream_placed_ = graph.get();
    return graph;
}

void Qwen3SpeechTokenizerDecoderRuntime::place_stream_graph(Qwen3SpeechTokenizerDecoderGraph& graph) const {
    // Running the same graph repeatedly places it once; alternating between two graphs places one
    // at every switch. The marker is cleared before placing for the same reason as in
    // build_stream_graph.
    if (stream_placed_ != &graph) {
        stream_placed_ = nullptr;
        graph.place(stream_allocator());
        stream_placed_ = &graph;
    }
}

// Codes outside a codebook would make the lookup read past its table; refused before any graph work.
void Qwen3SpeechTokenizerDecoderRuntime::check_codes(const Qwen3SpeechCodes& codes, const char* message) const {
    // Valid codes run from 0 to size - 1, so a codebook of 1024 entries takes 1023 and refuses
    // 1024. The error names the first offending code.
    const std::int64_t size = weights_->config.codebook_size;
    const auto outside = std::find_if(codes.values.begin(), codes.values.end(),
                                      [size](std::int32_t code) { return code < 0 || code >= size; });
    if (outside != codes.values.end()) {
        throw std::runtime_error(std::string(message) + ": " + std::to_string(*outside));
    }
}

runtime::AudioBuffer Qwen3SpeechTokenizerDecoderRuntime::decode(const Qwen3SpeechCodes& codes) const {
    const Clock::time_point start = Clock::now();
    const std::int64_t codebooks = weights_->config.num_quantizers;
    if (codes.frames < 1 || codes.codebooks != codebooks) {
        throw std::runtime_error("Qwen3 speech decoder received invalid codec shape");
    }
    if (codes.values.size() != static_cast<std::size_t>(codes.frames * codes.codebooks)) {
        throw std::runtime_error("Qwen3 speech decoder codec payload size mismatch");
    }
    check_codes(codes, "Qwen3 speech decoder code outside the codebook");

    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(codes.frames * kSamplesPerFrame));
    RunTimes times;
    // Each chunk is preceded by up to kMaxLeftContextFrames frames already decoded. Were the chunk
    // 300 frames and that limit 25, 700 frames would run as 300, 325 and 125 frames and yield 300,
    // 300 and 100. Once the context has reached its limit, full chunks have equal length and share
    // one graph.
    for (std::int64_t e = 0; e < codes.frames; e += kWholeDecodeChunkFrames) {
        const std::int64_t end = std::min(codes.frames, e + kWholeDecodeChunkFrames);
        const std::int64_t context = std::min(e, kMaxLeftContextFrames);
        const std::int64_t n = context + (end - e);
        // Codes are frame-major, so a frame offset becomes an index by multiplying by the codebook
        // count.
        const auto first = codes.values.begin() + (e - context) * codebooks;
        const std::vector<std::int32_t> chunk(first, first + n * codebooks);
        if (!reusable(whole_graph_, n)) {
            const Clock::time_point build_start = Clock::now();
            // The old graph is released before its allocator is replaced or used for the next
            // graph. The allocator itself survives a change of length, so its memory is kept, and
            // is renewed only when the back end changes.
            whole_graph_.reset();
            if (!whole_allocator_ || whole_allocator_backend_ != context_->backend()) {
                whole_allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(context_->backend())));
                whole_allocator_backend_ = context_->backend();
            }
            whole_graph_ = build_graph(n, nullptr, whole_allocator_.get());
            ++times.rebuilds;
            times.build_ms += elapsed_ms(build_start);
        }
        const std::int64_t available = whole_graph_->output_samples();
        if (available < context * kSamplesPerFrame) {
            throw std::runtime_error("Qwen3 speech decoder chunk context exceeds decoded waveform");
        }
        if (available < n * kSamplesPerFrame) {
            throw std::runtime_error("Qwen3 speech decoder valid sample range exceeds decoded waveform");
        }
        // the context frames' samples are dropped: the graph computes only what the rest need
        const std::vector<float> samples = whole_graph_->run_frames(chunk.data(), chunk.size(), context);
        output.insert(output.end(), samples.begin(), samples.end());
        times.add_run(*whole_graph_);
    }
    times.log(start);
    return audio(std::move(output));
}

runtime::AudioBuffer Qwen3SpeechTokenizerDecoderRuntime::decode_stream_chunk(const Qwen3SpeechCodes& codes,
                                                                             std::int64_t left_context,
                                                                             std::int64_t chunk_frames) const {
    const std::int64_t codebooks = weights_->config.num_quantizers;
    // The cast turns a negative left context into a huge number, so one comparison refuses both
    // negative and too large values. The remaining tests require at least one new frame and at
    // most chunk_frames, which bounds codes.frames before it is multiplied by the codebook count.
    if (static_cast<std::uint64_t>(left_context) > static_cast<std::uint64_t>(kMaxLeftContextFrames) ||
        chunk_frames < 1 || chunk_frames > kMaxStreamChunkFrames || codes.frames <= left_context ||
        codes.frames - left_context > chunk_frames || codes.codebooks != codebooks ||
        codes.values.size() != static_cast<std::size_t>(codes.frames * codebooks)) {
        throw std::runtime_error("Qwen3 streaming speech decoder received invalid codec shape");
    }
    check_codes(codes, "Qwen3 streaming speech decoder code outside the codebook");
    const Clock::time_point start = Clock::now();
    RunTimes times;
    if (stream_allocator_ && stream_allocator_backend_ != context_->backend()) {
        // The shared buffer belongs to the old back end: every graph placed in it goes with it.
        stateful_graphs_.clear();
        windowed_first_graph_.reset();
        windowed_context_graph_.reset();
        // Released only after the graphs that live in its buffer; the next build creates a new one
        // through stream_allocator.
        stream_allocator_.reset();
        stream_placed_ = nullptr;
    }

    if (stream_state_) {
        // Graphs are kept by frame count, and no piece exceeds chunk_frames, so the map holds at
        // most that many. A new chunk size starts the collection afresh.
        if (chunk_frames != stream_chunk_frames_) {
            stateful_graphs_.clear();
            stream_chunk_frames_ = chunk_frames;
        }
        const auto run_piece = [&](std::int64_t first, std::int64_t frames) {
            // The lookup inserts an empty entry for a new length. If the build throws, that entry
            // is erased, and the reference must not be used afterwards.
            GraphPtr& graph = stateful_graphs_[frames];
            if (!graph) {
                const Clock::time_point build_start = Clock::now();
                try {
                    graph = build_stream_graph(frames, stream_state_.get());
                } catch (...) {
                    stateful_graphs_.erase(frames);
                    throw;
                }
                ++times.rebuilds;
                times.build_ms += elapsed_ms(build_start);
            }
            // Does nothing right after a build, but is needed when a piece of another length ran
            // in the shared buffer since.
            place_stream_graph(*graph);
            std::vector<float> samples =
                graph->run(codes.values.data() + first * codebooks, static_cast<std::size_t>(frames * codebooks));
            times.add_run(*graph);
            return samples;
        };
        // A state still at position 0 has not seen the context frames, so they are run first to
        // fill its history and their samples are discarded. A context of 10 with chunks of 4 runs
        // as 4, 4 and 2. At a later position the context is skipped, because the state already
        // carries the history.
        if (stream_state_->position() == 0 && left_context > 0) {
            for (std::int64_t first = 0; first < left_context;) {
                const std::int64_t piece = std::min(left_context - first, chunk_frames);
                run_piece(first, piece);
                first += piece;
            }
        }
        std::vector<float> samples = run_piece(left_context, codes.frames - left_context);
        times.log(start);
        return audio(std::move(samples));
    }

    // The first chunk gets a graph of its exact length. Later chunks share one graph sized for the
    // largest context, so a context growing from call to call needs no rebuild; frames beyond the
    // given codes are padding.
    GraphPtr& slot = left_context == 0 ? windowed_first_graph_ : windowed_context_graph_;
    const std::int64_t capacity = left_context == 0 ? codes.frames : chunk_frames + kMaxLeftContextFrames;
    if (!reusable(slot, capacity)) {
        // stream_placed_ may still name the graph freed here; build_stream_graph clears it before
        // any comparison.
        slot.reset();
        slot = build_stream_graph(capacity, nullptr);
        times.rebuilds = 1;
    }
    place_stream_graph(*slot);
    // Measured from the start of the call, so it includes placing the graph and is not zero when
    // the graph was reused.
    times.build_ms = elapsed_ms(start);
    // only the new frames' samples: the graph computes no more than they need of the waveform
    // side (neither the context's samples nor the padding's)
    std::vector<float> samples = slot->run_frames(codes.values.data(), codes.values.size(), left_context);
    times.add_run(*slot);
    // Fixes the result at kSamplesPerFrame samples for each new frame: 4 new frames give 7680.
    samples.resize(static_cast<std::size_t>((codes.frames - left_context) * kSamplesPerFrame), 0.0f);
    times.log(start);
    return audio(std::move(samples));
}

// Resets only the history; the compiled graphs stay for the next stream. Without a stream state
// there is nothing to reset, since each windowed call brings its own context.
void Qwen3SpeechTokenizerDecoderRuntime::reset_stream() const {
    if (stream_state_) {
        stream_state_->reset();
    }
}

}  // namespace engine::codecs
