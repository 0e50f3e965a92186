/*
 * Evaluates the DiT network once for a batch of token sequences, with conditioning given either as
 * times or as rows of a modulation bank. The bank is filled by prepare_modulations, which must run
 * before a prediction that names a bank row. Both paths keep their graph between calls and rebuild
 * it when the shape of the request changes; otherwise they just upload new values and compute. The
 * sequence graph reads the bank's tensor directly, so replacing the bank also drops that graph.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/core/tensor_transfer.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/conditioning/flow_mlp_modules.h"
#include "engine/modules/dit/dit_runtime_impl.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/flow/flow_sampler_graph.h"
#include "engine/modules/layout/slice_module.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

using Clock = std::chrono::steady_clock;

// These inputs are not marked as outputs, so their memory may be reused during a compute. That is
// why predict_sequence writes all inputs of its graph on every call, even when a value has not
// changed.
TensorValue input(core::ModuleBuildContext& context, ggml_type type, std::initializer_list<std::int64_t> dims) {
    TensorValue value = core::make_tensor(context, type, TensorShape::from_dims(dims));
    ggml_set_input(value.tensor);
    return value;
}

// A null pointer counts as -1, which no expected size can equal, so a missing vector fails the
// same comparison as one of the wrong length.
std::int64_t size_of(const std::vector<float>* values) {
    return values == nullptr ? -1 : static_cast<std::int64_t>(values->size());
}

}  // namespace

void DitRuntime::Impl::ensure_graph_frequencies() {
    // The cache member is set last, after the upload, so an exception on the way leaves it empty
    // and the next call starts over.
    if (frequency_cache) return;
    auto cache = std::make_unique<core::ConstantTensorCache>(context.backend(), context.config().threads,
                                                             label + ".frequencies", 1048576);
    cache->begin_graph();
    const auto half = static_cast<std::int64_t>(frequencies.size());
    // A model without frequencies still gets a tensor, holding a single 0, because the shape needs
    // at least one element.
    TensorValue tensor = cache->make_f32(TensorShape::from_dims({std::max<std::int64_t>(half, 1)}),
                                         half > 0 ? frequencies : std::vector<float>{0.0f});
    cache->finish_graph();
    cache->ensure_uploaded();
    frequency_cache = std::move(cache);
    frequency_tensor = tensor;
}

// Reads frequency_tensor, so ensure_graph_frequencies has to run before any graph that calls this
// is built. A time_scale of 1 adds no scaling node to the graph.
TensorValue DitRuntime::Impl::embed_time(core::ModuleBuildContext& build, const TensorValue& times,
                                         const std::vector<LinearWeights>& projections) const {
    if (projections.size() != 2) throw std::invalid_argument("DiT timestep embedding requires two projections");
    TensorValue t = times;
    if (config.time_scale != 1.0f) t = ScaleBiasModule({config.time_scale, 0.0f}).build(build, t);
    const TimestepEmbeddingModule embedding(
        {config.dit.time_frequency_width, config.dit.hidden_size, config.dit.norm_eps, 2});
    TimestepEmbeddingWeights weights;
    weights.freqs = frequency_tensor;
    weights.linear_1 = projections[0];
    weights.linear_2 = projections[1];
    return embedding.build(build, t, weights);
}

std::pair<std::int64_t, std::int64_t> DitRuntime::Impl::prepare_modulations(const std::vector<float>& times,
                                                                             const std::vector<float>& auxiliary,
                                                                             const std::vector<float>& global,
                                                                             DitOperationStats* stats) {
    const DitConfig& dit = config.dit;
    const auto n = static_cast<std::int64_t>(times.size());
    const std::int64_t G = dit.global_condition_width;
    const std::int64_t width = modulation_width();
    std::int64_t m = 0;
    bool valid = n >= 1 && (auxiliary.empty() || static_cast<std::int64_t>(auxiliary.size()) == n);
    if (G == 0) {
        valid = valid && global.empty();
    } else {
        // Global rows may be fewer than times as long as they divide them evenly. With G = 256,
        // 512 values make m = 2, which fits 6 times but not 5; 600 values also give m = 2 but fail
        // the product check. Testing m >= 1 first keeps the remainder from dividing by zero when
        // no global values were passed.
        m = static_cast<std::int64_t>(global.size()) / G;
        valid = valid && m >= 1 && m * G == static_cast<std::int64_t>(global.size()) && n % m == 0;
    }
    if (!valid) throw std::invalid_argument(message(" modulation conditioning shape mismatch"));
    // Values are compared exactly and as whole vectors. On a match the bank, the prefix histories
    // and the stats are left as they are; a single changed time recomputes all rows.
    if (modulation && modulation->last_times == times && modulation->last_auxiliary == auxiliary &&
        modulation->last_global == global) {
        return {n, width};
    }
    const auto start = Clock::now();
    ensure_graph_frequencies();
    const bool with_auxiliary = !auxiliary.empty();
    if (!modulation || modulation->rows != n || modulation->global_rows != m || modulation->auxiliary != with_auxiliary) {
        // The sequence graph was built on the bank's tensor, so it goes before the bank does. This
        // also lets the sequence key leave out the bank's row count: a bank of another size always
        // starts with no sequence graph.
        prefix.reset();
        sequence.reset();
        modulation.reset();
        auto next = std::make_unique<ModulationState>();
        next->rows = n;
        next->global_rows = m;
        next->auxiliary = with_auxiliary;
        next->graphs = std::make_unique<core::PreparedGraph>(
            context, core::PreparedGraphConfig{label + ".modulation", config.graph_context_bytes, config.graph_nodes,
                                               1048576});
        core::ModuleBuildContext build = next->graphs->build_context();
        DitForwardInputs forward;
        next->time = input(build, GGML_TYPE_F32, {n, 1});
        forward.time_embedding = embed_time(build, next->time, weights.time_mlp);
        if (with_auxiliary) {
            next->auxiliary_time = input(build, GGML_TYPE_F32, {n, 1});
            forward.auxiliary_embedding = embed_time(build, next->auxiliary_time, weights.auxiliary_mlp);
        }
        if (G != 0) {
            next->global = input(build, GGML_TYPE_F32, {m, G});
            forward.global_condition = next->global;
        }
        const TensorValue rows = module.build_modulations(build, forward, weights);
        // The bank lives in the persistent context rather than among the graph's temporary
        // tensors, because other graphs read it after this one has run. Its type comes from the
        // configuration and may differ from the type of the computed rows; the copy below
        // converts.
        next->bank = core::make_tensor(next->graphs->persistent_build_context(),
                                       static_cast<ggml_type>(config.modulation_type),
                                       TensorShape::from_dims({n, width}));
        next->graphs->allocate_persistent();
        ggml_tensor* copy = ggml_cpy(build.ggml, core::ensure_backend_addressable_layout(build, rows).tensor,
                                     next->bank.tensor);
        // The copy is the graph's end point: expanding from it pulls in the whole modulation
        // network, and nothing else would make the rows reach the bank.
        ggml_build_forward_expand(next->graphs->graph(0), copy);
        next->graphs->allocate();
        modulation = std::move(next);
    }
    if (prefix) {
        // Cached keys and values were made with the old modulation rows.
        prefix->forget_histories();
    }
    const double prepare = dit_elapsed_ms(start);
    const auto upload_start = Clock::now();
    core::write_tensor_f32(modulation->time, times);
    if (with_auxiliary) core::write_tensor_f32(modulation->auxiliary_time, auxiliary);
    if (G != 0) core::write_tensor_f32(modulation->global, global);
    const double upload = dit_elapsed_ms(upload_start);
    const auto compute_start = Clock::now();
    // Until the new rows are in, the bank matches no inputs.
    modulation->last_times.clear();
    modulation->graphs->compute(0);
    modulation->last_times = times;
    modulation->last_auxiliary = auxiliary;
    modulation->last_global = global;
    add_dit_stats(stats, prepare, upload, dit_elapsed_ms(compute_start), 0.0);
    return {n, width};
}

// Builds the graph from the key and leaves the request unread. Whatever shapes the graph therefore
// has to be part of SequenceKey, or a request that differs in it would be run on a graph made for
// another. The new state is moved into place at the end, after allocation.
void DitRuntime::Impl::build_sequence(const DitSequenceRequest& q, const SequenceKey& key) {
    const DitConfig& dit = config.dit;
    const std::int64_t R = key.rows, T = key.length, G = dit.global_condition_width;
    auto next = std::make_unique<SequenceState>();
    next->key = key;
    next->graphs = std::make_unique<core::PreparedGraph>(
        context, core::PreparedGraphConfig{label + ".sequence", config.graph_context_bytes, config.graph_nodes, 0});
    core::ModuleBuildContext build = next->graphs->build_context();
    DitForwardInputs forward;
    next->tokens = input(build, GGML_TYPE_F32, {R, T, dit.in_channels});
    forward.latent = next->tokens;
    next->positions = input(build, GGML_TYPE_I32, {T});
    forward.positions = next->positions;
    if (key.bank) {
        const std::int64_t rows = modulation->bank.shape.at(0), width = modulation->bank.shape.at(1);
        next->row_index = input(build, GGML_TYPE_I32, {R});
        // Looks up one bank row per sequence row, so the graph contains no time embedding at all
        // in this mode. Moving to another bank row takes new indices and no rebuild.
        forward.modulations = EmbeddingModule({rows, width}).build(build, next->row_index, modulation->bank);
    } else {
        next->time = input(build, GGML_TYPE_F32, {R, 1});
        forward.time_embedding = embed_time(build, next->time, weights.time_mlp);
        if (G != 0) {
            next->global = input(build, GGML_TYPE_F32, {R, G});
            forward.global_condition = next->global;
        }
        if (key.auxiliary) {
            next->auxiliary_time = input(build, GGML_TYPE_F32, {R, 1});
            forward.auxiliary_embedding = embed_time(build, next->auxiliary_time, weights.auxiliary_mlp);
        }
    }
    if (key.mask) {
        next->mask = input(build, GGML_TYPE_F16, {R, 1, T, T});
        forward.attention_mask = next->mask;
        // One factor per query position, shaped to spread over the remaining axes of the attention
        // output. It works as a pair with the mask: predict_sequence fills both from the same
        // bytes.
        next->row_visible = input(build, GGML_TYPE_F32, {R, T, 1, 1});
        forward.attention_row_scale = next->row_visible;
    }
    forward.output_start = key.output_start;
    forward.output_frames = key.output_count;
    TensorValue output = module.build(build, forward, weights, next->graphs->graph(0));
    if (key.cfg) {
        // In precision mode 1 the rounding comes before the split, so guidance combines values
        // that are already rounded.
        if (dit.precision_mode == 1) output = Bf16RoundModule{}.build(build, output);
        if (R % 2 != 0) throw std::invalid_argument(message(" CFG requires paired sequence branches"));
        next->scale = input(build, GGML_TYPE_F32, {1});
        // The first half of the rows goes in as p and the second as n: with R = 4 these are rows
        // 0-1 and rows 2-3. The output then has R / 2 rows, so the caller gets back half as many
        // rows as it passed in.
        const TensorValue p = core::ensure_backend_addressable_layout(build, SliceModule({0, 0, R / 2}).build(build, output));
        const TensorValue n =
            core::ensure_backend_addressable_layout(build, SliceModule({0, R / 2, R / 2}).build(build, output));
        output = FlowSamplerCfgGraphModule{}.build(build, p, n, next->scale);
    }
    next->output = core::ensure_backend_addressable_layout(build, output);
    ggml_set_output(next->output.tensor);
    ggml_build_forward_expand(next->graphs->graph(0), next->output.tensor);
    next->graphs->allocate();
    sequence = std::move(next);
    (void)q;
}

std::vector<float> DitRuntime::Impl::predict_sequence(const DitSequenceRequest& q, DitOperationStats* stats) {
    const DitConfig& dit = config.dit;
    const std::int64_t R = q.rows, T = q.length, G = dit.global_condition_width;
    // R and T are tested first, so the products below are made from positive counts. The output
    // range must end within the sequence: with T = 100, start 90 and count 10 pass, while start 95
    // and count 10 do not.
    if (R <= 0 || T <= 0 || size_of(q.tokens) != R * T * dit.in_channels || q.output_start < 0 ||
        q.output_count < 0 || q.output_start + q.output_count > T) {
        throw std::invalid_argument(message(" sequence shape/range mismatch"));
    }
    // A non-negative bank row selects the bank, and the times, auxiliary times and global
    // conditions in the request are then ignored.
    const bool bank = q.bank_row >= 0;
    if (!bank) {
        if (size_of(q.times) != R || (G != 0 && size_of(q.global_conditions) != R * G) ||
            (q.auxiliary_times != nullptr && size_of(q.auxiliary_times) != R)) {
            throw std::invalid_argument(message(" sequence conditioning shape mismatch"));
        }
    } else if (!modulation || modulation->rows < q.bank_row + R) {
        throw std::invalid_argument(message(" modulation bank row range mismatch"));
    }
    // Null and empty mean the same for both: positions fall back to 0 .. T - 1, and without a mask
    // the graph is built with no mask inputs.
    const bool positions = q.positions != nullptr && !q.positions->empty();
    const bool mask = q.attention_mask != nullptr && !q.attention_mask->empty();
    if ((positions && static_cast<std::int64_t>(q.positions->size()) != T) ||
        (mask && static_cast<std::int64_t>(q.attention_mask->size()) != R * T * T)) {
        throw std::invalid_argument(message(" sequence positions/mask shape mismatch"));
    }
    const auto start = Clock::now();
    if (!bank) ensure_graph_frequencies();
    const bool auxiliary = !bank && q.auxiliary_times != nullptr;
    // The output range is part of the key, so a caller that moves its window on each call pays for
    // a new graph each time. The guidance scale is not, since it is an ordinary input.
    const SequenceKey key{R, T, bank, auxiliary, mask, q.output_start, q.output_count, q.cfg};
    if (!sequence || !(sequence->key == key)) {
        // Releasing the old graph first means its memory and that of the new one are not held
        // together.
        sequence.reset();
        build_sequence(q, key);
    }
    const double prepare = dit_elapsed_ms(start);

    const auto upload_start = Clock::now();
    SequenceState& s = *sequence;
    core::write_tensor_f32(s.tokens, *q.tokens);
    if (s.scale.valid()) core::write_tensor_f32(s.scale, {q.guidance_scale});
    if (bank) {
        std::vector<std::int32_t> rows(static_cast<std::size_t>(R));
        for (std::int64_t k = 0; k < R; ++k) rows[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(q.bank_row + k);
        core::write_tensor_i32(s.row_index, rows);
    } else {
        core::write_tensor_f32(s.time, *q.times);
        if (auxiliary) core::write_tensor_f32(s.auxiliary_time, *q.auxiliary_times);
        if (G != 0) core::write_tensor_f32(s.global, *q.global_conditions);
    }
    std::vector<std::int32_t> position_values(static_cast<std::size_t>(T));
    for (std::int64_t i = 0; i < T; ++i) {
        position_values[static_cast<std::size_t>(i)] = positions ? (*q.positions)[static_cast<std::size_t>(i)]
                                                                 : static_cast<std::int32_t>(i);
    }
    core::write_tensor_i32(s.positions, position_values);
    if (mask) {
        // A query row that sees no key is opened on the device (its softmax would be NaN) and its
        // attention output zeroed by the row factor.
        const auto& bytes = *q.attention_mask;
        std::vector<float> values(bytes.size());
        std::vector<float> visible(static_cast<std::size_t>(R * T));
        const float blocked = -std::numeric_limits<float>::infinity();
        for (std::size_t row = 0; row < visible.size(); ++row) {
            bool any = false;
            for (std::int64_t k = 0; k < T; ++k) any = any || bytes[row * static_cast<std::size_t>(T) + static_cast<std::size_t>(k)] != 0;
            visible[row] = any ? 1.0f : 0.0f;
            for (std::int64_t k = 0; k < T; ++k) {
                const std::size_t i = row * static_cast<std::size_t>(T) + static_cast<std::size_t>(k);
                // With T = 3, the mask bytes 1 0 1 become 0, -inf, 0 with a row factor of 1. The
                // bytes 0 0 0 become 0, 0, 0 with a factor of 0, so the softmax is finite and its
                // result is dropped afterwards.
                values[i] = !any || bytes[i] != 0 ? 0.0f : blocked;
            }
        }
        core::write_tensor_f16(s.mask, values);
        core::write_tensor_f32(s.row_visible, visible);
    }
    const double upload = dit_elapsed_ms(upload_start);
    const auto compute_start = Clock::now();
    s.graphs->compute(0);
    const double compute = dit_elapsed_ms(compute_start);
    const auto read_start = Clock::now();
    std::vector<float> result = core::read_tensor_float(s.output.tensor);
    add_dit_stats(stats, prepare, upload, compute, dit_elapsed_ms(read_start));
    return result;
}

std::pair<std::int64_t, std::int64_t> DitRuntime::prepare_modulations(const std::vector<float>& times,
                                                                      const std::vector<float>& auxiliary_times,
                                                                      const std::vector<float>& global_conditions,
                                                                      DitOperationStats* stats) {
    return impl_->prepare_modulations(times, auxiliary_times, global_conditions, stats);
}

std::vector<float> DitRuntime::predict_sequence(const DitSequenceRequest& request, DitOperationStats* stats) {
    return impl_->predict_sequence(request, stats);
}

}  // namespace engine::modules
