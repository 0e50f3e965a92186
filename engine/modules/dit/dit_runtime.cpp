/*
 * Loads the DiT weights and evaluates the network on host vectors through graphs that are built on
 * demand and reused while shapes stay the same. Conditioning must be prepared first: it is
 * checked, stored and, where configured, turned into context keys and values once. A prediction
 * then obtains a matching graph, uploads the latent and the time features, and runs the denoiser.
 * All of this shares one conditioning and one graph state inside the implementation object, and
 * the public methods forward to it.
 */
#include "engine/modules/dit/dit_runtime.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/dit/dit_runtime_impl.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/transpose_module.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

constexpr std::uint64_t kCacheContextBytes = 1048576;

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// The parts of a conditioning that decide the graph's tensors; values alone never do.
bool same_shape(const DitConditioning& a, const DitConditioning& b) {
    // Masks are compared by presence because that decides whether an input tensor exists; their
    // sizes follow from the other fields. The global and local condition widths are fixed by the
    // configuration.
    return a.value_mask.empty() == b.value_mask.empty() && a.guidance_mask.empty() == b.guidance_mask.empty() &&
           a.frames == b.frames && a.batch == b.batch && a.branches == b.branches &&
           a.context_tokens == b.context_tokens && a.frame_condition_widths == b.frame_condition_widths &&
           a.vector_condition_widths == b.vector_condition_widths;
}

// Turns [B, channels, T] into [B, T, channels] and back; the swap is its own inverse, so it serves
// both the latent going in and the velocity coming out.
TensorValue swap_last_axes(core::ModuleBuildContext& context, const TensorValue& value) {
    return core::ensure_backend_addressable_layout(context, TransposeModule({{0, 2, 1, 3}, 3}).build(context, value));
}

}  // namespace

// Members are initialised in declaration order, which must put label before config, since label is
// moved out of config_ before the rest is, and store before weights, which are loaded into it.
// Afterwards config.label is moved-from; use label.
DitRuntime::Impl::Impl(core::ExecutionContext& context_, const assets::TensorSource& source, DitRuntimeConfig config_,
                       const DitWeightNames& names)
    : context(context_),
      label(std::move(config_.label)),
      config(std::move(config_)),
      store(context.backend(), context.backend_type(), label + ".weights", config.weight_context_bytes),
      module(config.dit),
      weights(load_dit_weights(store, source, config.dit, names, config.weight_type, context.backend_type())) {
    const std::int64_t width = config.dit.time_frequency_width;
    // A width below 2 leaves the table empty, and time_features then returns zeros.
    if (width >= 2) {
        const std::int64_t half = width / 2;
        frequencies.resize(static_cast<std::size_t>(half));
        for (std::int64_t i = 0; i < half; ++i) {
            float f = 0.0f;
            // Spaces the frequencies geometrically from min_frequency to max_frequency, both
            // included, and scales them by 2 pi. With limits 1 and 100 and half = 3 they are 1, 10
            // and 100 times 2 pi. A single frequency takes the minimum, which avoids 0 / 0.
            if (config.time_embedding == DitTimeEmbedding::log_spaced) {
                const float low = std::log(config.min_frequency);
                const float high = std::log(config.max_frequency);
                const float fraction = half > 1 ? static_cast<float>(i) / static_cast<float>(half - 1) : 0.0f;
                f = 2.0f * 3.1415927f * std::exp(low + fraction * (high - low));
            } else {
                // Gives max_period^(-i / d). With max_period = 10000 and half = 4, the default d =
                // 4 yields 1, 0.1, 0.01, 0.001; a denominator of 3 would make the last one exactly
                // 1 / max_period.
                const double d = config.frequency_denominator > 0.0 ? config.frequency_denominator
                                                                    : static_cast<double>(half);
                f = std::exp(-static_cast<float>(std::log(config.max_period)) * static_cast<float>(i) /
                             static_cast<float>(d));
            }
            frequencies[static_cast<std::size_t>(i)] = f;
        }
    }
    if (config.modulation_type != GGML_TYPE_F32 && config.modulation_type != GGML_TYPE_F16 &&
        config.modulation_type != GGML_TYPE_BF16) {
        throw std::invalid_argument("DiT modulation storage must be F32, F16 or BF16");
    }
    // Comes last, so a rejected modulation type throws before the upload.
    store.upload();
}

// Builds one row of sines and cosines per evaluated row. Sines come first only in sin_cos mode.
// With an odd width the last column stays 0: width 5 gives half = 2 and fills columns 0 to 3.
std::vector<float> DitRuntime::Impl::time_features(const std::vector<float>& times, std::int64_t rows) const {
    const std::int64_t width = config.dit.time_frequency_width;
    std::vector<float> features(static_cast<std::size_t>(rows * width), 0.0f);
    const auto half = static_cast<std::int64_t>(frequencies.size());
    const bool sines_first = config.time_embedding == DitTimeEmbedding::sin_cos;
    for (std::int64_t r = 0; r < rows; ++r) {
        // Repeats the batch's times for each branch: with batch 2 and four rows the times used are
        // 0, 1, 0, 1. A list shorter than the batch throws.
        const float x = times.at(static_cast<std::size_t>(r % conditioning.batch)) * config.time_scale;
        float* row = features.data() + r * width;
        for (std::int64_t i = 0; i < half; ++i) {
            const float angle = x * frequencies[static_cast<std::size_t>(i)];
            row[i] = sines_first ? std::sin(angle) : std::cos(angle);
            row[half + i] = sines_first ? std::cos(angle) : std::sin(angle);
        }
    }
    return features;
}

// Takes over a new conditioning. All checks run before anything is changed, so a rejected one
// leaves the previous conditioning in use. Values are laid out with the branch outermost, then the
// batch row.
void DitRuntime::Impl::prepare(DitConditioning next) {
    const DitConfig& dit = config.dit;
    const std::int64_t B = next.batch, T = next.frames, C = next.branches;
    if (B < 1 || T < 1 || C < 1 || next.frame_conditions.size() != next.frame_condition_widths.size() ||
        next.vector_conditions.size() != next.vector_condition_widths.size()) {
        throw std::invalid_argument(message(" invalid conditioning dimensions"));
    }
    // The network's input is the latent joined with every frame and vector condition, so their
    // widths must add up to in_channels: 64 latent channels with conditions of 64 and 32 need 160.
    std::int64_t channels = dit.out_channels;
    for (std::size_t i = 0; i < next.frame_condition_widths.size(); ++i) {
        const std::int64_t w = next.frame_condition_widths[i];
        if (w < 1 || static_cast<std::int64_t>(next.frame_conditions[i].size()) != C * B * T * w) {
            throw std::invalid_argument(message(" frame conditioning shape mismatch"));
        }
        channels += w;
    }
    for (std::size_t i = 0; i < next.vector_condition_widths.size(); ++i) {
        const std::int64_t w = next.vector_condition_widths[i];
        if (w < 1 || static_cast<std::int64_t>(next.vector_conditions[i].size()) != C * B * w) {
            throw std::invalid_argument(message(" vector conditioning shape mismatch"));
        }
        channels += w;
    }
    const std::int64_t W = dit.layer_condition_width;
    if (W != 0 && static_cast<std::int64_t>(next.layer_condition.size()) != C * B * T * W) {
        throw std::invalid_argument(message(" local conditioning shape mismatch"));
    }
    const std::int64_t K = dit.context_width, G = dit.global_condition_width, L = next.context_tokens;
    if (channels != dit.in_channels ||
        (K != 0 && (L < 1 || static_cast<std::int64_t>(next.context.size()) != C * B * L * K)) ||
        (G != 0 && static_cast<std::int64_t>(next.global_condition.size()) != C * B * G)) {
        throw std::invalid_argument(message(" conditioning feature shape mismatch"));
    }
    const std::int64_t P = dit.learned_tokens;
    const bool value_mask_ok =
        next.value_mask.empty() || static_cast<std::int64_t>(next.value_mask.size()) == C * B * (T + P);
    // Leaving the mask out is allowed with a single branch or plain CFG. It has one value per
    // batch row and frame and no branch factor, because it applies to the combined prediction.
    const bool guidance_mask_ok =
        next.guidance_mask.empty() ? (C == 1 || config.guidance == DitGuidance::cfg)
                                   : static_cast<std::int64_t>(next.guidance_mask.size()) == B * T;
    if (!value_mask_ok || !guidance_mask_ok) throw std::invalid_argument(message(" conditioning mask shape mismatch"));

    // Stays false until the end, so if a later step throws, ensure refuses to run on half-updated
    // inputs.
    prepared = false;
    // With equal shapes the graphs survive and new values are written into the same tensors.
    // Otherwise the state goes first, since its graph reads the context tensors released after it.
    if (!same_shape(next, conditioning)) {
        state.reset();
        context_graph.reset();
        context_kv.clear();
        context_cache.reset();
    }
    conditioning = std::move(next);
    prepare_context();
    // Refreshes the inputs of a graph that was kept; a new one gets its values in ensure.
    if (state) upload_conditions(0);
    prepared = true;
}

// Projects the context to keys and values once per conditioning instead of in every evaluation.
// The graph is built on the first call; later calls run it again with new values and overwrite the
// same cache tensors, so a denoiser graph that reads them remains valid.
void DitRuntime::Impl::prepare_context() {
    const DitConfig& dit = config.dit;
    if (dit.context_width == 0 || config.context_mode != 1) return;
    if (!context_graph) {
        const std::int32_t threads = context.config().threads;
        context_cache =
            std::make_unique<core::ConstantTensorCache>(context.backend(), threads, label + ".context.cache",
                                                        kCacheContextBytes);
        context_graph = std::make_unique<core::PreparedGraph>(
            context, core::PreparedGraphConfig{label + ".condition", config.graph_context_bytes, config.graph_nodes, 0});
        core::ModuleBuildContext build = context_graph->build_context();
        const std::int64_t rows = conditioning.branches * conditioning.batch;
        context_input = core::make_tensor(build, GGML_TYPE_F32, dims({rows, conditioning.context_tokens, dit.context_width}));
        ggml_set_input(context_input.tensor);
        const std::vector<DitContextKV> computed = module.build_context(build, context_input, weights);
        const ggml_type type =
            dit.precision_mode == 1 && dit.context_attention.lowering != 0 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ggml_cgraph* graph = context_graph->graph(0);
        context_cache->begin_graph();
        // Makes a zero-filled tensor in the context cache and adds a copy of the computed value
        // into it, converting to the storage type. The results thus outlive the graph's own
        // buffers. An absent second key stays absent.
        const auto cached = [&](const TensorValue& value) {
            if (!value.valid()) return TensorValue{};
            const std::size_t bytes =
                static_cast<std::size_t>(value.shape.num_elements()) * ggml_type_size(type);
            const std::vector<std::uint8_t> zeros(bytes, 0);
            TensorValue constant = context_cache->make_tensor(value.shape, type, zeros.data(), bytes);
            ggml_build_forward_expand(graph, ggml_cpy(build.ggml, value.tensor, constant.tensor));
            return constant;
        };
        std::vector<DitContextKV> records;
        for (const DitContextKV& record : computed) {
            records.push_back({cached(record.key), cached(record.value), cached(record.second_key)});
        }
        context_cache->finish_graph();
        // The copies write into these tensors, so they need their memory before the graph runs.
        context_cache->ensure_uploaded();
        context_kv = std::move(records);
    }
    // The input tensor belongs to the graph's buffers, so it can be written only after allocation.
    // Releasing them after the run keeps this memory from being held during sampling.
    context_graph->allocate_releasable();
    core::write_tensor_f32(context_input, conditioning.context);
    context_graph->compute(0);
    context_graph->release_buffers();
}

// Writes the stored conditioning into the current state's inputs, beginning at branch offset.
// Requires a state and offset + state->branches within the prepared branches.
void DitRuntime::Impl::upload_conditions(std::int64_t offset) {
    const std::int64_t B = conditioning.batch, T = conditioning.frames;
    const std::int64_t R = state->branches * B;
    // Skips inputs the graph does not have. With B = 2, offset = 1 and one branch, it copies two
    // rows starting at row 2 of the source.
    const auto slice = [&](const TensorValue& target, const std::vector<float>& source, std::int64_t row_values) {
        if (!target.valid()) return;
        core::write_tensor_f32_slice(target, 0, source.data() + offset * B * row_values,
                                     static_cast<std::size_t>(R * row_values));
    };
    for (std::size_t i = 0; i < state->frame_inputs.size(); ++i) {
        slice(state->frame_inputs[i], conditioning.frame_conditions[i], T * conditioning.frame_condition_widths[i]);
    }
    for (std::size_t i = 0; i < state->vector_inputs.size(); ++i) {
        slice(state->vector_inputs[i], conditioning.vector_conditions[i], conditioning.vector_condition_widths[i]);
    }
    // The guidance mask has no branch axis, so the offset does not apply to it.
    if (state->apg_mask.valid()) core::write_tensor_f32(state->apg_mask, conditioning.guidance_mask);
    const DitConfig& dit = config.dit;
    slice(state->raw_context, conditioning.context, conditioning.context_tokens * dit.context_width);
    slice(state->layer_input, conditioning.layer_condition, T * dit.layer_condition_width);
    slice(state->global_input, conditioning.global_condition, dit.global_condition_width);
    slice(state->value_mask, conditioning.value_mask, T + dit.learned_tokens);
    // Lets predict skip the upload when the same branch is asked for again.
    state->uploaded_offset = offset;
}

// Returns the graph state for this combination, building it if the current one differs. A single
// state is kept, so alternating between one and two branches rebuilds the graph each time, while
// changing just the offset does not.
DitRuntime::Impl::State& DitRuntime::Impl::ensure(std::int64_t branches, bool with_step, DitSampler sampler,
                                                   bool banked) {
    if (!prepared) throw std::logic_error(message(" conditioning has not been prepared"));
    if (branches < 1 || branches > conditioning.branches) {
        throw std::invalid_argument(message(" unavailable guidance branches"));
    }
    if (state && state->branches == branches && state->with_step == with_step && state->sampler == sampler &&
        state->banked == banked) {
        return *state;
    }
    // Frees the old graph before the new one is built, so the two never occupy memory together.
    state.reset();
    const auto start = std::chrono::steady_clock::now();
    auto next = std::make_unique<State>();
    next->branches = branches;
    next->with_step = with_step;
    next->sampler = sampler;
    next->banked = banked;
    const DitConfig& dit = config.dit;
    const std::int64_t B = conditioning.batch, T = conditioning.frames, R = branches * B;
    const std::int64_t P = dit.learned_tokens;
    next->inputs = std::make_unique<core::ConstantTensorCache>(context.backend(), context.config().threads,
                                                               label + ".inputs", kCacheContextBytes);
    core::ConstantTensorCache& cache = *next->inputs;
    cache.begin_graph();
    // Conditions start as zeros of the right shape, and upload_conditions fills them below. They
    // live in the input cache, apart from the denoiser's own graph, so they need not be written on
    // every evaluation.
    const auto zeros = [&](const TensorShape& shape) {
        return cache.make_f32(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f));
    };
    for (const std::int64_t w : conditioning.frame_condition_widths) next->frame_inputs.push_back(zeros(dims({R, T, w})));
    for (const std::int64_t w : conditioning.vector_condition_widths) next->vector_inputs.push_back(zeros(dims({R, w})));
    if (dit.context_width != 0 && config.context_mode == 0) {
        next->raw_context = zeros(dims({R, conditioning.context_tokens, dit.context_width}));
    }
    if (dit.global_condition_width != 0) next->global_input = zeros(dims({R, dit.global_condition_width}));
    if (dit.layer_condition_width != 0) next->layer_input = zeros(dims({R, T, dit.layer_condition_width}));
    if (!conditioning.value_mask.empty()) next->value_mask = zeros(dims({R, 1, T + P, 1}));
    // Positions are the plain sequence 0 to T + P - 1 and are never uploaded again.
    std::vector<std::int32_t> positions(static_cast<std::size_t>(T + P));
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i);
    next->positions = cache.make_tensor(dims({T + P}), GGML_TYPE_I32, positions.data(),
                                        positions.size() * sizeof(std::int32_t));
    // Needed only where the sampling step and the projected guidance are part of the graph;
    // predict builds without a step and so never has it.
    if (with_step && branches == 2 && config.guidance == DitGuidance::apg && !conditioning.guidance_mask.empty()) {
        next->apg_mask = cache.make_f32(dims({B, T, 1}), conditioning.guidance_mask);
    }
    cache.finish_graph();
    cache.ensure_uploaded();

    State& current = *next;
    // The callback keeps a reference to the State object. That stays valid when next is moved into
    // state, because the move transfers the pointer and not the object.
    next->denoiser = std::make_unique<DeviceDenoiserRuntime>(
        context, core::PreparedGraphConfig{label, config.graph_context_bytes, config.graph_nodes, 0},
        [this, &current](core::ModuleBuildContext& build) { return build_phase(build, current); },
        config.optimizations);
    state = std::move(next);
    ++graph_builds;
    // Reads through state, so it must follow the assignment above.
    upload_conditions(0);
    // Built once per length: the first call of a new length pays this.
    debug::timing_log_scalar(label + ".graph.build_ms",
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return *state;
}

// Assembles the network's inputs, the network itself and, when asked for, guidance and the
// sampling step. The result names the latent, the prediction and the updated latent. Everything
// the inputs need must already be in current, conditioning and context_kv.
DeviceDenoiserGraph DitRuntime::Impl::build_phase(core::ModuleBuildContext& build, State& current) {
    const DitConfig& dit = config.dit;
    const std::int64_t B = conditioning.batch, T = conditioning.frames, C = conditioning.branches;
    const std::int64_t R = current.branches * B;
    current.latent = core::make_tensor(build, GGML_TYPE_F32, dims({B, dit.out_channels, T}));
    ggml_set_input(current.latent.tensor);
    TensorValue latent = current.latent;
    // All branches evaluate the same noisy latent, so it is uploaded once and repeated along the
    // batch axis.
    if (R != B) latent = RepeatModule({dims({R, dit.out_channels, T})}).build(build, latent);

    DitForwardInputs& forward = current.forward;
    forward = DitForwardInputs{};
    forward.latent = swap_last_axes(build, latent);
    if (current.banked) {
        // Each step gathers its rows of the sampling bank: the time embedding and the modulation
        // projections ran once for all steps before the loop.
        const SamplingBank& bank = *sampling_bank;
        current.bank_row = core::make_tensor(build, GGML_TYPE_I32, dims({R}));
        ggml_set_input(current.bank_row.tensor);
        forward.modulations =
            EmbeddingModule({bank.capacity, bank.bank.shape.at(1)}).build(build, current.bank_row, bank.bank);
    } else {
        // One row per evaluated row: the network's modulation does not broadcast B rows over R.
        current.time = core::make_tensor(build, GGML_TYPE_F32, dims({R, dit.time_frequency_width}));
        ggml_set_input(current.time.tensor);
        forward.time_features = current.time;
    }

    if (!context_kv.empty()) {
        forward.context_kv = context_kv;
        // The cached keys and values have rows for all C branches. A graph that evaluates fewer
        // picks its rows by index at run time, so one graph can serve either branch.
        if (current.branches < C) {
            current.row_index = core::make_tensor(build, GGML_TYPE_I32, dims({B}));
            ggml_set_input(current.row_index.tensor);
            // The graph allocator of ggml does not reuse the memory of a tensor marked as output,
            // so the indices are not overwritten during a run.
            ggml_set_output(current.row_index.tensor);
            // The lookup picks rows of a matrix, so the other axes are flattened first and
            // restored afterwards: [4, 8, 77, 64] becomes [4, 39424], and picking two rows gives
            // [2, 8, 77, 64].
            const auto gather = [&](TensorValue& value) {
                if (!value.valid()) return;
                const std::int64_t rows = value.shape.at(0);
                const std::int64_t rest = value.shape.num_elements() / rows;
                const TensorValue flat = core::reshape_tensor(build, value, dims({rows, rest}));
                const TensorValue picked = EmbeddingModule({rows, rest}).build(build, current.row_index, flat);
                TensorShape shape = value.shape;
                shape.dims[0] = current.row_index.shape.at(0);
                value = core::reshape_tensor(build, core::ensure_backend_addressable_layout(build, picked), shape);
            };
            // Works on the copy in forward; the member context_kv keeps all its rows.
            for (DitContextKV& record : forward.context_kv) {
                gather(record.key);
                gather(record.value);
                gather(record.second_key);
            }
        }
    }
    forward.frame_conditions = current.frame_inputs;
    forward.vector_conditions = current.vector_inputs;
    forward.context = current.raw_context;
    forward.global_condition = current.global_input;
    forward.layer_condition = current.layer_input;
    forward.value_mask = current.value_mask;
    forward.positions = current.positions;

    // No graph is passed because these inputs have no self-attention cache to write.
    TensorValue velocity = module.build(build, forward, weights, nullptr);
    // Without a sampling step the branches are left apart, so predict_cfg returns both of them
    // uncombined.
    if (current.with_step && current.branches == 2) velocity = build_guidance(build, current, velocity);
    current.prediction = swap_last_axes(build, velocity);
    // With no step in the graph the latent itself stands as the update.
    const TensorValue updated = current.with_step ? build_sampling_step(build, current) : current.latent;
    return {current.latent, current.prediction, updated};
}

// Evaluates the velocity once for the given branches, starting at branch offset, with one time per
// batch row. The result is laid out like the latent, [rows, channels, T], with the branches
// outermost.
std::vector<float> DitRuntime::Impl::predict(const std::vector<float>& latent, const std::vector<float>& times,
                                             std::int64_t branches, std::int64_t offset) {
    // Comes before the size checks, because it is what rejects a call without prepared
    // conditioning.
    State& current = ensure(branches, false, DitSampler::euler);
    const std::int64_t B = conditioning.batch;
    if (static_cast<std::int64_t>(latent.size()) != B * config.dit.out_channels * conditioning.frames || offset < 0 ||
        static_cast<std::int64_t>(times.size()) != B || branches + offset > conditioning.branches) {
        throw std::invalid_argument(message(" prediction input shape/branch mismatch"));
    }
    const auto start = std::chrono::steady_clock::now();
    // Switching branch keeps the graph but uploads that branch's conditions again.
    if (current.uploaded_offset != offset) upload_conditions(offset);
    core::write_tensor_f32(current.latent, latent);
    // The tensor has a row for each evaluated row, so with two branches the batch's times are
    // repeated.
    core::write_tensor_f32(current.time, time_features(times, current.time.shape.at(0)));
    if (current.row_index.valid()) {
        std::vector<std::int32_t> rows(static_cast<std::size_t>(B));
        // Rows of the chosen branch in the cached context: with B = 2 and offset = 1 they are 2
        // and 3.
        for (std::int64_t k = 0; k < B; ++k) rows[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(offset * B + k);
        core::write_tensor_i32(current.row_index, rows);
    }
    debug::timing_log_scalar(label + ".input_upload_ms",
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return current.denoiser->predict(0);
}

// Drops every graph and cached result but keeps the weights. Users go before what they read: the
// prefix graphs before the modulation bank, and the state before the sampling bank and the context
// tensors. Conditioning must be prepared again before the next prediction.
void DitRuntime::Impl::release_graphs() {
    prefix.reset();
    sequence.reset();
    modulation.reset();
    frequency_cache.reset();
    frequency_tensor = {};
    state.reset();
    sampling_bank.reset();
    context_kv.clear();
    context_graph.reset();
    context_cache.reset();
    prepared = false;
}

DitRuntime::DitRuntime(core::ExecutionContext& context, const assets::TensorSource& source, DitRuntimeConfig config,
                       const DitWeightNames& names)
    : impl_(std::make_unique<Impl>(context, source, std::move(config), names)) {}

// Defined here, where Impl is a complete type, as std::unique_ptr requires to delete it.
DitRuntime::~DitRuntime() = default;

void DitRuntime::prepare_conditioning(DitConditioning conditioning) { impl_->prepare(std::move(conditioning)); }

// Evaluates one branch with the same time for every batch row.
std::vector<float> DitRuntime::predict(const std::vector<float>& latent, float t, std::int64_t branch) {
    return impl_->predict(latent, std::vector<float>(static_cast<std::size_t>(impl_->conditioning.batch), t), 1,
                          branch);
}

// Evaluates the first two branches together and returns 2 * batch rows, the first branch's before
// the second's; combining them is left to the caller.
std::vector<float> DitRuntime::predict_cfg(const std::vector<float>& latent, float t) {
    return impl_->predict(latent, std::vector<float>(static_cast<std::size_t>(impl_->conditioning.batch), t), 2, 0);
}

std::vector<float> DitRuntime::sample(const DitSamplingRequest& request) { return impl_->sample(request); }

void DitRuntime::release_graphs() { impl_->release_graphs(); }

// Counts how often ensure has built a denoiser graph, so a steady value across calls shows that
// the graph is being reused.
std::uint64_t DitRuntime::graph_builds() const { return impl_->graph_builds; }

}  // namespace engine::modules
