/*
 * Turns a reference recording into the inputs of the voice networks, using plain CPU arithmetic. A
 * recording is mixed down and resampled to the rate a feature needs, and the mono samples then go
 * to the prompt mel or the speaker filterbank. Neither feature function takes a rate, so the
 * caller must have resampled to the matching constant first. The hash works on the untouched
 * buffer and needs none of the other steps.
 */
#include "engine/models/cosyvoice3/cosyvoice3_reference_audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "engine/audio/channel_layout.h"
#include "engine/audio/kaldi_fbank.h"
#include "engine/audio/mel_filterbank.h"
#include "engine/audio/sinc_resampler.h"
#include "engine/audio/stft.h"

namespace engine::models::cosyvoice3 {

namespace {

constexpr std::int64_t k_mel_fft = 1920;
constexpr std::int64_t k_mel_hop = 480;
constexpr std::int64_t k_mel_pad = (k_mel_fft - k_mel_hop) / 2;  // 720
// A real signal's spectrum has 1920 / 2 + 1 = 961 distinct bins.
constexpr std::int64_t k_mel_bins = k_mel_fft / 2 + 1;

// Index i of a signal of n >= 2 samples mirrored at both ends, as often as it takes.
std::int64_t reflect_index(std::int64_t i, std::int64_t n) {
    // One trip to the far end and back, without repeating either end sample. For n = 4 the period
    // is 6: index -1 becomes 5 and then 1, and index 4 becomes 2. A single sample would give a
    // period of 0 and a division by zero, hence the minimum of 2.
    const std::int64_t period = 2 * n - 2;
    std::int64_t r = i % period;
    // The remainder of a negative index is negative or zero in C++, so it is shifted into the
    // range from 0 to period - 1.
    if (r < 0) r += period;
    return r < n ? r : period - r;
}

}  // namespace

std::uint64_t cosyvoice3_audio_hash(const runtime::AudioBuffer& audio) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    // Each value is mixed in before the multiplication, so the key depends on the order of the
    // samples as well as on their values.
    auto fold = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    fold(static_cast<std::uint64_t>(static_cast<std::int64_t>(audio.sample_rate)));
    fold(static_cast<std::uint64_t>(static_cast<std::int64_t>(audio.channels)));
    fold(static_cast<std::uint64_t>(audio.samples.size()));
    // Bit patterns are compared, not numbers: 0.0 and -0.0 give different keys.
    for (const float v : audio.samples) fold(std::bit_cast<std::uint32_t>(v));
    return h;
}

std::vector<float> cosyvoice3_mono_resampled(const runtime::AudioBuffer& audio, std::int32_t rate) {
    if (audio.sample_rate <= 0 || audio.channels <= 0 || audio.samples.empty()) {
        throw std::runtime_error("CosyVoice3 requires non-empty reference audio");
    }
    std::vector<float> mono =
        audio::mixdown_interleaved_to_mono_average(audio.samples, audio.channels, audio::MonoMixAccumulation::float_sum);
    // At the wanted rate the mixdown is returned as it is, with no filter applied.
    if (audio.sample_rate == rate) return mono;
    audio::TorchaudioSincHannResampleOptions options;
    options.lowpass_filter_width = 6;
    options.rolloff = 0.99;
    options.kernel_dtype = audio::TorchaudioKernelDtype::float64;
    options.accumulate_in_double = 1;
    return audio::resample_mono_torchaudio_sinc_hann(mono, audio.sample_rate, rate, options);
}

CosyVoice3PromptMel cosyvoice3_prompt_mel(const std::vector<float>& samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < 2) throw std::runtime_error("CosyVoice3 reference audio is too short for prompt mel");
    // For 24000 samples this is 1 + (24000 + 1440 - 1920) / 480 = 50 frames. Below 480 samples the
    // numerator is negative, but the division truncates to 0, so even 2 samples yield one frame;
    // the zero fill then extends 1442 padded samples to 1920.
    const std::int64_t frames = 1 + (n + 2 * k_mel_pad - k_mel_fft) / k_mel_hop;
    // Padded by reflection, then zero-filled so the last frame lies wholly inside.
    const std::int64_t length = std::max(n + 2 * k_mel_pad, (frames - 1) * k_mel_hop + k_mel_fft);
    std::vector<float> padded(static_cast<std::size_t>(length), 0.0f);
    // Shifting by the padding puts sample 0 at position 720. A recording shorter than the padding
    // is mirrored several times over.
    for (std::int64_t i = 0; i < n + 2 * k_mel_pad; ++i) {
        padded[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(reflect_index(i - k_mel_pad, n))];
    }

    audio::STFTConfig stft_config;
    stft_config.n_fft = k_mel_fft;
    stft_config.hop_length = k_mel_hop;
    stft_config.win_length = static_cast<std::uint64_t>(k_mel_fft);
    // The signal is already padded by hand above; centring here would pad it a second time and
    // change the frame count.
    stft_config.center = false;
    stft_config.window = audio::STFTWindowKind::hann_periodic;
    const audio::AudioTensor spectrum = audio::STFT{}.compute_complex(
        padded, audio::get_cached_stft_window(stft_config), 1, length, stft_config, 1);

    audio::MelFilterbankConfig mel_config;
    mel_config.sample_rate = k_cosyvoice3_prompt_mel_rate;
    mel_config.n_fft = k_mel_fft;
    mel_config.n_mels = k_cosyvoice3_prompt_mel_bands;
    mel_config.f_min = 0.0f;
    mel_config.f_max = 0.0f;
    mel_config.slaney_norm = true;
    // Each band is summed over its non-zero bins only (a few dozen of 961).
    const audio::SparseMelFilterbank filterbank = audio::MelFilterbank{}.build_sparse(mel_config);

    // Spectrum {1, bins, frames, 2}: magnitudes per frame, bin-contiguous.
    std::vector<double> magnitude(static_cast<std::size_t>(k_mel_bins));
    CosyVoice3PromptMel mel;
    mel.frames = frames;
    mel.values.resize(static_cast<std::size_t>(frames * k_cosyvoice3_prompt_mel_bands));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t k = 0; k < k_mel_bins; ++k) {
            // Frames vary faster than bins in the spectrum. With 50 frames, bin 3 of frame 7 has
            // its real part at (3 × 50 + 7) × 2 = 314 and its imaginary part at 315.
            const std::size_t at = static_cast<std::size_t>((k * frames + f) * 2);
            const float re = spectrum.data[at];
            const float im = spectrum.data[at + 1];
            magnitude[static_cast<std::size_t>(k)] = std::sqrt(static_cast<double>(re * re + im * im + 1e-9f));
        }
        for (std::int64_t j = 0; j < k_cosyvoice3_prompt_mel_bands; ++j) {
            const float* row = filterbank.weights.data() + j * k_mel_bins;
            double sum = 0.0;
            // The band's range is half-open: the end bin itself is not read. Weights outside it
            // are zero, so skipping them leaves the sum unchanged.
            for (std::int64_t k = filterbank.starts[static_cast<std::size_t>(j)];
                 k < filterbank.ends[static_cast<std::size_t>(j)]; ++k) {
                sum += static_cast<double>(row[k]) * magnitude[static_cast<std::size_t>(k)];
            }
            // The floor keeps the logarithm finite for silent bands; the lowest possible value is
            // about -11.51.
            mel.values[static_cast<std::size_t>(f * k_cosyvoice3_prompt_mel_bands + j)] =
                static_cast<float>(std::log(std::max(sum, 1e-5)));
        }
    }
    return mel;
}

CosyVoice3SpeakerFbank cosyvoice3_speaker_fbank(const std::vector<float>& samples) {
    audio::KaldiFbankOptions options;
    options.sample_rate = k_cosyvoice3_tokenizer_rate;
    options.num_mels = static_cast<std::int32_t>(k_cosyvoice3_fbank_bins);
    options.frame_length_ms = 25.0f;
    options.frame_shift_ms = 10.0f;
    options.window_type = audio::KaldiWindowType::povey;
    options.lfr_m = 1;
    options.lfr_n = 1;
    options.preemphasis = 0.97f;
    options.low_freq = 20.0f;
    options.high_freq = 0.0f;
    options.remove_dc_offset = true;
    options.scale_to_int16_range = false;
    options.apply_cmvn = false;
    const audio::KaldiFbankFeatures features = audio::extract_kaldi_fbank(samples, options);
    // The loops below index with the constant bin count, so another dimension must be refused, and
    // at least one frame is needed to divide by.
    if (features.frames < 1 || features.dim != k_cosyvoice3_fbank_bins) {
        throw std::runtime_error("CosyVoice3 reference audio is too short for CAMPPlus");
    }
    CosyVoice3SpeakerFbank out;
    out.frames = features.frames;
    out.values = features.values;
    const std::size_t bins = static_cast<std::size_t>(k_cosyvoice3_fbank_bins);
    // Each bin takes two passes, since the mean needs every frame before the first can be changed.
    // Values 1 and 3 over two frames become -1 and 1; a single frame becomes all zeros.
    for (std::size_t b = 0; b < bins; ++b) {
        double mean = 0.0;
        for (std::int64_t f = 0; f < out.frames; ++f) mean += out.values[static_cast<std::size_t>(f) * bins + b];
        mean /= static_cast<double>(out.frames);
        for (std::int64_t f = 0; f < out.frames; ++f) {
            float& v = out.values[static_cast<std::size_t>(f) * bins + b];
            v = static_cast<float>(v - mean);
        }
    }
    return out;
}

}  // namespace engine::models::cosyvoice3
