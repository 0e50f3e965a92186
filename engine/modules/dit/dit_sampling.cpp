/*
 * Runs a whole sampling request for the DiT runtime: it turns the request into a time schedule,
 * lays out one upload table for each input that changes per step, and hands the latent and the
 * tables to the denoiser of the current state. The guidance and step builders create the inputs
 * these tables fill, so layouts on both sides must agree. Where the model allows it and the rows
 * fit, modulation rows for the whole schedule are computed beforehand into a bank that steps read
 * by index. The bank must exist before the state is fetched, since a banked graph reads its
 * storage.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "engine/core/tensor_transfer.h"
#include "engine/debug/trace_log.h"
#include "engine/modules/dit/dit_runtime_impl.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/flow/flow_sampler_graph.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "engine/sampling/torch_cuda_random.h"

namespace engine::modules {

using core::TensorShape;
using core::TensorValue;

namespace {

// With keep false the allocator may reuse the input's memory once its last reader has run, so such
// an input has to be written again before the next compute. The per-step inputs below are built
// that way; the guidance scale and the APG parameter are kept because sample writes them once.
TensorValue graph_input(core::ModuleBuildContext& context, const TensorShape& shape, bool keep) {
    TensorValue value = core::make_tensor(context, GGML_TYPE_F32, shape);
    ggml_set_input(value.tensor);
    // Written once per call and read by every step: the allocator must not lend its memory.
    if (keep) ggml_set_output(value.tensor);
    return value;
}

// Times i = 0 .. steps of a generated schedule (every row the same).
std::vector<float> generated_times(DitTimeSchedule kind, std::int64_t steps, float shift) {
    // There is one more time than there are steps, because step i goes from entry i to entry i +
    // 1. The caller guarantees steps >= 1, so the division by n is defined.
    std::vector<float> times(static_cast<std::size_t>(steps + 1));
    const float n = static_cast<float>(steps);
    for (std::int64_t i = 0; i <= steps; ++i) {
        const float fraction = static_cast<float>(i) / n;
        float t = fraction;
        if (kind == DitTimeSchedule::cosine) {
            // Rises from 0 to 1, slowly at first: with 4 steps, i = 2 gives 1 - cos(0.785), about
            // 0.293, where the linear schedule gives 0.5.
            t = 1.0f - std::cos((fraction * 0.5f) * 3.1415927f);
        } else if (kind == DitTimeSchedule::shifted) {
            // Runs downwards, unlike the other two kinds: i = 0 gives 1 and the last entry gives
            // 0. With 4 steps and shift 3, i = 2 gives u = 0.5 and t = 1.5 / 2 = 0.75. The
            // denominator equals shift * u + (1 - u), which stays positive because sample rejects
            // a shift that is not above zero.
            const float u = 1.0f - fraction;
            t = (u * shift) / ((shift - 1.0f) * u + 1.0f);
        }
        times[static_cast<std::size_t>(i)] = t;
    }
    return times;
}

// Sampling banks larger than this keep computing the modulation rows inside every step: the bank
// grows with the step count, which a request chooses.
constexpr std::int64_t kSamplingBankMaxBytes = std::int64_t{64} << 20;
// The bank's first capacity in rows (bounded by the bytes above): step counts up to it share one
// sampling graph.
constexpr std::int64_t kSamplingBankMinRows = 16;
// Rows of one product in the bank's graph: fewer than the column count from which the CPU back end
// switches to its tiled products, so each row has the bits the per-step graph gives it.
constexpr std::int64_t kSamplingBankSliceRows = 16;
constexpr std::uint64_t kSamplingBankContextBytes = 1048576;

// The most rows of `width` modulations a bank holds.
std::int64_t sampling_bank_max_rows(std::int64_t width) {
    // Rounds down, so a full bank stays within the byte limit. A width of 149504 floats takes
    // 598016 bytes per row, and 67108864 / 598016 gives 112 rows.
    return kSamplingBankMaxBytes / (width * static_cast<std::int64_t>(sizeof(float)));
}

// Describes a table of equal blocks, one per step, so its size must be a multiple of steps. The
// result holds a raw pointer into the table: the vector has to stay alive and unresized until the
// denoiser has finished with the sequence.
template <typename T>
FlowSamplerStepUpload step_upload(const TensorValue& target, const std::vector<T>& table, std::uint64_t steps) {
    const std::uint64_t bytes = table.size() * sizeof(T);
    return {target, 0, bytes / steps, table.data(), bytes};
}

}  // namespace

TensorValue DitRuntime::Impl::build_guidance(core::ModuleBuildContext& build, State& current,
                                             const TensorValue& velocity) {
    const std::int64_t B = conditioning.batch;
    current.guidance_scale = graph_input(build, TensorShape::from_dims({1}), true);
    // The velocity batch holds two halves of B rows: the first goes to the guidance module as p,
    // the second as n. This runs for two-branch states, where the batch is 2 * B.
    const TensorValue p = SliceModule({0, 0, B}).build(build, velocity);
    const TensorValue n = SliceModule({0, B, B}).build(build, velocity);
    if (config.guidance == DitGuidance::cfg) return FlowSamplerCfgGraphModule{}.build(build, p, n, current.guidance_scale);
    current.apg_time = graph_input(build, TensorShape::from_dims({B, 1, 1}), false);
    current.apg_parameter = graph_input(build, TensorShape::from_dims({1}), true);
    // The latent has its second and third axes swapped relative to the velocity, so it is
    // transposed before the two are combined. The reference is then latent - time * p: a latent of
    // 0.8, a velocity of 0.5 and a time of 0.4 give 0.6.
    const TensorValue x = core::ensure_backend_addressable_layout(
        build, TransposeModule({{0, 2, 1, 3}, 3}).build(build, current.latent));
    MulModule mul;
    mul.broadcast_rhs = true;
    const TensorValue p_dense = core::ensure_backend_addressable_layout(build, p);
    const TensorValue scaled = mul.build(build, p_dense, current.apg_time);
    const TensorValue reference =
        core::wrap_tensor(ggml_sub(build.ggml, x.tensor, scaled.tensor), x.shape, GGML_TYPE_F32);
    return FlowSamplerApgGraphModule({1, 2}).build(build, p_dense, core::ensure_backend_addressable_layout(build, n),
                                                    reference, current.guidance_scale, current.apg_parameter,
                                                    current.apg_mask);
}

TensorValue DitRuntime::Impl::build_sampling_step(core::ModuleBuildContext& build, State& current) {
    const std::int64_t B = conditioning.batch;
    // The meaning of this input depends on the sampler: sample uploads the current time for
    // ping-pong and the signed difference to the next time for Euler. A change here needs the
    // matching change in the upload list.
    current.step = graph_input(build, TensorShape::from_dims({B, 1, 1}), false);
    if (current.sampler == DitSampler::ping_pong) {
        current.noise = graph_input(build, current.latent.shape, false);
        current.next_time = graph_input(build, TensorShape::from_dims({B, 1, 1}), false);
        return FlowSamplerPingPongGraphModule{}.build(build, current.latent, current.prediction, current.noise,
                                                      current.step, current.next_time);
    }
    // Both Euler settings are 1 for a single branch outside precision mode 1, and 0 as soon as
    // there are two branches or the mode is 1.
    const std::int32_t round = current.branches == 1 && config.dit.precision_mode != 1 ? 1 : 0;
    return FlowSamplerEulerGraphModule({round, round}).build(build, current.latent, current.prediction, current.step);
}

// Returns 0 when no bank can be used, which sample takes as the sign to upload time features per
// step instead. Otherwise there is one row per step and batch entry: 50 steps with a batch of 2
// need 100 rows. A global condition rules the bank out, because its rows are built from time
// features alone.
std::int64_t DitRuntime::Impl::sampling_bank_rows(std::int64_t steps) const {
    const DitConfig& dit = config.dit;
    if (dit.modulation != 1 || dit.global_condition_width != 0 || !weights.final_modulation.weight.valid()) return 0;
    const std::int64_t rows = steps * conditioning.batch;
    return rows <= sampling_bank_max_rows(modulation_width()) ? rows : 0;
}

std::int64_t DitRuntime::Impl::modulation_width() const {
    // Six vectors of hidden size per layer plus two for the final layer. With 24 layers and a
    // hidden size of 1024 this is 146 * 1024 = 149504 floats.
    return (6 * config.dit.num_layers + 2) * config.dit.hidden_size;
}

void DitRuntime::Impl::ensure_sampling_bank(std::int64_t rows) {
    const DitConfig& dit = config.dit;
    const std::int64_t width = modulation_width();
    if (!sampling_bank || rows > sampling_bank->capacity) {
        // Capacity at least doubles on growth, so slowly rising step counts do not replace the
        // storage each time: a first request for 10 rows gets 16, a later one for 20 gets 32. The
        // byte limit caps the result, and it still covers rows because sampling_bank_rows has
        // already turned away larger requests.
        const std::int64_t most = sampling_bank_max_rows(width);
        const std::int64_t grown = sampling_bank ? 2 * sampling_bank->capacity : kSamplingBankMinRows;
        if (state && state->banked) state.reset();  // its graph reads the old storage
        sampling_bank.reset();
        auto next = std::make_unique<SamplingBank>();
        next->capacity = std::min(std::max(rows, grown), most);
        next->storage = std::make_unique<core::ConstantTensorCache>(context.backend(), context.config().threads,
                                                                    label + ".sampling_bank", kSamplingBankContextBytes);
        next->storage->begin_graph();
        next->bank = next->storage->make_f32(TensorShape::from_dims({next->capacity, width}),
                                             std::vector<float>(static_cast<std::size_t>(next->capacity * width), 0.0f));
        next->storage->finish_graph();
        next->storage->ensure_uploaded();
        sampling_bank = std::move(next);
    }
    SamplingBank& bank = *sampling_bank;
    // The storage may hold more rows than are in use, so a new count within the capacity rebuilds
    // just the graph that fills it. The tensor stays where it is, and a banked sampling state
    // remains usable.
    if (bank.rows == rows) return;
    bank.graphs.reset();
    bank.rows = 0;
    const std::int64_t D = dit.time_frequency_width;
    auto graphs = std::make_unique<core::PreparedGraph>(
        context, core::PreparedGraphConfig{label + ".sampling_modulation", config.graph_context_bytes,
                                           config.graph_nodes, 0});
    core::ModuleBuildContext build = graphs->build_context();
    const TensorValue features = graph_input(build, TensorShape::from_dims({rows, D}), false);
    ggml_tensor* target = bank.bank.tensor;
    // Each slice reads its own rows of the features and copies its product into the same rows of
    // the bank. For 40 rows the slices start at 0, 16 and 32 and hold 16, 16 and 8 rows.
    for (std::int64_t first = 0; first < rows; first += kSamplingBankSliceRows) {
        const std::int64_t n = std::min(kSamplingBankSliceRows, rows - first);
        DitForwardInputs forward;
        forward.time_features = core::wrap_tensor(ggml_view_2d(build.ggml, features.tensor, D, n, features.tensor->nb[1],
                                                               static_cast<std::size_t>(first) * features.tensor->nb[1]),
                                                  TensorShape::from_dims({n, D}), GGML_TYPE_F32);
        const TensorValue part = module.build_modulations(build, forward, weights);
        ggml_tensor* rows_of = ggml_view_2d(build.ggml, target, width, n, target->nb[1],
                                            static_cast<std::size_t>(first) * target->nb[1]);
        ggml_build_forward_expand(graphs->graph(0),
                                  ggml_cpy(build.ggml, core::ensure_backend_addressable_layout(build, part).tensor, rows_of));
    }
    graphs->allocate();
    bank.graphs = std::move(graphs);
    bank.features = features;
    bank.rows = rows;
}

std::vector<float> DitRuntime::Impl::sample(const DitSamplingRequest& request) {
    if (!prepared) throw std::logic_error(message(" conditioning has not been prepared"));
    const std::int64_t B = conditioning.batch, T = conditioning.frames, Cl = config.dit.out_channels;
    const std::int64_t N = request.steps;
    if (static_cast<std::int64_t>(request.latent.size()) != B * Cl * T || N < 1 ||
        !std::isfinite(request.guidance_scale)) {
        throw std::invalid_argument(message(" invalid sampling inputs"));
    }
    const auto start = std::chrono::steady_clock::now();
    // A scale of exactly 1 needs no second branch, so the batch is not doubled; every other finite
    // value, 0 included, runs both.
    const std::int64_t branches = request.guidance_scale == 1.0f ? 1 : 2;
    const std::int64_t bank_rows = sampling_bank_rows(N);
    // This has to come before ensure: growing the bank drops a banked state, which would leave the
    // reference taken below dangling.
    if (bank_rows > 0) ensure_sampling_bank(bank_rows);
    State& current = ensure(branches, true, request.sampler, bank_rows > 0);

    std::vector<float> schedule = request.schedule;
    if (schedule.empty()) {
        if (!std::isfinite(request.shift) || !(request.shift > 0.0f)) {
            throw std::invalid_argument(message(" invalid schedule shift"));
        }
        const std::vector<float> row = generated_times(request.schedule_kind, N, request.shift);
        for (std::int64_t b = 0; b < B; ++b) schedule.insert(schedule.end(), row.begin(), row.end());
    }
    if (static_cast<std::int64_t>(schedule.size()) != B * (N + 1)) {
        throw std::invalid_argument(message(" schedule shape mismatch"));
    }
    const bool ping_pong = request.sampler == DitSampler::ping_pong;
    if (ping_pong && request.rng_counter == nullptr) {
        throw std::invalid_argument(message(" ping-pong sampling requires an RNG counter"));
    }
    const auto steps = static_cast<std::size_t>(N);
    const auto rows = static_cast<std::size_t>(B);
    // The schedule is stored batch row by batch row, while the uploads need the B values of a step
    // side by side, so these tables are transposed. With B = 2 and N = 3, row 1 at step 2 is read
    // from index 6 and written to index 5.
    std::vector<float> now(steps * rows), next(steps * rows), delta(steps * rows), network(steps * rows);
    for (std::size_t i = 0; i < steps; ++i) {
        for (std::size_t b = 0; b < rows; ++b) {
            const float t = schedule[b * (steps + 1) + i];
            const float t_next = schedule[b * (steps + 1) + i + 1];
            if (!std::isfinite(t) || !std::isfinite(t_next)) {
                throw std::invalid_argument(message(" non-finite sampling schedule"));
            }
            now[i * rows + b] = t;
            next[i * rows + b] = t_next;
            delta[i * rows + b] = t_next - t;
            // The scale applies to what the network sees; the sampler's own times and differences
            // stay unscaled.
            network[i * rows + b] = t * request.time_scale;
        }
    }
    // Everything is checked: from here on the device state changes.
    if (current.uploaded_offset != 0) upload_conditions(0);
    if (current.guidance_scale.valid()) core::write_tensor_f32(current.guidance_scale, {request.guidance_scale});
    if (current.apg_parameter.valid()) core::write_tensor_f32(current.apg_parameter, {request.apg_orthogonal_mix});
    if (current.row_index.valid()) {
        std::vector<std::int32_t> indices(rows);
        for (std::size_t b = 0; b < rows; ++b) indices[b] = static_cast<std::int32_t>(b);
        core::write_tensor_i32(current.row_index, indices);
    }
    std::vector<float> features;
    std::vector<float> noise;
    // With a bank: B rows of time features per step for the bank, and per step the bank rows each
    // evaluated row reads; without: the time input's rows per step.
    const std::int64_t time_rows = bank_rows > 0 ? B : current.time.shape.at(0);
    std::vector<std::int32_t> bank_index;
    const auto latent_count = static_cast<std::size_t>(B * Cl * T);
    for (std::size_t i = 0; i < steps; ++i) {
        const std::vector<float> step_times(network.begin() + static_cast<std::ptrdiff_t>(i * rows),
                                            network.begin() + static_cast<std::ptrdiff_t>((i + 1) * rows));
        const std::vector<float> block = time_features(step_times, time_rows);
        features.insert(features.end(), block.begin(), block.end());
        if (bank_rows > 0) {
            // Both branches of a batch entry share one bank row, hence the remainder. With B = 2
            // and two branches, step 3 gets the indices 6, 7, 6, 7.
            for (std::int64_t r = 0; r < current.branches * B; ++r) {
                bank_index.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(i) * B + r % B));
            }
        }
        if (ping_pong) {
            // Noise for the whole run is drawn up front, one block per step, and the caller's
            // counter moves on after each draw so that the next step gets different numbers. It
            // ends past the last draw, ready for the caller's following request.
            const std::vector<float> draw = sampling::generate_torch_cuda_tensor_iterator_randn(
                latent_count, request.seed, *request.rng_counter, request.sampling_policy,
                sampling::TorchRandnPrecision::f32);
            noise.insert(noise.end(), draw.begin(), draw.end());
            *request.rng_counter += sampling::torch_cuda_tensor_iterator_offset_blocks(latent_count, request.sampling_policy);
        }
    }

    FlowSamplerGraphSequence sequence;
    sequence.steps = static_cast<std::uint64_t>(N);
    if (bank_rows > 0) {
        // The features are written on each request, even when the bank's graph is reused, since
        // the times may differ. Synchronizing before the denoiser starts makes sure the rows are
        // complete when the first step reads them.
        core::write_tensor_f32(sampling_bank->features, features);
        if (sampling_bank->graphs->compute(0) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error(message(" sampling graph execution failed"));
        }
        sampling_bank->graphs->synchronize();
        sequence.uploads.push_back(step_upload(current.bank_row, bank_index, sequence.steps));
    } else {
        sequence.uploads.push_back(step_upload(current.time, features, sequence.steps));
    }
    sequence.uploads.push_back(step_upload(current.step, ping_pong ? now : delta, sequence.steps));
    if (current.apg_time.valid()) sequence.uploads.push_back(step_upload(current.apg_time, now, sequence.steps));
    if (ping_pong) {
        sequence.uploads.push_back(step_upload(current.noise, noise, sequence.steps));
        sequence.uploads.push_back(step_upload(current.next_time, next, sequence.steps));
    }
    // The upload entries point into the local vectors above, which live until this call has
    // returned.
    std::vector<float> result = current.denoiser->sample(request.latent, sequence);
    debug::timing_log_scalar(label + ".total_ms",
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
}

}  // namespace engine::modules
