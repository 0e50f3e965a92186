/*
 * Turns a pitch curve with one value per frame into a waveform with U values per frame, by summing
 * harmonics of the pitch with noise and folding them into one channel. hift_harmonic_source packs
 * the inputs into a SourceContext and hands it to one of three generators, which check sizes, take
 * H start values and then H·L noise values. They differ in phase: sine_gen accumulates it per
 * sample, causal_sine_gen2 per frame and holds the sine, sine_gen2 per frame and interpolates
 * between frames. Accumulation is sequential and runs first on the calling thread; workers then
 * write disjoint output ranges, so nothing needs a lock.
 */
#include "engine/modules/vocoder/hift_harmonic_source.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/core/worker_threads.h"
#include "engine/sampling/torch_cuda_random.h"

namespace engine::modules {
namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.2831855f;
// Samples (or drawn values) a worker takes at least: below that a thread costs more than it saves.
constexpr std::size_t kMinSamplesPerWorker = 16384;
// Samples of one block of the per-sample phase walk (sine_gen).
constexpr std::int64_t kCycleBlock = 4096;

// Error texts of one generator, so that check_inputs can be shared while each variant still
// reports under its own name.
struct SourceMessages {
    const char* f0;
    const char* count;
};

// Read-only inputs of one call, shared by every worker. It holds references to the pitch and the
// merge weights, so it must not outlive them. length has to equal frames × per_frame: the
// generators find a sample's frame as n / per_frame and rely on that staying below frames.
struct SourceContext {
    const std::vector<float>& f0;
    std::int64_t frames;     // T
    std::int64_t per_frame;  // U
    std::int64_t length;     // L
    std::int64_t harmonics;  // H
    float amplitude;         // A
    float noise_std;         // S
    float threshold;         // V
    float rate;              // R
    const std::vector<float>& merge_weight;
    float merge_bias;
    std::size_t threads;  // as the caller asked: 0 is one per processor

    // The comparison is strict, so a pitch equal to the threshold counts as unvoiced.
    float voiced(float f) const { return f > threshold ? 1.0f : 0.0f; }
    // Voiced frames get noise_std, unvoiced ones a third of the sine amplitude. With amplitude 0.1
    // and noise_std 0.003 that is 0.003 against about 0.033, so noise carries the signal where the
    // sines are gated off.
    float noise_amplitude(float uv) const { return uv * noise_std + (1.0f - uv) * amplitude / 3.0f; }
    // tanh(B + Σ W[h]·x_h), summed in increasing h.
    float merge(const float* x) const {
        float sum = merge_bias;
        for (std::int64_t h = 0; h < harmonics; ++h) sum += merge_weight[h] * x[h];
        return std::tanh(sum);
    }
};

// body(x, begin, end) over contiguous ranges of [0, items) on the context's threads; x is the
// worker's own H floats of scratch.
template <typename Body>
void for_sample_ranges(const SourceContext& s, std::size_t items, Body&& body) {
    const std::size_t workers = core::resolve_worker_count(s.threads, items, kMinSamplesPerWorker);
    core::run_worker_ranges(items, workers, [&](std::size_t, std::size_t begin, std::size_t end) {
        // Allocated once per range rather than per sample; no two workers share it, and the body
        // overwrites all H entries before merging.
        std::vector<float> x(static_cast<std::size_t>(s.harmonics));
        body(x.data(), static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
    });
}

// Each drawn value depends only on its own position in the stream, so a range filled on its own
// holds what one call over every position gives.
std::vector<float> draw_uniform(const SourceContext& s, std::size_t count, std::uint64_t seed, std::uint64_t offset) {
    std::vector<float> values(count);
    for_sample_ranges(s, count, [&](float*, std::int64_t begin, std::int64_t end) {
        // Shifting the offset by begin places this range at its own position in the stream, which
        // is what makes the result independent of the thread count.
        sampling::fill_torch_cuda_uniform(values.data() + begin, static_cast<std::size_t>(end - begin), seed,
                                          offset + static_cast<std::uint64_t>(begin));
    });
    return values;
}

std::vector<float> draw_randn(const SourceContext& s, std::size_t count, std::uint64_t seed, std::uint64_t offset) {
    std::vector<float> values(count);
    for_sample_ranges(s, count, [&](float*, std::int64_t begin, std::int64_t end) {
        sampling::fill_torch_cuda_randn(values.data() + begin, static_cast<std::size_t>(end - begin), seed,
                                        sampling::TorchRandnPrecision::f32, offset + static_cast<std::uint64_t>(begin));
    });
    return values;
}

// Runs before anything is indexed, since the generators read f0 and the supplied noise without
// further checks. Supplied noise must hold exactly H + H·L values: 9 harmonics over 960 samples
// need 9 + 8640 = 8649.
void check_inputs(const SourceContext& s, const std::vector<float>* noise, const SourceMessages& messages) {
    if (static_cast<std::int64_t>(s.f0.size()) != s.frames) throw std::runtime_error(messages.f0);
    if (noise && static_cast<std::int64_t>(noise->size()) != s.harmonics + s.harmonics * s.length) {
        throw std::runtime_error(messages.count);
    }
}

// The start values take the first H positions, either of the supplied noise or of the stream.
// Noise drawn afterwards therefore begins past them, so the two never reuse the same random
// values.
std::vector<float> start_values(const SourceContext& s, const std::vector<float>* noise, std::uint64_t seed,
                                std::uint64_t offset) {
    if (noise) return {noise->begin(), noise->begin() + s.harmonics};
    return sampling::generate_torch_cuda_uniform(static_cast<std::size_t>(s.harmonics), seed, offset);
}

std::vector<float> supplied_noise(const SourceContext& s, const std::vector<float>& noise) {
    return {noise.begin() + s.harmonics, noise.end()};
}

std::vector<float> sine_gen(const SourceContext& s, const std::vector<float>* noise, std::uint64_t seed,
                            std::uint64_t offset) {
    check_inputs(s, noise, {"HiFT F0 shape mismatch", "HiFT source random value count mismatch"});
    const std::int64_t H = s.harmonics;
    std::vector<float> phase = start_values(s, noise, seed, offset);
    // Maps a uniform value from [0, 1) to a phase from -π up to π: 0.25 becomes -π/2.
    for (float& p : phase) p = -kPi + kTwoPi * p;
    // The fundamental starts at phase zero; only the overtones keep a random start.
    if (H > 0) phase[0] = 0.0f;
    // Harmonic-major noise.
    const std::vector<float> e =
        noise ? supplied_noise(s, *noise) : draw_randn(s, static_cast<std::size_t>(H * s.length), seed, offset + H);
    // Each frame's cycle increment per harmonic, and the cycles where each block of samples
    // starts: the running cycle is the one sequential part, so one cheap pass walks it and the
    // blocks then replay it from their starts side by side, every value as one walk gives it.
    std::vector<float> step(static_cast<std::size_t>(s.frames * H));
    for (std::int64_t t = 0; t < s.frames; ++t) {
        // In cycles per sample: at a rate of 24000, a pitch of 200 and h = 2 give 600 / 24000 =
        // 0.025. Both walks below read these same floats.
        for (std::int64_t h = 0; h < H; ++h) step[t * H + h] = (s.f0[t] * static_cast<float>(h + 1)) / s.rate;
    }
    // Rounded up, so a short last block is counted: 10000 samples make 3 blocks, the last with
    // 1808 samples.
    const std::int64_t blocks = (s.length + kCycleBlock - 1) / kCycleBlock;
    std::vector<float> starts(static_cast<std::size_t>(blocks * H), 0.0f);
    std::vector<float> cycle(H, 0.0f);
    for (std::int64_t n = 0; n < s.length; ++n) {
        // Saved before sample n's increment is added, because the replay adds that increment
        // itself; saving it afterwards would count one step twice at every block start.
        if (n % kCycleBlock == 0) std::copy(cycle.begin(), cycle.end(), starts.begin() + n / kCycleBlock * H);
        const float* increment = step.data() + n / s.per_frame * H;
        for (std::int64_t h = 0; h < H; ++h) {
            const float c = cycle[h] + increment[h];
            // Keeps only the fraction of a cycle. The sine is unchanged by whole cycles, and a
            // small value does not lose float precision as the audio gets longer.
            cycle[h] = c - std::floor(c);
        }
    }
    std::vector<float> out(s.length);
    const std::size_t workers =
        core::resolve_worker_count(s.threads, static_cast<std::size_t>(s.length), kMinSamplesPerWorker);
    // The work is split by whole blocks because a cycle value is known only at block starts. The
    // worker count still comes from the number of samples, so short audio does not spread over
    // many threads.
    core::run_parallel_chunks(
        static_cast<std::size_t>(blocks),
        [&](std::size_t block) {
            std::vector<float> running(starts.begin() + static_cast<std::ptrdiff_t>(block) * H,
                                       starts.begin() + static_cast<std::ptrdiff_t>(block + 1) * H);
            std::vector<float> x(H);
            const std::int64_t begin = static_cast<std::int64_t>(block) * kCycleBlock;
            const std::int64_t end = std::min(begin + kCycleBlock, s.length);
            for (std::int64_t n = begin; n < end; ++n) {
                const float uv = s.voiced(s.f0[n / s.per_frame]);
                const float amp = s.noise_amplitude(uv);
                const float* increment = step.data() + n / s.per_frame * H;
                for (std::int64_t h = 0; h < H; ++h) {
                    // Must stay the same arithmetic in the same order as the first walk; otherwise
                    // rounding would make the phase jump where one block ends and the next begins.
                    float c = running[h] + increment[h];
                    c = c - std::floor(c);
                    running[h] = c;
                    // uv gates only the sine. The cycle advances in unvoiced frames too, by
                    // whatever their pitch gives, so phase is not reset when voicing returns.
                    x[h] = s.amplitude * std::sin(kTwoPi * c + phase[h]) * uv + amp * e[h * s.length + n];
                }
                out[n] = s.merge(x.data());
            }
        },
        workers);
    return out;
}

// Frame phases Q[t][h] by interpolating the per-sample normalised frequency at
// frame centres and accumulating; `each_frame(t, Q_t)` sees every frame right
// after its accumulation.
template <typename Visit>
void frame_phases(const SourceContext& s, const std::vector<float>& start, Visit&& each_frame) {
    const std::int64_t H = s.harmonics;
    const std::int64_t U = s.per_frame;
    // Normalised frequency at sample i, in cycles per sample with whole cycles dropped. It is
    // constant within a frame, so it is looked up from the frame's pitch instead of being stored
    // for all L samples.
    auto frequency = [&](std::int64_t i, std::int64_t h) {
        const std::int64_t t = std::clamp<std::int64_t>(i / U, 0, s.frames - 1);
        float r = std::fmod(s.f0[t] * static_cast<float>(h + 1) / s.rate, 1.0f);
        if (i == 0) r += start[h];
        return r;
    };
    std::vector<float> running(H, 0.0f);
    std::vector<float> q(H);
    for (std::int64_t t = 0; t < s.frames; ++t) {
        // The centre of frame t in sample coordinates. With U = 480 and t = 1 it is 719.5, so
        // samples 719 and 720 are averaged with weight 0.5 each; both lie in frame 1, and the
        // result is that frame's own frequency.
        const float pos = (static_cast<float>(t) + 0.5f) * static_cast<float>(U) - 0.5f;
        const float lo = std::floor(pos);
        const float w = pos - lo;
        const std::int64_t lo_index = static_cast<std::int64_t>(lo);
        const std::int64_t i0 = std::max<std::int64_t>(lo_index, 0);
        // The upper neighbour can fall past the end, as in the last frame when U is 1, so it is
        // held at the last sample.
        const std::int64_t i1 = std::min<std::int64_t>(lo_index + 1, s.length - 1);
        for (std::int64_t h = 0; h < H; ++h) {
            running[h] = running[h] + (frequency(i0, h) * (1.0f - w) + frequency(i1, h) * w);
            // running sums one per-sample frequency per frame, so multiplying by U gives the
            // cycles passed over whole frames, and 2π turns them into radians. The phase is left
            // unwrapped, which sine_gen2 needs for its interpolation.
            q[h] = (running[h] * kTwoPi) * static_cast<float>(U);
        }
        // q is reused for the next frame, so a visitor has to use or copy it before returning.
        each_frame(t, q);
    }
}

std::vector<float> causal_sine_gen2(const SourceContext& s, const std::vector<float>* noise, std::uint64_t seed,
                                    std::uint64_t offset) {
    check_inputs(s, noise,
                 {"HiFT CausalSineGen2 F0 shape mismatch", "HiFT CausalSineGen2 source random value count mismatch"});
    const std::int64_t H = s.harmonics;
    const std::vector<float> start = start_values(s, noise, seed, offset);
    // Sample-major uniform noise.
    const std::vector<float> e =
        noise ? supplied_noise(s, *noise) : draw_uniform(s, static_cast<std::size_t>(H * s.length), seed, offset + H);
    // One sine value per frame and harmonic, already gated by voicing. All samples of a frame
    // share it, so within a frame only the noise changes.
    std::vector<float> sines(static_cast<std::size_t>(s.frames * H));
    frame_phases(s, start, [&](std::int64_t t, const std::vector<float>& q) {
        const float uv = s.voiced(s.f0[t]);
        for (std::int64_t h = 0; h < H; ++h) sines[t * H + h] = s.amplitude * std::sin(q[h]) * uv;
    });
    std::vector<float> out(s.length);
    for_sample_ranges(s, static_cast<std::size_t>(s.length), [&](float* x, std::int64_t begin, std::int64_t end) {
        for (std::int64_t n = begin; n < end; ++n) {
            const std::int64_t t = n / s.per_frame;
            const float amp = s.noise_amplitude(s.voiced(s.f0[t]));
            for (std::int64_t h = 0; h < H; ++h) x[h] = sines[t * H + h] + amp * e[n * H + h];
            out[n] = s.merge(x);
        }
    });
    return out;
}

std::vector<float> sine_gen2(const SourceContext& s, const std::vector<float>* noise, std::uint64_t seed,
                             std::uint64_t offset, const std::optional<sampling::TorchCudaSamplingPolicy>& policy) {
    check_inputs(s, noise, {"HiFT SineGen2 source shape mismatch", "HiFT SineGen2 source shape mismatch"});
    const std::int64_t H = s.harmonics;
    const std::int64_t T = s.frames;
    std::vector<float> start = start_values(s, noise, seed, offset);
    if (H > 0) start[0] = 0.0f;
    // All frame phases are kept, because a sample also needs the phase of the following frame,
    // which is not known during the accumulation.
    std::vector<float> phases(T * H);
    frame_phases(s, start, [&](std::int64_t t, const std::vector<float>& q) {
        std::copy(q.begin(), q.end(), phases.begin() + t * H);
    });

    const std::size_t count = static_cast<std::size_t>(H * s.length);
    std::vector<float> e;
    bool harmonic_major = false;
    if (noise) {
        e = supplied_noise(s, *noise);
    } else if (policy) {
        e.resize(count);
        // Here the stream advances by the offset the policy assigns to a draw of H values, not by
        // H itself. The whole tensor is filled in one call rather than in ranges, and its layout
        // is harmonic-major, unlike the other two noise sources.
        sampling::fill_torch_cuda_tensor_iterator_randn(
            e.data(), count, seed,
            offset + sampling::torch_cuda_tensor_iterator_offset_blocks(static_cast<std::uint64_t>(H), *policy),
            *policy, sampling::TorchRandnPrecision::f32);
        harmonic_major = true;
    } else {
        e = draw_randn(s, count, seed, offset + H);
    }

    std::vector<float> out(s.length);
    const float per_frame = static_cast<float>(s.per_frame);
    for_sample_ranges(s, static_cast<std::size_t>(s.length), [&](float* x, std::int64_t begin, std::int64_t end) {
        for (std::int64_t n = begin; n < end; ++n) {
            const float uv = s.voiced(s.f0[n / s.per_frame]);
            const float amp = s.noise_amplitude(uv);
            // The sample's position measured between frame centres. With U = 480, sample 480 gives
            // about 0.501, so it mixes frames 0 and 1 almost equally.
            const float q = (static_cast<float>(n) + 0.5f) / per_frame - 0.5f;
            const float lo = std::floor(q);
            const float w = q - lo;
            const std::int64_t lo_index = static_cast<std::int64_t>(lo);
            // Before the first centre and after the last there is only one neighbour, so both
            // indices clamp to the same frame and its phase is held. Sample 0 gives q of about
            // -0.499 and lo_index -1, hence k0 = k1 = 0.
            const std::int64_t k0 = lo_index < 0 ? 0 : std::min(lo_index, T - 1);
            const std::int64_t k1 = lo_index < -1 ? 0 : std::min(lo_index + 1, T - 1);
            for (std::int64_t h = 0; h < H; ++h) {
                // Interpolation is right only on unwrapped phases. Between 6.2 and 6.4 the
                // midpoint is 6.3; had 6.4 been wrapped to about 0.117, it would be about 3.16,
                // half a turn off.
                const float phase = phases[k0 * H + h] * (1.0f - w) + phases[k1 * H + h] * w;
                const float noise_value = harmonic_major ? e[h * s.length + n] : e[n * H + h];
                x[h] = s.amplitude * std::sin(phase) * uv + amp * noise_value;
            }
            out[n] = s.merge(x);
        }
    });
    return out;
}

}  // namespace

std::int64_t hift_samples_per_frame(const HiftVocoderConfig& config) {
    std::int64_t samples = config.istft_hop_length;
    for (std::int64_t rate : config.upsample_rates) samples *= rate;
    return samples;
}

std::vector<float> hift_harmonic_source(const HiftVocoderWeights& weights, const std::vector<float>& f0,
                                        std::int64_t frames, std::uint64_t seed, std::uint64_t offset,
                                        const std::vector<float>* noise,
                                        const std::optional<sampling::TorchCudaSamplingPolicy>& policy,
                                        std::size_t threads) {
    const HiftVocoderConfig& config = weights.config;
    const std::int64_t per_frame = hift_samples_per_frame(config);
    // H is harmonic_count + 1, so the merge weights must cover the fundamental as well as the
    // overtones. The references stay valid because the context is used only within this call. A
    // source layer without a bias value makes at(0) throw.
    const SourceContext context{f0,
                                frames,
                                per_frame,
                                per_frame * frames,
                                config.harmonic_count + 1,
                                config.sine_amplitude,
                                config.noise_std,
                                config.voiced_threshold,
                                static_cast<float>(config.sample_rate),
                                weights.source_linear.weight_values,
                                weights.source_linear.bias_values.at(0),
                                threads};
    // Only sine_gen2 receives the policy; any kind not named here runs sine_gen.
    switch (config.source_kind) {
        case HiftSourceKind::sine_gen2: return sine_gen2(context, noise, seed, offset, policy);
        case HiftSourceKind::causal_sine_gen2: return causal_sine_gen2(context, noise, seed, offset);
        default: return sine_gen(context, noise, seed, offset);
    }
}

}  // namespace engine::modules
