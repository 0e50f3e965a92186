#pragma once

// The flow decoder's estimator on an NPU from precompiled engine files. This build carries
// no NPU runtime: the type keeps the interface the flow decoder is written against and
// refuses to be created, so a session whose plan selects it fails at construction instead
// of running something else.

#include <cstdint>
#include <string>
#include <vector>

namespace engine::models::cosyvoice3 {

class CosyVoice3RknnFlow {
public:
    // Always throws "CosyVoice3 flow estimator RKNN: built without ENGINE_ENABLE_RKNN".
    CosyVoice3RknnFlow(const std::vector<std::string>& engine_paths, std::int64_t mel_channels);

    std::int64_t engine_count() const { return static_cast<std::int64_t>(engine_paths_.size()); }
    std::int64_t max_frames() const { return 0; }  // no engine reports a sequence length here
    std::int64_t mel_channels() const { return mel_channels_; }

    // Throws the message of the constructor.
    std::vector<float> run(const float* x, const float* mu, const float* cond, const float* speaker, float t,
                           std::int64_t frames);

private:
    std::vector<std::string> engine_paths_;
    std::int64_t mel_channels_ = 0;
};

// The NPU aperture budget in MiB from VOCALITH_RKNN_APERTURE_MIB, read on every call: 3900
// when unset; otherwise the whole text as a base-10 integer (leading white space and a sign
// allowed) when it is at least 1, else 0, meaning no budget.
std::int64_t aperture_budget_mib();

}  // namespace engine::models::cosyvoice3
