#include "engine/models/chatterbox/voice_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/assets/tensor_conversion.h"
#include "engine/audio/channel_layout.h"
#include "engine/audio/mel_spectrogram_frontend.h"
#include "engine/audio/soxr_resampler.h"
#include "engine/core/cpu_features.h"
#include "engine/core/worker_threads.h"
#include "ggml-cpu-ext-libm.h"

#if QUILLMARSH_X86_DISPATCH
#include <immintrin.h>
#endif
#if QUILLMARSH_ARM_NEON
#include <arm_neon.h>
#endif

namespace engine::models::chatterbox {
namespace {

constexpr std::int64_t lstm_layer_count = 3;
constexpr std::size_t trim_step = 512;
constexpr std::size_t trim_frame = 2048;
constexpr float trim_top_db = 20.0f;

constexpr std::size_t kRowBlock = 32;  // rows whose sums stay in registers over the whole depth

// The transpose of a rows x depth matrix in blocks of kRowBlock rows (the last one narrower), each
// block depth-major and contiguous: row j0 + r of the block at j0 holds its step-k weight at
// [j0·depth + k·width + r]. A block's weights are read front to back, as the prefetchers expect,
// instead of one short run per 4 KB of a whole transposed matrix.
std::vector<float> row_blocks(const std::vector<float>& matrix, std::size_t rows, std::size_t depth) {
    std::vector<float> out(rows * depth);
    for (std::size_t j0 = 0; j0 < rows; j0 += kRowBlock) {
        const std::size_t width = std::min(kRowBlock, rows - j0);
        float* block = out.data() + j0 * depth;
        for (std::size_t r = 0; r < width; ++r) {
            const float* row = matrix.data() + (j0 + r) * depth;
            for (std::size_t k = 0; k < depth; ++k) {
                block[k * width + r] = row[k];
            }
        }
    }
    return out;
}

VoiceEncoderLstmPlan::Layer plan_lstm_layer(const VoiceEncoderLayerWeights& layer, std::int64_t input_size,
                                            std::int64_t hidden_size) {
    const auto in = static_cast<std::size_t>(input_size);
    const auto hid = static_cast<std::size_t>(hidden_size);
    const std::size_t rows = 4 * hid;
    VoiceEncoderLstmPlan::Layer plan{row_blocks(layer.weight_ih, rows, in), row_blocks(layer.weight_hh, rows, hid),
                                     std::vector<double>(rows)};
    for (std::size_t j = 0; j < rows; ++j) {
        plan.bias[j] = static_cast<double>(layer.bias_ih[j]) + static_cast<double>(layer.bias_hh[j]);
    }
    return plan;
}

// The products of the recurrence over one block of `width` rows (row_blocks): sums[r] +=
// Σ_k block[k·width + r]·x[k] for r < width, k in increasing order, in double. A float times a
// float is exact in double, so the fused multiply-add of the vector form rounds each step as the
// separate product and sum do: every form gives the same bits.
void accumulate_block_scalar(double* sums, const float* block, std::size_t width, const float* x, std::size_t depth) {
    for (std::size_t k = 0; k < depth; ++k) {
        const double xk = x[k];
        const float* column = block + k * width;
        for (std::size_t r = 0; r < width; ++r) {
            sums[r] += static_cast<double>(column[r]) * xk;
        }
    }
}

#if QUILLMARSH_X86_DISPATCH
// A whole block of kRowBlock rows.
QUILLMARSH_X86_TARGET("avx2,fma") void accumulate_block_avx2(double* sums, const float* block, const float* x,
                                                               std::size_t depth) {
    __m256d acc[kRowBlock / 4];
    for (std::size_t v = 0; v < kRowBlock / 4; ++v) acc[v] = _mm256_loadu_pd(sums + 4 * v);
    const float* column = block;
    for (std::size_t k = 0; k < depth; ++k, column += kRowBlock) {
        const __m256d xk = _mm256_set1_pd(static_cast<double>(x[k]));
        for (std::size_t v = 0; v < kRowBlock / 4; ++v) {
            acc[v] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(column + 4 * v)), xk, acc[v]);
        }
    }
    for (std::size_t v = 0; v < kRowBlock / 4; ++v) _mm256_storeu_pd(sums + 4 * v, acc[v]);
}
#endif

#if QUILLMARSH_ARM_NEON
// A whole block of kRowBlock rows, two doubles to a register.
void accumulate_block_neon(double* sums, const float* block, const float* x, std::size_t depth) {
    float64x2_t acc[kRowBlock / 2];
    for (std::size_t v = 0; v < kRowBlock / 2; ++v) acc[v] = vld1q_f64(sums + 2 * v);
    const float* column = block;
    for (std::size_t k = 0; k < depth; ++k, column += kRowBlock) {
        const float64x2_t xk = vdupq_n_f64(static_cast<double>(x[k]));
        for (std::size_t v = 0; v < kRowBlock / 4; ++v) {
            const float32x4_t c = vld1q_f32(column + 4 * v);
            acc[2 * v] = vfmaq_f64(acc[2 * v], vcvt_f64_f32(vget_low_f32(c)), xk);
            acc[2 * v + 1] = vfmaq_f64(acc[2 * v + 1], vcvt_high_f64_f32(c), xk);
        }
    }
    for (std::size_t v = 0; v < kRowBlock / 2; ++v) vst1q_f64(sums + 2 * v, acc[v]);
}
#endif

void accumulate_block(double* sums, const float* block, std::size_t width, const float* x, std::size_t depth) {
#if QUILLMARSH_X86_DISPATCH
    if (core::cpu_has_avx2_fma() && width == kRowBlock) {
        accumulate_block_avx2(sums, block, x, depth);
        return;
    }
#endif
#if QUILLMARSH_ARM_NEON
    if (width == kRowBlock) {
        accumulate_block_neon(sums, block, x, depth);
        return;
    }
#endif
    accumulate_block_scalar(sums, block, width, x, depth);
}

// 1 / (1 + expf(-x)) of each value, in place.
void sigmoid_row(float* values, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) values[k] = -values[k];
    ggml_cpu_vec_expf(static_cast<std::int64_t>(n), values, values);
    for (std::size_t k = 0; k < n; ++k) values[k] = 1.0f / (1.0f + values[k]);
}

// What one window's layers reuse: the pre-activations of every step, the layers' outputs and the
// cell state.
struct LstmScratch {
    std::vector<double> pre;
    std::vector<float> input;
    std::vector<float> output;
    std::vector<float> c;
    std::vector<float> gates;
    std::vector<float> cell;  // tanh of the cell state
};

// Pre-activations accumulate in double so the float recurrence stays stable over a window.
// Each row sums the bias, then its input terms, then its recurrent terms, each in column order.
// The input halves of all steps are known before the recurrence starts and are made first, one
// block of rows at a time over every step, while that block's weights are in cache. Reads
// scratch.input (steps × in), leaves the hidden states in scratch.output (steps × hidden).
void run_lstm_layer(const VoiceEncoderLstmPlan::Layer& layer, std::size_t in, std::size_t hid, std::size_t steps,
                    LstmScratch& scratch) {
    const std::size_t rows = 4 * hid;
    scratch.pre.resize(steps * rows);
    for (std::size_t t = 0; t < steps; ++t) {
        std::copy(layer.bias.begin(), layer.bias.end(), scratch.pre.begin() + static_cast<std::ptrdiff_t>(t * rows));
    }
    for (std::size_t j = 0; j < rows; j += kRowBlock) {
        const std::size_t width = std::min(kRowBlock, rows - j);
        for (std::size_t t = 0; t < steps; ++t) {
            accumulate_block(scratch.pre.data() + t * rows + j, layer.w_ih.data() + j * in, width,
                             scratch.input.data() + t * in, in);
        }
    }
    scratch.output.assign(steps * hid, 0.0f);
    scratch.c.assign(hid, 0.0f);
    scratch.gates.resize(rows);
    scratch.cell.resize(hid);
    std::vector<float> zeros(hid, 0.0f);
    float* c = scratch.c.data();
    float* gates = scratch.gates.data();
    float* cell = scratch.cell.data();
    for (std::size_t t = 0; t < steps; ++t) {
        const float* previous = t == 0 ? zeros.data() : scratch.output.data() + (t - 1) * hid;
        float* h = scratch.output.data() + t * hid;
        double* sums = scratch.pre.data() + t * rows;
        for (std::size_t j = 0; j < rows; j += kRowBlock) {
            accumulate_block(sums + j, layer.w_hh.data() + j * hid, std::min(kRowBlock, rows - j), previous, hid);
        }
        for (std::size_t j = 0; j < rows; ++j) {
            gates[j] = static_cast<float>(sums[j]);
        }
        // Gates i, f, g, o in turn: sigmoid, sigmoid, tanh, sigmoid, each a whole row.
        float* i = gates;
        float* f = gates + hid;
        float* g = gates + 2 * hid;
        float* o = gates + 3 * hid;
        sigmoid_row(i, 2 * hid);
        ggml_cpu_vec_tanhf(static_cast<std::int64_t>(hid), g, g);
        sigmoid_row(o, hid);
        for (std::size_t k = 0; k < hid; ++k) {
            c[k] = f[k] * c[k] + i[k] * g[k];
        }
        ggml_cpu_vec_tanhf(static_cast<std::int64_t>(hid), cell, c);
        for (std::size_t k = 0; k < hid; ++k) {
            h[k] = o[k] * cell[k];
        }
    }
}

void normalize_to_unit_length(std::vector<float>& values) {
    double sum = 0.0;
    for (float v : values) {
        sum += static_cast<double>(v) * static_cast<double>(v);
    }
    const float norm = static_cast<float>(std::sqrt(std::max(sum, 1e-12)));
    for (float& v : values) {
        v /= norm;
    }
}

// Silence at both ends is cut in 512-sample steps: a 2048-sample frame counts as voiced when its
// level is within 20 dB of the loudest frame. Empty when nothing is voiced.
std::vector<float> trim_silence(const std::vector<float>& samples) {
    const std::size_t n = samples.size();
    const std::size_t frames = n / trim_step + 1;
    std::vector<float> levels(frames);
    float loudest = 0.0f;
    for (std::size_t j = 0; j < frames; ++j) {
        // Frame j covers padded samples [512 j, 512 j + 2048), with 1024 zeros padded on each side.
        double sum = 0.0;
        const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(j * trim_step) - static_cast<std::ptrdiff_t>(trim_frame / 2);
        for (std::size_t i = 0; i < trim_frame; ++i) {
            const std::ptrdiff_t at = begin + static_cast<std::ptrdiff_t>(i);
            if (at >= 0 && at < static_cast<std::ptrdiff_t>(n)) {
                const double v = samples[static_cast<std::size_t>(at)];
                sum += v * v;
            }
        }
        levels[j] = static_cast<float>(std::sqrt(sum * (1.0 / static_cast<double>(trim_frame))));
        loudest = std::max(loudest, levels[j]);
    }
    if (loudest == 0.0f) {
        return {};
    }
    std::size_t first = frames;
    std::size_t last = 0;
    for (std::size_t j = 0; j < frames; ++j) {
        if (20.0f * std::log10(std::max(levels[j], 1e-10f) / loudest) > -trim_top_db) {
            first = std::min(first, j);
            last = j;
        }
    }
    if (first == frames) {
        return {};
    }
    const std::size_t begin = first * trim_step;
    const std::size_t end = std::min((last + 1) * trim_step, n);
    if (begin >= end) {
        return {};
    }
    return {samples.begin() + static_cast<std::ptrdiff_t>(begin), samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

engine::audio::MelSpectrogramFrontendConfig mel_frontend_config(const VoiceEncoderConfig& config) {
    engine::audio::MelSpectrogramFrontendConfig frontend;
    frontend.sample_rate = config.sample_rate;
    frontend.n_fft = config.n_fft;
    frontend.hop_length = config.hop_length;
    frontend.win_length = config.win_length;
    frontend.n_mels = config.n_mels;
    frontend.f_min = 0.0f;
    frontend.f_max = static_cast<float>(config.sample_rate) / 2.0f;
    frontend.mel_norm = 1;
    frontend.stft_pad_mode = static_cast<engine::audio::STFTPadMode>(0);
    frontend.window = 1;
    frontend.center = true;
    frontend.pre_pad = engine::audio::FrontendPrePad::none;
    frontend.mel_accumulation = engine::audio::MelAccumulation::dense_float;
    frontend.spectrum = engine::audio::SpectrumKind::power;
    frontend.magnitude_epsilon = 0.0f;
    frontend.log_floor = 1e-5;
    frontend.log_precision = 0;
    frontend.log_kind = engine::audio::MelLogKind::none;
    frontend.layout = 1;
    frontend.resampler = engine::audio::FrontendResampler::none;
    frontend.require_mono = false;
    frontend.min_samples = 0;
    frontend.drop_last_frames = 0;
    frontend.max_frames = 0;
    frontend.frame_multiple = 1;
    frontend.pad_value = 0.0f;
    frontend.dynamic_range = 0.0f;
    frontend.offset = 0.0f;
    frontend.scale = 1.0f;
    return frontend;
}

}  // namespace

VoiceEncoderWindowPlan plan_voice_encoder_windows(std::int64_t frames, const VoiceEncoderConfig& config) {
    if (frames < 1) {
        throw std::runtime_error("voice encoder requires positive frame count");
    }
    const std::int64_t partial = config.partial_frames;
    const double step_exact =
        (static_cast<double>(config.sample_rate) / static_cast<double>(config.rate)) / static_cast<double>(partial);
    const auto step = static_cast<std::int64_t>(std::round(step_exact));
    if (step < 1 || step > partial) {
        throw std::runtime_error("invalid voice encoder frame_step");
    }
    const std::int64_t x = std::max<std::int64_t>(frames - partial + step, 0);
    std::int64_t windows = x / step;
    const std::int64_t remainder = x % step;
    // A last, partial window is kept when it covers enough of its frames.
    if (frames - partial + step < step ||
        static_cast<float>(remainder + partial - step) / static_cast<float>(partial) >= config.min_coverage) {
        ++windows;
    }
    return {step, windows, partial + step * (windows - 1)};
}

std::vector<VoiceEncoderTensorShape> voice_encoder_tensor_shapes() {
    std::vector<VoiceEncoderTensorShape> shapes;
    for (std::int64_t layer = 0; layer < lstm_layer_count; ++layer) {
        const std::string suffix = "_l" + std::to_string(layer);
        shapes.push_back({"lstm.weight_ih" + suffix, {1024, layer == 0 ? 40 : 256}});
        shapes.push_back({"lstm.weight_hh" + suffix, {1024, 256}});
        shapes.push_back({"lstm.bias_ih" + suffix, {1024}});
        shapes.push_back({"lstm.bias_hh" + suffix, {1024}});
    }
    shapes.push_back({"proj.weight", {256, 256}});
    shapes.push_back({"proj.bias", {256}});
    shapes.push_back({"similarity_weight", {1}});
    shapes.push_back({"similarity_bias", {1}});
    return shapes;
}

void check_voice_encoder_weights(const engine::assets::TensorSource& source) {
    for (const VoiceEncoderTensorShape& tensor : voice_encoder_tensor_shapes()) {
        engine::assets::validate_expected_shape(tensor.name, source.require_metadata(tensor.name).shape, tensor.shape);
    }
}

std::shared_ptr<VoiceEncoderWeights> load_voice_encoder_weights(const engine::assets::TensorSource& source) {
    const std::vector<VoiceEncoderTensorShape> shapes = voice_encoder_tensor_shapes();
    std::size_t next = 0;
    const auto read = [&] {
        const VoiceEncoderTensorShape& tensor = shapes[next++];
        return source.require_f32(tensor.name, tensor.shape);
    };
    auto weights = std::make_shared<VoiceEncoderWeights>();
    for (std::int64_t layer = 0; layer < lstm_layer_count; ++layer) {
        VoiceEncoderLayerWeights& loaded = weights->layers.emplace_back();
        loaded.weight_ih = read();
        loaded.weight_hh = read();
        loaded.bias_ih = read();
        loaded.bias_hh = read();
    }
    weights->proj_weight = read();
    weights->proj_bias = read();
    weights->similarity_weight = read();
    weights->similarity_bias = read();
    return weights;
}

std::vector<float> compute_voice_encoder_mel(const std::vector<float>& samples, const VoiceEncoderConfig& config,
                                             std::size_t threads) {
    return engine::audio::get_cached_mel_spectrogram_frontend(mel_frontend_config(config))
        ->extract_mono(samples, threads)
        .values;
}

VoiceEncoderComponent::VoiceEncoderComponent(std::shared_ptr<const VoiceEncoderWeights> weights,
                                             engine::core::BackendConfig backend)
    : weights_(std::move(weights)), backend_(std::move(backend)) {
    if (!weights_) {
        throw std::runtime_error("VoiceEncoderComponent requires weights");
    }
    if (static_cast<std::int64_t>(weights_->layers.size()) != lstm_layer_count) {
        throw std::runtime_error("VoiceEncoderComponent expects 3 LSTM layers");
    }
    auto plan = std::make_shared<VoiceEncoderLstmPlan>();
    std::int64_t layer_input = weights_->config.n_mels;
    for (const VoiceEncoderLayerWeights& layer : weights_->layers) {
        plan->layers.push_back(plan_lstm_layer(layer, layer_input, weights_->config.hidden_size));
        layer_input = weights_->config.hidden_size;
    }
    lstm_plan_ = std::move(plan);
}

VoiceEncoderComponent VoiceEncoderComponent::load_from_source(const engine::assets::TensorSource& source,
                                                              engine::core::BackendConfig backend) {
    return VoiceEncoderComponent(load_voice_encoder_weights(source), std::move(backend));
}

std::vector<float> VoiceEncoderComponent::embed_utterance_from_audio(const engine::runtime::AudioBuffer& audio) const {
    const VoiceEncoderConfig& cfg = config();
    if (audio.sample_rate < 1 || audio.channels < 1 || audio.samples.empty()) {
        throw std::runtime_error("VoiceEncoderComponent requires non-empty audio");
    }
    std::vector<float> mono = audio.channels == 1
                                  ? audio.samples
                                  : engine::audio::mixdown_interleaved_to_mono_average(
                                        audio.samples, audio.channels, engine::audio::MonoMixAccumulation::float_sum);
    if (audio.sample_rate != cfg.sample_rate) {
        engine::audio::SoxrResampleOptions options;
        options.caller = "Chatterbox voice encoder";
        options.fallback = "linear resampling";
        mono = engine::audio::resample_mono_soxr_or_linear(mono, audio.sample_rate, static_cast<int>(cfg.sample_rate),
                                                           options);
    }
    const std::vector<float> trimmed = trim_silence(mono);
    // Less than one hop of audio makes no full mel frame (and too little for the reflective
    // padding of the front end), so it counts as nothing left after trimming.
    if (static_cast<std::int64_t>(trimmed.size()) < cfg.hop_length) {
        return std::vector<float>(static_cast<std::size_t>(cfg.embedding_size), 0.0f);
    }
    // the session's thread count, as the windows below take it
    return embed_mel_frames(
        compute_voice_encoder_mel(trimmed, cfg, static_cast<std::size_t>(std::max(backend_.threads, 0))));
}

std::vector<float> VoiceEncoderComponent::embed_mel_frames(const std::vector<float>& mel) const {
    const VoiceEncoderConfig& cfg = config();
    const std::int64_t frames = static_cast<std::int64_t>(mel.size()) / cfg.n_mels;
    const VoiceEncoderWindowPlan plan = plan_voice_encoder_windows(frames, cfg);
    const std::int64_t partial = cfg.partial_frames;
    const std::int64_t step = plan.step;
    const std::int64_t windows = plan.windows;
    const std::int64_t target = plan.target_frames;
    const auto mels = static_cast<std::size_t>(cfg.n_mels);
    std::vector<float> padded(static_cast<std::size_t>(target) * mels, 0.0f);
    std::copy_n(mel.begin(), static_cast<std::size_t>(std::min(frames, target)) * mels, padded.begin());

    const auto hidden = static_cast<std::size_t>(cfg.hidden_size);
    const auto embedding = static_cast<std::size_t>(cfg.embedding_size);
    // Windows are independent: they run on the session's threads, and their embeddings are
    // summed afterwards in window order, so the mean does not depend on the thread count.
    std::vector<std::vector<float>> window_embeddings(static_cast<std::size_t>(std::max<std::int64_t>(windows, 0)));
    const auto embed_window = [&](std::size_t k) {
        const auto begin = padded.begin() + static_cast<std::ptrdiff_t>(k * static_cast<std::size_t>(step) * mels);
        LstmScratch scratch;
        scratch.input.assign(begin, begin + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(partial) * mels));
        std::size_t input = mels;
        for (const VoiceEncoderLstmPlan::Layer& layer : lstm_plan_->layers) {
            run_lstm_layer(layer, input, hidden, static_cast<std::size_t>(partial), scratch);
            std::swap(scratch.input, scratch.output);
            input = hidden;
        }
        const float* final_hidden = scratch.input.data() + (static_cast<std::size_t>(partial) - 1) * hidden;
        std::vector<float> e(embedding);
        for (std::size_t r = 0; r < embedding; ++r) {
            double sum = weights_->proj_bias[r];
            for (std::size_t c = 0; c < hidden; ++c) {
                sum += static_cast<double>(weights_->proj_weight[r * hidden + c]) * static_cast<double>(final_hidden[c]);
            }
            e[r] = static_cast<float>(sum);
            if (cfg.final_relu && e[r] < 0.0f) {
                e[r] = 0.0f;
            }
        }
        normalize_to_unit_length(e);
        window_embeddings[k] = std::move(e);
    };
    engine::core::run_parallel_chunks(window_embeddings.size(), embed_window,
                                      static_cast<std::size_t>(std::max(backend_.threads, 0)));
    std::vector<float> mean(embedding, 0.0f);
    for (const std::vector<float>& e : window_embeddings) {
        for (std::size_t r = 0; r < embedding; ++r) {
            mean[r] += e[r];
        }
    }
    for (float& v : mean) {
        v /= static_cast<float>(windows);
    }
    normalize_to_unit_length(mean);
    return mean;
}

}  // namespace engine::models::chatterbox
