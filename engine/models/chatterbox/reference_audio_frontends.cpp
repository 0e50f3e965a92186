/*
 * Binds the engine's resamplers, mel front end and CAM++ encoder to the settings this model family
 * needs, so that callers pass audio and no options. Prompt audio goes through a cached 24 kHz mel
 * front end. Speaker audio is brought to 16 kHz, turned into filterbank frames and passed to the
 * encoder, which returns the embedding. The encoder wrapper keeps a bare pointer to its execution
 * context, so the context must outlive the wrapper and its copies.
 */
#include "engine/models/chatterbox/reference_audio_frontends.h"

#include <stdexcept>
#include <utility>

#include "engine/audio/mel_spectrogram_frontend.h"
#include "engine/audio/reference_audio_frontend.h"
#include "engine/audio/sinc_resampler.h"
#include "engine/audio/soxr_resampler.h"

namespace engine::models::chatterbox::components {

namespace {

constexpr int kSpeakerRate = 16000;
constexpr std::size_t kFbankFrameSamples = 400;

// With centring off, the reflected samples are the only padding. One second gives (24000 + 1440 -
// 1920) / 480 + 1 = 50 frames, and align_prompt_tokens relies on that rate when it counts two
// frames per token.
audio::MelSpectrogramFrontendConfig prompt_mel_config() {
    audio::MelSpectrogramFrontendConfig config;
    config.sample_rate = 24000;
    config.n_fft = 1920;
    config.hop_length = 480;
    config.win_length = 1920;
    config.n_mels = 80;
    config.f_min = 0.0f;
    config.f_max = 8000.0f;
    config.mel_norm = 1;
    config.window = 1;
    config.center = false;
    config.pre_pad = audio::FrontendPrePad::reflect;  // (1920 - 480) / 2 on each side
    config.mel_accumulation = audio::MelAccumulation::dense_double;
    config.spectrum = audio::SpectrumKind::magnitude;
    config.magnitude_epsilon = 1e-9f;
    config.log_floor = 1e-5;
    config.log_kind = audio::MelLogKind::natural;
    config.resampler = audio::FrontendResampler::soxr_or_linear;
    config.require_mono = true;
    return config;
}

}  // namespace

std::vector<float> resample_component_mono(const std::vector<float>& samples, int from_rate, int to_rate) {
    audio::SoxrResampleOptions options;
    options.spec_mode = audio::SoxrSpecMode::library_defaults;
    options.output_length = audio::SoxrOutputLength::as_produced;
    options.extra_output_capacity = 256;
    options.require_full_input = false;
    options.require_output = true;
    options.caller = "Chatterbox S3 prompt mel";
    options.fallback = "linear resampling";
    return audio::resample_mono_soxr_or_linear(samples, from_rate, to_rate, options);
}

// Speaker audio takes this windowed-sinc path and not the soxr one, so the two resamplers give
// different samples for the same input and are not interchangeable.
std::vector<float> resample_component_torchaudio_hann_mono(const std::vector<float>& samples, int from_rate,
                                                           int to_rate) {
    audio::TorchaudioSincHannResampleOptions options;
    options.lowpass_filter_width = 6;
    options.rolloff = 0.99;
    options.kernel_dtype = audio::TorchaudioKernelDtype::float64;
    options.accumulate_in_double = 1;
    return audio::resample_mono_torchaudio_sinc_hann(samples, from_rate, to_rate, options);
}

PromptMel compute_s3_prompt_mel(const runtime::AudioBuffer& audio) {
    const auto frontend = audio::get_cached_mel_spectrogram_frontend(prompt_mel_config());
    audio::MelSpectrogramFrontendOutput mel =
        frontend->extract_audio(audio.samples, audio.sample_rate, audio.channels, 0);
    return PromptMel{std::move(mel.values), mel.mels, mel.frames};
}

SpeakerFbank compute_campplus_fbank(const runtime::AudioBuffer& audio) {
    if (audio.channels != 1) throw std::runtime_error("S3 speaker fbank expects mono audio");
    // Declared outside the branch because `samples` may point into it until the filterbank is
    // computed. Audio already at 16 kHz is read in place without a copy.
    std::vector<float> resampled;
    const std::vector<float>* samples = &audio.samples;
    if (audio.sample_rate != kSpeakerRate) {
        resampled = resample_component_torchaudio_hann_mono(audio.samples, audio.sample_rate, kSpeakerRate);
        samples = &resampled;
    }
    // Tested after resampling, so the limit counts 16 kHz samples: 400 of them last 25 ms. A 48
    // kHz clip of 900 samples shrinks to about 300 and gives the empty result.
    if (samples->size() < kFbankFrameSamples) return {};
    audio::CampplusFbank fbank = audio::ReferenceAudioFrontend::campplus_fbank_16k(*samples);
    return SpeakerFbank{std::move(fbank.values), fbank.frames, fbank.bins};
}

CAMPPlusEncoderComponent CAMPPlusEncoderComponent::load_from_source(std::shared_ptr<const assets::TensorSource> source,
                                                                    const core::ExecutionContext& context,
                                                                    assets::TensorStorageType storage_type) {
    auto state = std::make_shared<State>();
    modules::CampplusEncoderConfig config;
    config.feature_dim = 80;
    config.embedding_size = 192;
    config.storage_type = storage_type;
    config.zero_padded_segments = false;
    config.prefix = "speaker_encoder";
    config.stats_variance_floor = 0.0f;
    state->encoder = std::make_unique<modules::CampplusEncoderComponent>(
        modules::CampplusEncoderComponent::load_from_tensor_source(std::move(source), context.config(), config));
    // The wrapper stores the address of `context`, while the encoder sits behind a shared pointer
    // that copies of the wrapper hold in common.
    return CAMPPlusEncoderComponent(context, std::move(state));
}

SpeakerEmbedding CAMPPlusEncoderComponent::embed_from_audio(const runtime::AudioBuffer& audio) const {
    // A clip that is too short is not stopped here: its empty features go on to the encoder with 0
    // frames and 0 bins.
    const SpeakerFbank features = compute_campplus_fbank(audio);
    return embed_from_features(features.values, features.frames, features.bins);
}

SpeakerEmbedding CAMPPlusEncoderComponent::embed_from_features(const std::vector<float>& features,
                                                               std::int64_t frames, std::int64_t bins) const {
    modules::CampplusEmbedding embedding = state_->encoder->embed_from_features(features, frames, bins);
    return SpeakerEmbedding{std::move(embedding.values), embedding.dim};
}

}  // namespace engine::models::chatterbox::components
