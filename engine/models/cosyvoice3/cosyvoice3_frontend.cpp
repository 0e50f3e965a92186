/*
 * Turns a reference recording into the features that condition the flow decoder, and remembers
 * them by audio hash. A request hashes the recording and asks the cache; on a miss the cache calls
 * back into the implementation, which runs the speech tokenizer, the mel extraction and the
 * speaker encoder in turn on mono resampled copies of the audio. The finished set is stored as a
 * whole, and the caller gets a reference into the cache rather than a copy. The two networks are
 * loaded once at construction, from configurations built here.
 */
#include "engine/models/cosyvoice3/cosyvoice3_frontend.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/debug/trace_log.h"
#include "engine/models/cosyvoice3/cosyvoice3_reference_audio.h"
#include "engine/modules/speaker/campplus_encoder_component.h"
#include "engine/modules/speech_tokenizer/s3_tokenizer.h"

namespace engine::models::cosyvoice3 {

const CosyVoice3ReferenceFeatures& CosyVoice3ReferenceCache::get_or_compute(std::uint64_t key,
                                                                            const Compute& compute) {
    // With no slots the key is ignored and each call computes again. The assignment happens only
    // after compute has returned, so an exception leaves the previous features in place.
    if (slots_.capacity() == 0) {
        single_slot_ = compute();
        return single_slot_;
    }
    if (const CosyVoice3ReferenceFeatures* hit = slots_.find(key)) return *hit;
    // The argument is evaluated before put runs, so a compute that throws neither adds an entry
    // nor pushes one out.
    slots_.put(key, compute());
    // A missed key is appended last; find would count a second use.
    return slots_.slots().back().value;
}

// The shape values must agree with each other and with the stored tensors: 20 heads of 64 make the
// hidden size of 1280, and 8 quantizer digits in base 3 give 3^8 = 6561 codes, the row count of
// the flow decoder's token embedding.
modules::S3TokenizerConfig cosyvoice3_speech_tokenizer_config(assets::TensorStorageType storage) {
    modules::S3TokenizerConfig config;
    config.storage_type = storage;
    config.prefix = "tokenizer";
    config.n_mels = 128;
    config.hidden_size = 1280;
    config.num_heads = 20;
    config.head_dim = 64;
    config.conv_stride = 2;
    config.conv_padding = 1;
    config.conv_kernel_size = 3;
    config.fsmn_kernel_size = 31;
    // Half of the kernel less one, (31 - 1) / 2 = 15, so that at stride 1 the filtered sequence
    // keeps its length.
    config.fsmn_padding = 15;
    config.quantizer_dim = 8;
    config.quantizer_base = 3;
    config.quantizer_offset = 1;
    config.quantizer_scale = 0.999f;
    // 768 MiB, fixed here and independent of the sizes given to the front end's constructor.
    config.weight_context_bytes = 805306368;
    return config;
}

modules::CampplusEncoderConfig cosyvoice3_speaker_encoder_config(const CosyVoice3Assets& assets,
                                                                 assets::TensorStorageType storage) {
    modules::CampplusEncoderConfig config;
    config.feature_dim = k_cosyvoice3_fbank_bins;
    // Taken from the assets rather than fixed; compute checks the encoder's output against the
    // same width.
    config.embedding_size = assets.speaker_width;
    config.storage_type = storage;
    config.zero_padded_segments = true;
    config.prefix = "speaker_encoder";
    config.stats_variance_floor = 0.0f;
    config.batch_norm_layout = modules::CampplusBatchNormLayout::merged;
    return config;
}

namespace {

// Runs inside the initialiser list, so null assets raise this error before the network loaders
// dereference the pointer.
const std::shared_ptr<const CosyVoice3Assets>& require_assets(const std::shared_ptr<const CosyVoice3Assets>& assets) {
    if (!assets) throw std::runtime_error("CosyVoice3 frontend requires assets");
    return assets;
}

}  // namespace

class CosyVoice3Frontend::Impl {
public:
    Impl(std::shared_ptr<const CosyVoice3Assets> assets_in, core::ExecutionContext& context,
         assets::TensorStorageType storage, std::size_t cache_slots)
        : assets(require_assets(assets_in)),
          tokenizer(modules::S3TokenizerComponent::load_from_source(assets->speech_tokenizer_weights, context,
                                                                     cosyvoice3_speech_tokenizer_config(storage))),
          speaker(modules::CampplusEncoderComponent::load_from_tensor_source(
              assets->campplus_weights, context.config(), cosyvoice3_speaker_encoder_config(*assets, storage))),
          cache(cache_slots) {}

    // Computes one full feature set and touches no cache state; storing the result is left to the
    // cache. An exception from a later step discards what the earlier ones produced.
    CosyVoice3ReferenceFeatures compute(const runtime::AudioBuffer& audio) const {
        const auto start = std::chrono::steady_clock::now();
        CosyVoice3ReferenceFeatures features;

        runtime::AudioBuffer mono16k;
        mono16k.sample_rate = k_cosyvoice3_tokenizer_rate;
        mono16k.channels = 1;
        mono16k.samples = cosyvoice3_mono_resampled(audio, k_cosyvoice3_tokenizer_rate);
        const modules::S3TokenizerCodes codes = tokenizer.tokenize(mono16k);
        features.prompt_speech_tokens.assign(codes.codes.begin(), codes.codes.end());
        features.token_count = static_cast<std::int64_t>(features.prompt_speech_tokens.size());

        // The mel has its own sample rate, so it is resampled from the original audio and not from
        // the tokenizer's 16 kHz copy, which has already lost the upper frequencies.
        CosyVoice3PromptMel mel = cosyvoice3_prompt_mel(cosyvoice3_mono_resampled(audio, k_cosyvoice3_prompt_mel_rate));
        features.prompt_mel = std::move(mel.values);
        features.prompt_mel_frames = mel.frames;

        // Resampled again rather than kept from the tokenizer's pass: the tokenizer may hold a
        // long recording, and the second pass is cheap next to the networks.
        const CosyVoice3SpeakerFbank fbank =
            cosyvoice3_speaker_fbank(cosyvoice3_mono_resampled(audio, k_cosyvoice3_tokenizer_rate));
        modules::CampplusEmbedding embedding =
            speaker.embed_from_features(fbank.values, fbank.frames, k_cosyvoice3_fbank_bins);
        // Checked before the features are returned, so an embedding of the wrong width never
        // reaches the cache.
        if (static_cast<std::int64_t>(embedding.values.size()) != assets->speaker_width) {
            throw std::runtime_error("CosyVoice3 CAMPPlus speaker embedding size mismatch");
        }
        features.speaker_embedding = std::move(embedding.values);

        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        // Nanoseconds to milliseconds: 2,500,000 ns is logged as 2.5. A cache hit logs nothing,
        // since it never gets here.
        debug::timing_log_scalar("cosyvoice3.frontend.reference_ms", static_cast<double>(ns) / 1e6);
        return features;
    }

    // Declared first because members are initialised in this order and both networks read their
    // weights through it.
    std::shared_ptr<const CosyVoice3Assets> assets;
    modules::S3TokenizerComponent tokenizer;
    modules::CampplusEncoderComponent speaker;
    CosyVoice3ReferenceCache cache;
};

CosyVoice3Frontend::CosyVoice3Frontend(std::shared_ptr<const CosyVoice3Assets> assets, core::ExecutionContext& context,
                                       std::size_t /*graph_arena_bytes*/, std::size_t /*weight_context_bytes*/,
                                       assets::TensorStorageType storage, std::size_t cache_slots)
    : impl_(std::make_unique<Impl>(std::move(assets), context, storage, cache_slots)) {}

// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
CosyVoice3Frontend::~CosyVoice3Frontend() = default;

const CosyVoice3ReferenceFeatures& CosyVoice3Frontend::prepare_reference(const runtime::AudioBuffer& audio) {
    // The hash is taken on every call, hits included. The lambda may capture by reference because
    // the cache runs it before returning and does not keep it.
    return impl_->cache.get_or_compute(cosyvoice3_audio_hash(audio), [&] { return impl_->compute(audio); });
}

void CosyVoice3Frontend::release_graphs() {
    impl_->tokenizer.release_runtime_cache();
    impl_->speaker.release_runtime_graph();
}

}  // namespace engine::models::cosyvoice3
