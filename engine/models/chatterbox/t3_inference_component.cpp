/*
 * Turns a request's text, voice and start tokens into speech tokens, one sampled token at a time.
 * A generation first gets the cached keys and values of its voice prefix, building them on a miss,
 * then runs text and start tokens through a prefill runner in one pass, and finally loops on a
 * decode runner that takes each sampled token and returns the next logits. Backend owner, both
 * runners and the prefix cache sit in one State, whose get methods expect the caller to hold its
 * mutex. A runner is given a cache state by import before it is stepped, and positions must
 * continue where that cache ends.
 */
#include "engine/models/chatterbox/t3_inference_component.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine/assets/tensor_conversion.h"
#include "engine/core/cancellation.h"
#include "engine/debug/trace_log.h"
#include "engine/models/chatterbox/conditionals.h"
#include "engine/models/chatterbox/t3_host_compute.h"
#include "engine/models/chatterbox/t3_token_sampling.h"
#include "engine/options/invalid_request_error.h"
#include "engine/sampling/torch_mt19937.h"

namespace engine::models::chatterbox {

namespace {

using Clock = std::chrono::steady_clock;
// Both the most new tokens the first decode cache has room for and the amount it grows by when
// full, so a large token budget does not reserve its whole cache up front.
constexpr std::int64_t kDecodeHeadroom = 256;

double elapsed_ms(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1e6;
}

// Reused graphs log the number 0, new ones their build time as text with six decimals.
void log_rebuild(const char* key, const Clock::time_point* start) {
    if (start == nullptr) {
        engine::debug::timing_log_scalar(key, 0.0);
        return;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", elapsed_ms(*start));
    engine::debug::timing_log_scalar(key, std::string_view(text));
}

// The layer entries exist but are default-constructed, so the state describes the runner's shape
// while holding no positions. A runner that imports it starts at position 0.
T3BackendCacheState empty_cache_state(const T3InferenceWeights& weights, std::int64_t batch) {
    T3BackendCacheState state;
    state.batch = static_cast<std::uint64_t>(batch);
    state.hidden_size = static_cast<std::uint64_t>(weights.hidden_size);
    state.heads = static_cast<std::uint64_t>(weights.num_heads);
    state.head_dim = static_cast<std::uint64_t>(weights.head_dim());
    state.layers.resize(weights.layers.size());
    return state;
}

// The conditioning prefix of one row through the transformer: its keys and values for `length`
// positions. The positions go in blocks as wide as the dot kernels take (one read of the weights
// per block instead of per position), each block giving the bits single steps give.
T3BackendCacheState run_conditioning_prefix(std::shared_ptr<T3DecodeBackendOwner> owner,
                                            const std::shared_ptr<const T3InferenceWeights>& weights,
                                            const std::vector<float>& conditioning, std::int64_t length) {
    // Ceiling divisions: first the fewest blocks no wider than widest, then the even width for
    // that many. With widest 7 and length 15 this gives 3 blocks of 5 rather than 7, 7 and 1. The
    // runner's capacity, blocks * block, is therefore never below length. length must be at least
    // 1, because blocks is a divisor.
    const std::int64_t widest = kT3DotKernelColumns - 1;
    const std::int64_t blocks = (length + widest - 1) / widest;
    const std::int64_t block = (length + blocks - 1) / blocks;
    T3DecodeBackendRunner runner(std::move(owner), weights, 1, blocks * block, block);
    runner.import_state(empty_cache_state(*weights, 1));
    runner.set_capture(true);
    const auto D = static_cast<std::ptrdiff_t>(weights->hidden_size);
    for (std::int64_t first = 0; first < length; first += block) {
        // The last block may be shorter: length 16 with block 6 runs 6, 6 and 4 positions.
        const std::int64_t n = std::min(block, length - first);
        runner.step(std::vector<float>(conditioning.begin() + first * D, conditioning.begin() + (first + n) * D), first);
    }
    return runner.state();
}

// A one-row cache state with every position repeated for `batch` rows (step-major layout).
T3BackendCacheState repeat_cache_rows(T3BackendCacheState state, std::int64_t batch) {
    // W floats are one position of one row, so the copies of a position end up side by side: steps
    // s0 s1 with batch 2 become s0 s0 s1 s1. The input must hold exactly one row, otherwise its
    // rows would be taken for steps. Empty layers stay empty.
    const auto W = static_cast<std::size_t>(state.hidden_size);
    const auto B = static_cast<std::size_t>(batch);
    for (auto& layer : state.layers) {
        for (std::vector<float>* host : {&layer.keys, &layer.values}) {
            std::vector<float> repeated(host->size() * B);
            for (std::size_t s = 0; s * W < host->size(); ++s)
                for (std::size_t b = 0; b < B; ++b)
                    std::copy_n(host->data() + s * W, W, repeated.data() + (s * B + b) * W);
            *host = std::move(repeated);
        }
    }
    state.batch = static_cast<std::uint64_t>(batch);
    return state;
}

}  // namespace

// Returns the current owner while the backend config matches, else replaces it. The new owner is
// made before anything is dropped, so if that throws, the old owner, runners and prefix remain
// usable. After the swap both runners go, since they were built on the old owner, and so does the
// prefix, which was computed there.
std::shared_ptr<T3DecodeBackendOwner> T3InferenceComponent::State::get_owner(
    const engine::core::BackendConfig& config, const std::shared_ptr<const T3InferenceWeights>& weights) {
    if (owner && same_t3_backend(owner->config, config)) return owner;
    auto created = make_t3_decode_backend_owner(config, *weights);
    owner = std::move(created);
    decode_runner.reset();
    prefill_runner.reset();
    if (prefix_valid) {
        prefix_cache = PrefixCache{};
        prefix_valid = false;
    }
    return owner;
}

std::shared_ptr<T3DecodeBackendRunner> T3InferenceComponent::State::get_runner(
    std::int64_t batch, std::int64_t cache_steps, const engine::core::BackendConfig& config,
    const std::shared_ptr<const T3InferenceWeights>& weights) {
    // Capacity must match exactly; a larger runner is not reused. After a request has grown its
    // cache, the next one asking for the initial capacity builds a new graph. A reused runner may
    // still hold the previous request's positions, which is why generation imports a state before
    // stepping.
    if (decode_runner && decode_runner->batch() == batch && decode_runner->capacity() == cache_steps &&
        same_t3_backend(decode_runner->config(), config)) {
        log_rebuild("chatterbox.t3.decode.graph.rebuild_ms", nullptr);
        return decode_runner;
    }
    auto current_owner = get_owner(config, weights);
    // Drops the State's reference first, so that it does not keep the old runner alive while the
    // new one is built. The clock starts after the owner is ready, so the logged time covers the
    // runner alone.
    decode_runner.reset();
    const auto start = Clock::now();
    decode_runner = std::make_shared<T3DecodeBackendRunner>(std::move(current_owner), weights, batch, cache_steps);
    log_rebuild("chatterbox.t3.decode.graph.rebuild_ms", &start);
    return decode_runner;
}

std::shared_ptr<T3PrefillBackendRunner> T3InferenceComponent::State::get_prefill_runner(
    std::int64_t batch, std::int64_t prefix, std::int64_t sequence, const engine::core::BackendConfig& config,
    const std::shared_ptr<const T3InferenceWeights>& weights) {
    // The sequence length is part of the match, so a text with a different token count needs a new
    // prefill graph, even for the same voice.
    if (prefill_runner && prefill_runner->batch() == batch && prefill_runner->prefix() == prefix &&
        prefill_runner->sequence() == sequence && same_t3_backend(prefill_runner->config(), config)) {
        log_rebuild("chatterbox.t3.prefill.graph.rebuild_ms", nullptr);
        return prefill_runner;
    }
    auto current_owner = get_owner(config, weights);
    prefill_runner.reset();
    const auto start = Clock::now();
    prefill_runner = std::make_shared<T3PrefillBackendRunner>(std::move(current_owner), weights, batch, prefix, sequence);
    log_rebuild("chatterbox.t3.prefill.graph.rebuild_ms", &start);
    return prefill_runner;
}

// Only the address of the context is kept, so it must outlive the component. The State is held
// through a pointer, which lets const methods change the cached runners and prefix.
T3InferenceComponent::T3InferenceComponent(std::shared_ptr<const T3InferenceWeights> weights,
                                           const engine::core::ExecutionContext& context)
    : weights_(std::move(weights)), execution_context_(&context), state_(std::make_shared<State>()) {
    if (!weights_) throw std::runtime_error("T3InferenceComponent requires weights");
}

T3ConditioningEmbeddings T3InferenceComponent::prepare_conditioning_inputs(const ConditioningInput& input) const {
    return prepare_t3_conditioning_inputs(*weights_, input);
}

// Keeps the owner and the voice prefix, so the next request rebuilds graphs only. A generation
// already running has its own shared pointer to its runner and can finish with it.
void T3InferenceComponent::release_runtime_graphs() const {
    std::lock_guard lock(state_->mutex);
    state_->decode_runner.reset();
    state_->prefill_runner.reset();
}

// Goes further than releasing graphs: the owner and the voice prefix are dropped too, so the next
// request starts by making both again.
void T3InferenceComponent::release_runtime_cache() const {
    std::lock_guard lock(state_->mutex);
    state_->owner.reset();
    state_->decode_runner.reset();
    state_->prefill_runner.reset();
    if (state_->prefix_valid) {
        state_->prefix_cache = State::PrefixCache{};
        state_->prefix_valid = false;
    }
}

void require_t3_text_fits(const T3InferenceWeights& weights, std::size_t text_tokens) {
    // A negative limit is raised to 0 before the cast; as an unsigned value it would become huge
    // and let every text pass. A text of exactly the limit is accepted.
    if (text_tokens > static_cast<std::uint64_t>(std::max<std::int64_t>(weights.max_text_positions, 0))) {
        throw engine::runtime::InvalidRequestError("Chatterbox text is too long: " + std::to_string(text_tokens) +
                                                   " text tokens, the model reads at most " +
                                                   std::to_string(weights.max_text_positions));
    }
}

T3GenerateResult T3InferenceComponent::generate_speech_tokens(const T3GenerateRequest& request) const {
    const T3InferenceWeights& w = *weights_;
    const T3SamplingSettings settings{request.repetition_penalty, request.do_sample, request.temperature,
                                      request.min_p,              request.top_p,     request.guidance_scale};
    validate_t3_sampling_settings(settings);
    // Step t adds speech position row t + 1; a budget reaching past the table is refused up front.
    if (request.max_new_tokens >= w.max_speech_positions)
        throw engine::runtime::InvalidRequestError("T3 max_new_tokens exceeds the speech position table");
    require_t3_text_fits(w, request.text_tokens.size());

    T3GenerateResult result;
    result.speech_tokens.reserve(static_cast<std::size_t>(request.max_new_tokens));

    const engine::core::BackendConfig config = execution_context_->config();
    // Set before the prefix is built, because the conditioning is computed on the host. Configs
    // with zero or negative threads count as 1.
    set_t3_host_thread_count(std::max(config.threads, 1));
    // One stream serves all draws of this request and is made anew per call, so draws do not carry
    // over from one request to the next.
    engine::sampling::TorchMt19937 stream(static_cast<std::uint32_t>(components::choose_seed(request.seed)));

    // Guidance needs two rows per step. Voice, start tokens and sampled tokens are the same in
    // both, so the rows can differ only through the text block, whose last argument is set when
    // there are two.
    const std::int64_t batch = request.guidance_scale > 0.0f ? 2 : 1;
    std::vector<std::int32_t> tokens = request.start_speech_tokens;
    if (tokens.empty()) tokens.push_back(kT3StartSpeechToken);
    const auto n_start = static_cast<std::int64_t>(tokens.size());
    const auto prompt = repeat_tokens(request.prompt_speech_tokens, batch);
    const auto speaker = repeat_values(request.speaker_embedding, batch);
    const auto emotion = repeat_values(request.emotion_adv, batch);
    const auto text = repeat_tokens(request.text_tokens, batch);
    const auto start_tokens = repeat_tokens(tokens, batch);

    State& state = *state_;
    std::int64_t conditioning_length = 0;
    T3BackendCacheState prefix_state;
    {
        // Held through the whole build, since get_owner needs it. A second request with the same
        // voice waits here and then finds the entry ready.
        std::lock_guard lock(state.mutex);
        const auto& cached = state.prefix_cache;
        // The inputs are compared by exact value, so the slightest change in a float rebuilds the
        // prefix. The batch counts as well, because the entry stores its rows already repeated.
        const bool hit = state.prefix_valid && cached.batch == batch && cached.speaker_embedding == speaker &&
                         cached.emotion_adv == emotion && cached.prompt_speech_tokens == prompt;
        if (!hit) {
            const auto start = Clock::now();
            // Every batch row carries the request's own voice, and rows are computed apart (on
            // the host and in the graph), so one row is made and repeated: the same bits as
            // running each row.
            ConditioningInput input;
            input.speaker_embedding = request.speaker_embedding;
            input.prompt_speech_tokens = request.prompt_speech_tokens;
            input.emotion_adv = request.emotion_adv;
            input.batch = 1;
            input.prompt_length = static_cast<std::int64_t>(request.prompt_speech_tokens.size());
            const auto conditioning = prepare_conditioning_inputs(input);
            engine::debug::timing_log_scalar("chatterbox.t3.prefix.host_conditioning_ms", elapsed_ms(start));
            const std::int64_t length = conditioning.conditioning_length;
            const T3BackendCacheState one_row =
                run_conditioning_prefix(state.get_owner(config, weights_), weights_, conditioning.conditioning, length);
            // Filled in a local and stored last: get_owner above may clear the stored entry, and
            // an exception on the way must not leave a half-filled one marked valid.
            State::PrefixCache fresh;
            fresh.batch = batch;
            fresh.speaker_embedding = speaker;
            fresh.prompt_speech_tokens = prompt;
            fresh.emotion_adv = emotion;
            fresh.conditioning = repeat_values(conditioning.conditioning, batch);
            fresh.conditioning_length = length;
            fresh.cache = repeat_cache_rows(one_row, batch);
            state.prefix_cache = std::move(fresh);
            state.prefix_valid = true;
            result.prefix_cache_build_ms = elapsed_ms(start);
        }
        // Copied out under the lock, as another request may replace the entry once it is released.
        conditioning_length = state.prefix_cache.conditioning_length;
        prefix_state = state.prefix_cache.cache;
    }

    const std::int64_t D = w.hidden_size;
    const std::int64_t V = w.speech_vocab_size;
    const auto T = static_cast<std::int64_t>(request.text_tokens.size());
    const auto text_block = positioned_text_embeddings(w, text, batch, batch > 1);
    const auto start_block = positioned_speech_embeddings(w, start_tokens, batch);
    // The start token at speech position 0 closes the prefill, after the start block, which
    // already holds the start tokens. This is the extra 1 in L, and sampled tokens continue from
    // position 1.
    const auto start_row = positioned_speech_row(w, kT3StartSpeechToken, 0);

    const std::int64_t L = T + n_start + 1;
    std::vector<float> prefill_input;
    prefill_input.reserve(static_cast<std::size_t>(batch * L * D));
    // Row-major, unlike the step-major cache: with batch 2, T = 3 and n_start = 1, L is 5 and each
    // row lays down 3 text positions, 1 start position and the closing one, 10 in total.
    for (std::int64_t b = 0; b < batch; ++b) {
        prefill_input.insert(prefill_input.end(), text_block.begin() + b * T * D, text_block.begin() + (b + 1) * T * D);
        prefill_input.insert(prefill_input.end(), start_block.begin() + b * n_start * D,
                             start_block.begin() + (b + 1) * n_start * D);
        prefill_input.insert(prefill_input.end(), start_row.begin(), start_row.end());
    }

    auto clock = Clock::now();
    std::shared_ptr<T3PrefillBackendRunner> prefill;
    {
        // The lock covers only the lookup or build; the run itself goes on through the local
        // pointer.
        std::lock_guard lock(state.mutex);
        prefill = state.get_prefill_runner(batch, conditioning_length, L, config, weights_);
    }
    T3PrefillBackendOutput prefilled = prefill->run(prefill_input, prefix_state);
    prefill.reset();
    result.prefill_runner_ms = elapsed_ms(clock);

    const std::int64_t prefill_length = conditioning_length + L;
    // Room for every token of the budget. With a conditioning length of 34, T = 20 and n_start =
    // 1, the prefill is 56 long; a budget of 1000 makes this 1056, while the first cache holds 56
    // + 256 = 312.
    const std::int64_t full_capacity = prefill_length + request.max_new_tokens;
    std::shared_ptr<T3DecodeBackendRunner> runner;
    {
        std::lock_guard lock(state.mutex);
        runner = state.get_runner(batch, prefill_length + std::min(request.max_new_tokens, kDecodeHeadroom), config,
                                  weights_);
    }
    clock = Clock::now();
    runner->import_state(prefilled.cache);
    result.decoder_cache_clone_ms = elapsed_ms(clock);

    // The prefill already yields the logits for the first token, so each turn samples first and
    // runs the decoder afterwards.
    std::vector<float> logits = std::move(prefilled.logits);
    T3TokenSampler sampler;
    std::vector<float> next(static_cast<std::size_t>(batch * D));
    for (std::int64_t t = 0; t < request.max_new_tokens; ++t) {
        engine::core::throw_if_cancelled();
        clock = Clock::now();
        const std::int32_t token = sampler.sample(logits, batch, V, tokens, settings, stream);
        result.sampling_ms += elapsed_ms(clock);
        // Appended before the stop check, so a stop token that ends the loop is part of the
        // returned tokens and of token_count. The list also feeds the sampler, start tokens
        // included.
        tokens.push_back(token);
        if (request.stop_on_eos && token == kT3StopSpeechToken) {
            result.stopped = true;
            break;
        }

        clock = Clock::now();
        const auto embedding = positioned_speech_row(w, token, static_cast<std::int32_t>(t + 1));
        for (std::int64_t b = 0; b < batch; ++b) std::copy(embedding.begin(), embedding.end(), next.begin() + b * D);
        result.next_embed_ms += elapsed_ms(clock);

        clock = Clock::now();
        // A full cache must grow before the step that adds a position. In the example above,
        // capacities run 312, 568, 824 and then 1056, capped from 1080. The last step writes
        // position full_capacity - 1, so growing always gains room.
        if (runner->steps() >= runner->capacity()) {
            const T3BackendCacheState grown = runner->export_state();
            const std::int64_t capacity = std::min(runner->capacity() + kDecodeHeadroom, full_capacity);
            // The old cache goes before the larger one is built: a long request then holds its cache
            // twice while growing (the host copy and the new runner), never three times.
            runner.reset();
            {
                // The State holds the other reference to the old runner; get_runner drops it
                // before building, which completes the release begun by the reset above.
                std::lock_guard lock(state.mutex);
                runner = state.get_runner(batch, capacity, config, weights_);
            }
            runner->import_state(grown);
        }
        logits = runner->step(next, prefill_length + t);
        result.decode_runner_ms += elapsed_ms(clock);
    }

    // Cuts off the start tokens, given or default. With a budget of 0 nothing was sampled and the
    // result stays empty.
    if (static_cast<std::int64_t>(tokens.size()) > n_start)
        result.speech_tokens.assign(tokens.begin() + n_start, tokens.end());
    result.token_count = static_cast<std::int64_t>(result.speech_tokens.size());
    return result;
}

}  // namespace engine::models::chatterbox
