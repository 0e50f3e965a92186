/*
 * Turns the decoder's mel frames into a mono waveform with the HiFT vocoder. The constructor loads
 * the vocoder from the assets' weights; each synthesis then checks the mel's size, reorders it
 * from frame-major to channel-major, runs the network and logs how long the stages took. Graphs
 * the vocoder caches between calls can be dropped without unloading its weights.
 */
#include "engine/models/cosyvoice3/cosyvoice3_hift_runtime.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/debug/trace_log.h"

namespace engine::models::cosyvoice3 {

namespace {

// Fixed here rather than read from the assets: the vocoder's input convolution is built for it.
constexpr std::int64_t kMelChannels = 80;

// Called while the members are initialised, so null assets fail with this message before their
// weights are looked up.
const std::shared_ptr<const CosyVoice3Assets>& require_assets(const std::shared_ptr<const CosyVoice3Assets>& assets) {
    if (!assets) throw std::runtime_error("CosyVoice3 HiFT runtime requires assets");
    return assets;
}

}  // namespace

// The family's preset with only the storage type replaced.
modules::HiftVocoderConfig cosyvoice3_hift_config(assets::TensorStorageType storage) {
    modules::HiftVocoderConfig config = modules::hift_cosyvoice3_config();
    config.storage_type = storage;
    return config;
}

CosyVoice3HiftRuntime::CosyVoice3HiftRuntime(std::shared_ptr<const CosyVoice3Assets> assets,
                                             core::ExecutionContext& context, assets::TensorStorageType storage)
    : assets_(require_assets(assets)),
      vocoder_(modules::HiftVocoderComponent::load_from_tensor_source(assets_->hift_weights, context.config(),
                                                                      cosyvoice3_hift_config(storage))) {}

runtime::AudioBuffer CosyVoice3HiftRuntime::synthesize(const std::vector<float>& mel, std::int64_t frames,
                                                       std::uint64_t seed) {
    // The frame count is tested first, so a negative one is never converted to an unsigned size.
    // Two frames, for example, need exactly 160 values.
    if (frames < 1 || mel.size() != static_cast<std::size_t>(kMelChannels * frames)) {
        throw std::runtime_error("CosyVoice3 HiFT mel shape mismatch");
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> channel_major(mel.size());
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t c = 0; c < kMelChannels; ++c) {
            // Transposes the mel. With 100 frames, channel 3 of frame 2 moves from index 2 * 80 +
            // 3 = 163 to 3 * 100 + 2 = 302.
            channel_major[static_cast<std::size_t>(c * frames + f)] =
                mel[static_cast<std::size_t>(f * kMelChannels + c)];
        }
    }
    modules::HiftVocoderOutput out = vocoder_.synthesize(channel_major, frames, seed, 0, nullptr);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    debug::timing_log_scalar("cosyvoice3.vocoder.total_ms", ms);
    // Without a runner there are no stage times, and only the total is logged.
    if (const modules::HiftRunner* runner = vocoder_.runner()) {
        // Graph build and placement (inside the F0 and generator stages) happen on a frame count's
        // first run only.
        const modules::HiftStageTimes& stages = runner->last_stage_times();
        const double graphs = stages.build + stages.allocate;
        debug::timing_log_scalar("cosyvoice3.vocoder.graph_ms", graphs);
        debug::timing_log_scalar("cosyvoice3.vocoder.source_ms", stages.source);
        // Graph time is already part of the F0 and generator times, so it is taken off here to
        // avoid counting it twice. With F0 30, generator 120, build 20 and allocation 10, graph_ms
        // is 30 and generator_ms is 120.
        debug::timing_log_scalar("cosyvoice3.vocoder.generator_ms", stages.f0 + stages.generator - graphs);
    }
    runtime::AudioBuffer audio;
    // The rate comes from the loaded vocoder, so the buffer's label follows its configuration.
    audio.sample_rate = static_cast<std::int32_t>(vocoder_.sample_rate());
    audio.channels = 1;
    audio.samples = std::move(out.samples);
    return audio;
}

void CosyVoice3HiftRuntime::release_graphs() { vocoder_.release_runtime_cache(); }

}  // namespace engine::models::cosyvoice3
