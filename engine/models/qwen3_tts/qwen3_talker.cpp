/*
 * Turns a talker prompt into frames of audio codes, one frame per loop pass. The prompt becomes
 * embedding rows, a prefill graph yields the first logits and hidden state, and from then on the
 * first code of a frame is drawn from the talker logits, the code predictor adds the other groups,
 * and the summed embeddings of the whole frame feed the cached step graph, which yields the next
 * logits and hidden state. Graphs, prompt rows and prefill output stay in the runtime between
 * calls, so a repeated prompt skips its prefill. The helpers hand data on through shared member
 * buffers without locking, so their order is fixed and a runtime serves one call at a time.
 */
#include "engine/models/qwen3_tts/qwen3_talker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/cancellation.h"
#include "engine/debug/trace_log.h"
#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"
#include "engine/options/invalid_request_error.h"
#include "engine/sampling/hf_logits_processor.h"
#include "engine/sampling/hf_sampler.h"

namespace engine::models::qwen3_tts {

namespace {

using Clock = std::chrono::steady_clock;

// Size of the id range at the top of the vocabulary that the talker may not pick, except for the
// end-of-sequence id.
constexpr std::int64_t kSuppressedControlIds = 1024;
// Rows beyond the prompt in the first cached step graph, before the cap by max_tokens.
constexpr std::int64_t kFirstGenerationRows = 128;

// One draw under the rule shared by the talker and the code predictor.
std::int64_t draw(const std::vector<float>& logits, bool do_sample, std::int32_t top_k, float top_p, float temperature,
                  std::mt19937& rng, const sampling::TorchCudaSamplingPolicy& policy, std::uint32_t seed,
                  std::uint64_t& draw_counter, sampling::HfSamplerScratch& scratch) {
    // Greedy selection leaves rng and draw_counter untouched, so the counter counts sampled draws
    // only.
    if (!do_sample) {
        return argmax_index(logits);
    }
    const std::int64_t index =
        sample_index(logits, top_k, top_p, temperature, rng, policy, seed, draw_counter, scratch);
    // Advancing after the draw gives each sampled code its own index. With 16 groups all sampled,
    // frame 0 uses draws 0 to 15 and frame 1 starts at 16.
    ++draw_counter;
    return index;
}

// Adds row `id` of a host table to `out`, converting through `row`.
void add_table_row(const assets::TensorData& table, std::int64_t width, std::int64_t id, std::vector<float>& row,
                   std::vector<float>& out) {
    row.resize(static_cast<std::size_t>(width));
    embedding_row_into(table, width, id, row.data());
    // The loop runs over out, so out must not be longer than width; the callers size it to the
    // hidden size and set its starting value first, because this adds rather than assigns.
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] += row[i];
    }
}

}  // namespace

// Ties go to the lowest index, since only a strictly greater value replaces the best: {1, 3, 3}
// gives 1.
std::int64_t argmax_index(const std::vector<float>& logits) {
    if (logits.empty()) {
        throw std::runtime_error("Qwen3 talker cannot select from empty logits");
    }
    // A NaN never compares greater, so it would silently yield code 0 and garbage audio.
    if (std::any_of(logits.begin(), logits.end(), [](float v) { return std::isnan(v); })) {
        throw std::runtime_error("Qwen3 talker logits contain NaN");
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best]) {
            best = i;
        }
    }
    return static_cast<std::int64_t>(best);
}

// The history is empty and the penalty neutral because the talker's repetition penalty has already
// been applied to the logits, and the code predictor uses none.
std::int64_t sample_index(const std::vector<float>& logits, std::int32_t top_k, float top_p, float temperature,
                          std::mt19937& rng, const sampling::TorchCudaSamplingPolicy& policy, std::uint64_t seed,
                          std::uint64_t draw_index, sampling::HfSamplerScratch& scratch) {
    static const std::vector<int> kNoHistory;
    sampling::HfSamplingOptions options;
    options.do_sample = true;
    options.temperature = temperature;
    options.top_k = top_k;
    // A top_p of zero or below means no nucleus cut, so it becomes 1.0, which keeps the whole
    // distribution.
    options.top_p = top_p > 0.0f ? top_p : 1.0f;
    options.min_p = 0.0f;
    options.min_tokens_to_keep = 1;
    options.repetition_penalty = 1.0f;
    sampling::HfTorchSamplingState state;
    const sampling::HfTorchSamplingState* torch_state = nullptr;
    // Seed and draw index reach the sampler only under this policy; otherwise torch_state stays
    // null. The state borrows the policy and lives on this stack frame, so it is good for this one
    // call.
    if (policy.cuda_fast_path) {
        state.policy = &policy;
        state.seed = seed;
        state.draw_index = draw_index;
        torch_state = &state;
    }
    return sampling::HfSampler().sample(logits, kNoHistory, options, scratch, rng, torch_state, "Qwen3 TTS");
}

// Edits the logits in place: first the masks, then the repetition penalty over the first codes
// drawn so far. The caller passes a copy of the talker's output.
void apply_main_talker_processors(std::vector<float>& logits, const Qwen3TTSTalkerConfig& config,
                                  const std::vector<std::int32_t>& history, std::int64_t step, float penalty,
                                  sampling::HfSamplerScratch& scratch) {
    const std::int64_t vocab = config.vocab_size;
    if (static_cast<std::int64_t>(logits.size()) != vocab) {
        throw std::runtime_error("Qwen3 talker logits size mismatch");
    }
    const float minus_infinity = -std::numeric_limits<float>::infinity();
    const std::int64_t eos = config.codec_eos_token_id;
    const bool eos_valid = eos >= 0 && eos < vocab;
    // End of sequence is barred on steps 0 and 1, so the earliest it can stop generation is step
    // 2, after two frames. An end id outside the vocabulary is never masked and can never be
    // drawn, which leaves max_tokens as the only stop.
    if (step <= 1 && eos_valid) {
        logits[static_cast<std::size_t>(eos)] = minus_infinity;
    }
    // With a vocabulary of 3072 this masks ids 2048 to 3071 and spares the end id if it lies among
    // them. The clamp to 0 keeps the index from going negative for a vocabulary under 1024.
    for (std::int64_t i = std::max<std::int64_t>(vocab - kSuppressedControlIds, 0); i < vocab; ++i) {
        if (i != eos) {
            logits[static_cast<std::size_t>(i)] = minus_infinity;
        }
    }
    if (penalty == 1.0f) {
        return;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(penalty > 0.0f)) {
        throw std::runtime_error("Qwen3 talker repetition penalty must be positive");
    }
    sampling::HfLogitsProcessor::apply_repetition_penalty(logits, history.data(), history.size(), penalty, scratch);
}

// Owns everything that outlives one generate call. cached_prefill_, prompt_state_ and
// prefill_output_ belong together: the first is the key, the other two are derived from it, and a
// new prompt must replace or drop all three.
class Qwen3TalkerStepRuntime::Impl {
public:
    Impl(std::shared_ptr<const Qwen3TalkerWeightsRuntime> weights, std::int64_t prompt_capacity,
         std::int64_t generation_capacity)
        : weights_(std::move(weights)), prompt_capacity_(prompt_capacity), generation_capacity_(generation_capacity) {}

    // Releases in reverse order of declaration: the prefill output goes before the graph that
    // produced it, and weights_, which the graphs were built from, is destroyed last, after this
    // body.
    ~Impl() {
        prefill_output_.reset();
        text_projection_graph_.reset();
        prompt_state_.reset();
        cached_prefill_.reset();
        code_predictor_graph_.reset();
        cached_step_graph_.reset();
        prefill_graph_.reset();
    }

    Qwen3TalkerCodes generate(const Qwen3TalkerPrefill& prefill, const Qwen3TTSGenerationOptions& options,
                              float repetition_penalty, const Qwen3TalkerFrameCallback& on_frame);

    // Returns the capacity in rows that was freed, or 0 if there was no graph. The prefill output
    // is kept, so a later call with the same prompt only rebuilds the step graph and imports into
    // it.
    std::int64_t release_cached_step_graph() {
        const std::int64_t capacity = cached_step_graph_ ? cached_step_graph_->capacity() : 0;
        cached_step_graph_.reset();
        return capacity;
    }

private:
    // Sums over one generate call; building a step graph and importing state into it are timed
    // apart.
    struct CallTimes {
        double cached_step_build_ms = 0.0;
        double import_ms = 0.0;
        double cached_step_ms = 0.0;
        TalkerCachedStepGraph::Durations step;
    };

    // Makes cached_step_graph_ ready for the next step with room for prompt_rows + frames rows.
    // `imported` tells whether the graph already holds this call's state, as opposed to rows left
    // by an earlier call.
    void ensure_cached_step_graph(std::int64_t prompt_rows, std::int64_t frames, std::int64_t max_tokens,
                                  bool& imported, CallTimes& times);
    void complete_frame(std::int64_t c0, const Qwen3TTSGenerationOptions& options, std::mt19937& rng,
                        std::uint64_t& draw_counter);
    void frame_embedding(std::int64_t step);

    std::shared_ptr<const Qwen3TalkerWeightsRuntime> weights_;
    std::int64_t prompt_capacity_;
    std::int64_t generation_capacity_;
    std::unique_ptr<TalkerPrefillGraph> prefill_graph_;
    std::unique_ptr<TalkerCachedStepGraph> cached_step_graph_;
    std::unique_ptr<CodePredictorGraph> code_predictor_graph_;
    // Full copy of the prompt that prompt_state_ was built from, compared by value on each call.
    std::optional<Qwen3TalkerPrefill> cached_prefill_;
    std::optional<PromptEmbeddingState> prompt_state_;
    std::unique_ptr<Qwen3TalkerTextProjectionGraph> text_projection_graph_;
    std::optional<TalkerPrefillGraph::OutputWithCache> prefill_output_;
    sampling::HfSamplerScratch sampler_scratch_;
    // Per-frame scratch, sized once and reused.
    std::vector<float> logits_;
    std::vector<float> processed_;
    // Talker hidden state for the same position as logits_; the two are always replaced together.
    std::vector<float> hidden_;
    std::vector<float> predictor_logits_;
    // Two rows of hidden size: the talker's hidden state, then the embedding of the frame's first
    // code.
    std::vector<float> predictor_rows_;
    std::vector<float> table_row_;
    // Used twice per frame: complete_frame builds single-code embeddings in it, then
    // frame_embedding overwrites it with the talker's next input.
    std::vector<float> next_input_;
    std::vector<std::int32_t> frame_;
    std::vector<std::int32_t> chain_codes_;
    // First code of each frame of this call, the only codes the repetition penalty looks at.
    std::vector<std::int32_t> history_;
};

void Qwen3TalkerStepRuntime::Impl::ensure_cached_step_graph(std::int64_t prompt_rows, std::int64_t frames,
                                                            std::int64_t max_tokens, bool& imported, CallTimes& times) {
    const std::int64_t required = prompt_rows + frames;
    if (cached_step_graph_ && cached_step_graph_->runtime() == weights_.get() &&
        cached_step_graph_->capacity() >= required) {
        // The graph is large enough but was filled by an earlier call. No step of this call has
        // run yet, so there are no generated rows to carry over and the prefill state alone is
        // imported.
        if (!imported) {
            const auto start = Clock::now();
            cached_step_graph_->import_prefill_state(*prefill_output_, nullptr);
            times.import_ms += qwen3_elapsed_ms(start);
            imported = true;
        }
        return;
    }
    const std::int64_t grown = std::max<std::int64_t>(required - prompt_rows, 1);
    // Growth doubles the generated part to keep rebuilds rare. With a 100-row prompt, max_tokens
    // 500 and graphs of exactly the requested size, capacity goes 228, then 356 when frame 129
    // needs row 229, then 600, where the cap takes effect.
    const std::int64_t ahead = cached_step_graph_
                                   ? 2 * std::max<std::int64_t>(cached_step_graph_->capacity() - prompt_rows, 1)
                                   : kFirstGenerationRows;
    // The cap cannot cut below `required`, because the caller asks for a step only while frames is
    // less than max_tokens.
    const std::int64_t requested = prompt_rows + std::min(std::max(ahead, grown), max_tokens);
    auto start = Clock::now();
    // The old graph must stay alive until the import below has read it, so both exist for a while
    // and peak memory covers the two. The member is null meanwhile, so after an exception the next
    // call starts from the first size again.
    std::unique_ptr<TalkerCachedStepGraph> old = std::move(cached_step_graph_);
    // An older graph being replaced goes with a failed build.
    auto graph = std::make_unique<TalkerCachedStepGraph>(weights_, requested);
    times.cached_step_build_ms += qwen3_elapsed_ms(start);
    start = Clock::now();
    // Rows move over only if the old graph was filled during this call; otherwise they belong to
    // another generation.
    const bool migrate = imported && old && old->runtime() == weights_.get();
    graph->import_prefill_state(*prefill_output_, migrate ? old.get() : nullptr);
    times.import_ms += qwen3_elapsed_ms(start);
    old.reset();
    // Stored only after the import has succeeded, so the member never holds a graph without its
    // state.
    cached_step_graph_ = std::move(graph);
    imported = true;
}

// Expands the first code c0 into a full frame in frame_, one code per group. It reads hidden_, so
// it must run before the next talker step overwrites the state that c0 was drawn from.
void Qwen3TalkerStepRuntime::Impl::complete_frame(std::int64_t c0, const Qwen3TTSGenerationOptions& options,
                                                  std::mt19937& rng, std::uint64_t& draw_counter) {
    const Qwen3TTSTalkerConfig& t = weights_->config().talker;
    const Qwen3TalkerWeights& w = weights_->weights();
    CodePredictorGraph& predictor = *code_predictor_graph_;
    // Cleared for each frame because generate adds these figures to its totals after each frame.
    predictor.durations() = {};
    const std::int64_t H = t.hidden_size;
    if (static_cast<std::int64_t>(hidden_.size()) != H) {
        throw std::runtime_error("Qwen3 code predictor talker hidden shape mismatch");
    }
    if (c0 < 0 || c0 >= t.vocab_size) {
        throw std::runtime_error("Qwen3 code predictor first code out of range");
    }
    predictor_rows_.assign(hidden_.begin(), hidden_.end());
    predictor_rows_.resize(static_cast<std::size_t>(2 * H), 0.0f);
    next_input_.assign(static_cast<std::size_t>(H), 0.0f);
    add_table_row(w.codec_embedding, H, c0, table_row_, next_input_);
    std::copy(next_input_.begin(), next_input_.end(), predictor_rows_.begin() + H);
    // Uses the subtalker settings but the talker's rng and draw counter. The two models therefore
    // share one random sequence, and changing the order of draws changes the output for a given
    // seed.
    const auto choose_from = [&](const std::vector<float>& logits) {
        return draw(logits, options.subtalker_do_sample, options.subtalker_top_k, options.subtalker_top_p,
                    options.subtalker_temperature, rng, weights_->sampling_policy(), options.seed, draw_counter,
                    predictor.sampler_scratch());
    };
    frame_.clear();
    frame_.push_back(static_cast<std::int32_t>(c0));
    // A chain graph yields the remaining codes in one run, calling back for each choice;
    // frame_embedding later checks that the frame has the right length.
    if (predictor.has_chain()) {
        predictor.run_chain(predictor_rows_, choose_from, chain_codes_);
        frame_.insert(frame_.end(), chain_codes_.begin(), chain_codes_.end());
        return;
    }
    predictor.run_prefill(predictor_rows_, predictor_logits_);
    const auto choose = [&] { return choose_from(predictor_logits_); };
    frame_.push_back(static_cast<std::int32_t>(choose()));
    // Step j embeds the code of group j and yields group j + 1. With 16 groups, c0 and the prefill
    // give two codes and j = 1 to 14 give the other fourteen. Tables are indexed j - 1 because
    // group 0 uses the talker's own codec_embedding.
    for (std::int64_t j = 1; j + 1 < t.num_code_groups; ++j) {
        const assets::TensorData& table = w.code_predictor_codec_embeddings.at(static_cast<std::size_t>(j - 1));
        next_input_.assign(static_cast<std::size_t>(H), 0.0f);
        add_table_row(table, H, frame_.back(), table_row_, next_input_);
        predictor.run_step(j, next_input_, predictor_logits_);
        frame_.push_back(static_cast<std::int32_t>(choose()));
    }
}

// Builds the talker's next input in next_input_: one text row plus the embeddings of all codes in
// frame_. It needs the frame that complete_frame has just finished.
void Qwen3TalkerStepRuntime::Impl::frame_embedding(std::int64_t step) {
    const Qwen3TTSTalkerConfig& t = weights_->config().talker;
    const Qwen3TalkerWeights& w = weights_->weights();
    const std::int64_t H = t.hidden_size;
    if (static_cast<std::int64_t>(frame_.size()) != t.num_code_groups) {
        throw std::runtime_error("Qwen3 talker frame code group count mismatch");
    }
    const PromptEmbeddingState& state = *prompt_state_;
    // Text still to be spoken is fed one row per frame. With 3 trailing rows, steps 0 to 2 take
    // them and step 3 onward takes the pad row. The division is sound because generate refuses a
    // prompt of zero rows, which a hidden size of 0 would give.
    const std::int64_t trailing_rows = static_cast<std::int64_t>(state.trailing_text.size()) / H;
    const float* text = step < trailing_rows ? state.trailing_text.data() + step * H : state.pad_row.data();
    if (step >= trailing_rows && static_cast<std::int64_t>(state.pad_row.size()) != H) {
        throw std::runtime_error("Qwen3 talker frame text hidden size mismatch");
    }
    next_input_.assign(text, text + H);
    add_table_row(w.codec_embedding, H, frame_[0], table_row_, next_input_);
    for (std::size_t g = 1; g < frame_.size(); ++g) {
        add_table_row(w.code_predictor_codec_embeddings.at(g - 1), H, frame_[g], table_row_, next_input_);
    }
}

Qwen3TalkerCodes Qwen3TalkerStepRuntime::Impl::generate(const Qwen3TalkerPrefill& prefill,
                                                        const Qwen3TTSGenerationOptions& options,
                                                        float repetition_penalty,
                                                        const Qwen3TalkerFrameCallback& on_frame) {
    const auto call_start = Clock::now();
    const Qwen3TTSTalkerConfig& t = weights_->config().talker;
    const std::int64_t N = options.max_tokens;
    // More frames than the model was built for is the request's fault, not the engine's.
    if (N < 1 || N > generation_capacity_) {
        throw runtime::InvalidRequestError("Qwen3 talker generation token count exceeds capacity");
    }
    // Generator and counter start afresh on each call, so the draws depend on this request's seed
    // and not on earlier calls.
    std::mt19937 rng(options.seed);
    std::uint64_t draw_counter = 0;

    auto start = Clock::now();
    if (!(prompt_state_ && cached_prefill_ && *cached_prefill_ == prefill)) {
        if (!text_projection_graph_) {
            text_projection_graph_ = std::make_unique<Qwen3TalkerTextProjectionGraph>(*weights_);
        }
        // Built into a local first, so a build that throws leaves the previous prompt, its key and
        // its prefill output in place.
        PromptEmbeddingState state =
            build_prompt_state(prefill, weights_->config(), weights_->weights(), *text_projection_graph_);
        // This output belongs to the previous prompt; keeping it would count as a prefill hit
        // below and continue the wrong text.
        prefill_output_.reset();
        prompt_state_ = std::move(state);
        cached_prefill_ = prefill;
    }
    const double prompt_state_ms = qwen3_elapsed_ms(start);
    const std::int64_t H = t.hidden_size;
    const std::int64_t P = H > 0 ? static_cast<std::int64_t>(prompt_state_->prompt.size()) / H : 0;
    if (P < 1 || P > prompt_capacity_) {
        throw runtime::InvalidRequestError("Qwen3 talker prompt exceeds step runtime capacity");
    }
    // A separate limit from prompt_capacity_, because it depends on max_tokens: a prompt that fits
    // the capacity can still be refused when many frames are requested. It is checked before the
    // prefill graph is built.
    if (P > qwen3_talker_max_prompt_rows(*weights_, N)) {
        throw runtime::InvalidRequestError("Qwen3 talker prompt of " + std::to_string(P) + " rows with max_tokens " +
                                           std::to_string(N) + " needs memory above " +
                                           qwen3_talker_memory_limit_text());
    }

    start = Clock::now();
    const bool prefill_hit = prefill_output_.has_value();
    if (!prefill_hit) {
        // The prefill graph must match the prompt length exactly, so a shorter prompt also causes
        // a rebuild. The old graph is freed first, so the two never take memory together.
        if (!prefill_graph_ || prefill_graph_->runtime() != weights_.get() || prefill_graph_->capacity() != P) {
            prefill_graph_.reset();
            const auto build_start = Clock::now();
            prefill_graph_ = std::make_unique<TalkerPrefillGraph>(weights_, P);
            debug::timing_log_scalar("qwen3_tts.talker.prefill.graph.build_ms", qwen3_elapsed_ms(build_start));
        } else {
            debug::timing_log_scalar("qwen3_tts.talker.prefill.graph.build_ms", 0.0);
        }
        prefill_output_ = prefill_graph_->run_with_state(prompt_state_->prompt);
    }
    const double prefill_ms = qwen3_elapsed_ms(start);

    double code_predictor_build_ms = 0.0;
    if (!code_predictor_graph_) {
        start = Clock::now();
        code_predictor_graph_ = std::make_unique<CodePredictorGraph>(weights_);
        code_predictor_build_ms = qwen3_elapsed_ms(start);
    }

    // Copied, not moved: the step graph still imports from prefill_output_, perhaps several times
    // as it grows, and a later call with the same prompt reuses it.
    logits_.assign(prefill_output_->logits.begin(), prefill_output_->logits.end());
    hidden_.assign(prefill_output_->hidden.begin(), prefill_output_->hidden.end());
    Qwen3TalkerCodes result;
    result.codes.codebooks = t.num_code_groups;
    result.codes.values.reserve(static_cast<std::size_t>(N * t.num_code_groups));
    history_.clear();
    history_.reserve(static_cast<std::size_t>(N));
    CallTimes times;
    double processor_ms = 0.0;
    double code_predictor_ms = 0.0;
    double frame_embed_ms = 0.0;
    CodePredictorGraph::Durations predictor_total;
    // Starts false even if a step graph exists, since that graph holds the rows of an earlier
    // call.
    bool imported = false;

    for (std::int64_t i = 0; i < N; ++i) {
        // Checked once per frame. A cancelled call returns no result, but frames already passed to
        // on_frame have been delivered.
        core::throw_if_cancelled();
        start = Clock::now();
        processed_.assign(logits_.begin(), logits_.end());
        apply_main_talker_processors(processed_, t, history_, i, repetition_penalty, sampler_scratch_);
        const std::int64_t c0 = draw(processed_, options.do_sample, options.top_k, options.top_p, options.temperature,
                                     rng, weights_->sampling_policy(), options.seed, draw_counter, sampler_scratch_);
        processor_ms += qwen3_elapsed_ms(start);
        // The end code is neither stored nor reported, and no frame is completed for it.
        if (c0 == t.codec_eos_token_id) {
            break;
        }
        history_.push_back(static_cast<std::int32_t>(c0));

        start = Clock::now();
        complete_frame(c0, options, rng, draw_counter);
        code_predictor_ms += qwen3_elapsed_ms(start);
        const CodePredictorGraph::Durations& d = code_predictor_graph_->durations();
        predictor_total.input_upload_ms += d.input_upload_ms;
        predictor_total.compute_ms += d.compute_ms;
        predictor_total.output_read_ms += d.output_read_ms;

        result.codes.values.insert(result.codes.values.end(), frame_.begin(), frame_.end());
        ++result.codes.frames;
        if (on_frame) {
            // frame_ is overwritten by the next frame, so a callback must copy any codes it wants
            // to keep.
            on_frame(frame_);
        }

        start = Clock::now();
        frame_embedding(i);
        frame_embed_ms += qwen3_elapsed_ms(start);
        // The last frame needs no further logits, so its step is skipped; with max_tokens 1 no
        // step graph is built at all.
        if (i + 1 >= N) {
            break;
        }
        ensure_cached_step_graph(P, result.codes.frames, N, imported, times);
        TalkerCachedStepGraph& step = *cached_step_graph_;
        step.durations() = {};
        start = Clock::now();
        // Consumes next_input_ and overwrites logits_ and hidden_, which the next pass uses for
        // its draw and for the code predictor.
        step.step(next_input_, logits_, hidden_);
        times.cached_step_ms += qwen3_elapsed_ms(start);
        const TalkerCachedStepGraph::Durations& s = step.durations();
        times.step.input_upload_ms += s.input_upload_ms;
        times.step.mask_upload_ms += s.mask_upload_ms;
        times.step.compute_ms += s.compute_ms;
        times.step.output_read_ms += s.output_read_ms;
    }

    // In decoder_codes the reference frames come before the generated ones, while codes holds the
    // generated frames alone. With 16 codes per frame, 50 reference and 120 generated frames give
    // 170 frames and 2720 values.
    if (prefill.ref_codes) {
        result.decoder_codes.values = prefill.ref_codes->values;
        result.decoder_codes.frames = prefill.ref_codes->frames;
    }
    result.decoder_codes.codebooks = t.num_code_groups;
    result.decoder_codes.values.insert(result.decoder_codes.values.end(), result.codes.values.begin(),
                                       result.codes.values.end());
    result.decoder_codes.frames += result.codes.frames;

    debug::timing_log_scalar("qwen3_tts.talker.prompt_state_ms", prompt_state_ms);
    debug::timing_log_scalar("qwen3_tts.talker.prefill_ms", prefill_ms);
    debug::timing_log_scalar("qwen3_tts.talker.prefill_cache.hit", prefill_hit);
    debug::timing_log_scalar("qwen3_tts.talker.code_predictor_build_ms", code_predictor_build_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step_build_ms", times.cached_step_build_ms);
    debug::timing_log_scalar("qwen3_tts.talker.import_prefill_state_ms", times.import_ms);
    debug::timing_log_scalar("qwen3_tts.talker.processor_ms", processor_ms);
    debug::timing_log_scalar("qwen3_tts.talker.code_predictor_ms", code_predictor_ms);
    debug::timing_log_scalar("qwen3_tts.talker.code_predictor.input_upload_ms", predictor_total.input_upload_ms);
    debug::timing_log_scalar("qwen3_tts.talker.code_predictor.graph.compute_ms", predictor_total.compute_ms);
    debug::timing_log_scalar("qwen3_tts.talker.code_predictor.output_read_ms", predictor_total.output_read_ms);
    debug::timing_log_scalar("qwen3_tts.talker.frame_embed_ms", frame_embed_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step_ms", times.cached_step_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step.input_upload_ms", times.step.input_upload_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step.mask_upload_ms", times.step.mask_upload_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step.graph.compute_ms", times.step.compute_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step.output_read_ms", times.step.output_read_ms);
    debug::timing_log_scalar("qwen3_tts.talker.cached_step.kv_copy_ms", 0.0);
    debug::timing_log_scalar("qwen3_tts.talker.total_ms", qwen3_elapsed_ms(call_start));
    return result;
}

Qwen3TalkerStepRuntime::Qwen3TalkerStepRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    if (!impl_) {
        throw std::runtime_error("Qwen3 talker step runtime requires implementation");
    }
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
Qwen3TalkerStepRuntime::~Qwen3TalkerStepRuntime() = default;

Qwen3TalkerCodes Qwen3TalkerStepRuntime::generate(const Qwen3TalkerPrefill& prefill,
                                                  const Qwen3TTSGenerationOptions& options, float repetition_penalty,
                                                  const Qwen3TalkerFrameCallback& on_frame) {
    return impl_->generate(prefill, options, repetition_penalty, on_frame);
}

std::int64_t Qwen3TalkerStepRuntime::release_cached_step_graph() {
    return impl_->release_cached_step_graph();
}

// The result is shared and const, so several step runtimes can use one set of weights.
std::shared_ptr<const Qwen3TalkerWeightsRuntime> Qwen3Talker::create_weights_runtime(
    std::shared_ptr<const Qwen3TTSAssets> assets, const core::BackendConfig& config, std::size_t graph_arena_bytes,
    std::size_t talker_constant_bytes, std::size_t code_predictor_constant_bytes, assets::TensorStorageType weight_type,
    Qwen3TTSPerfMode perf_mode, std::int64_t kv_cache_alignment, bool packed_projections, ggml_type kv_cache_type,
    bool optimized_kv_writes, bool bf16_activations) const {
    return std::make_shared<const Qwen3TalkerWeightsRuntime>(
        std::move(assets), config, graph_arena_bytes, talker_constant_bytes, code_predictor_constant_bytes, weight_type,
        perf_mode, kv_cache_alignment, packed_projections, kv_cache_type, optimized_kv_writes, bf16_activations);
}

// Only stores the two limits; graphs are built on first use inside generate, which checks each
// request against them.
std::shared_ptr<Qwen3TalkerStepRuntime> Qwen3Talker::create_step_runtime(
    std::shared_ptr<const Qwen3TalkerWeightsRuntime> weights, std::int64_t prompt_capacity,
    std::int64_t generation_capacity) const {
    if (!weights) {
        throw std::runtime_error("Qwen3 talker step runtime requires weights runtime");
    }
    if (prompt_capacity < 1 || generation_capacity < 1) {
        throw std::runtime_error("Qwen3 talker step runtime requires positive capacities");
    }
    return std::make_shared<Qwen3TalkerStepRuntime>(
        std::make_unique<Qwen3TalkerStepRuntime::Impl>(std::move(weights), prompt_capacity, generation_capacity));
}

}  // namespace engine::models::qwen3_tts
