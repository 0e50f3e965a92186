/*
 * Stands in for the NPU estimator by throwing from its constructor and from run, while the
 * aperture budget stays usable for resource planning.
 */
#include "engine/models/cosyvoice3/cosyvoice3_rknn_flow.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace engine::models::cosyvoice3 {
namespace {

constexpr std::int64_t kDefaultApertureMib = 3900;

[[noreturn]] void fail_without_npu() {
    throw std::runtime_error("CosyVoice3 flow estimator RKNN: built without ENGINE_ENABLE_RKNN");
}

}  // namespace

CosyVoice3RknnFlow::CosyVoice3RknnFlow(const std::vector<std::string>& engine_paths, std::int64_t mel_channels)
    : engine_paths_(engine_paths), mel_channels_(mel_channels) {
    fail_without_npu();
}

std::vector<float> CosyVoice3RknnFlow::run(const float*, const float*, const float*, const float*, float,
                                           std::int64_t) {
    fail_without_npu();
}

std::int64_t aperture_budget_mib() {
    const char* text = std::getenv("VOCALITH_RKNN_APERTURE_MIB");
    if (text == nullptr) return kDefaultApertureMib;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Requires at least one digit, nothing after the number and no overflow; errno is cleared
    // first because strtoll only ever sets it. "2048" gives 2048, while "2048 MiB", "-5" and an
    // empty value all give 0.
    const bool whole = end != text && *end == '\0' && errno == 0;
    return whole && value >= 1 ? static_cast<std::int64_t>(value) : 0;
}

}  // namespace engine::models::cosyvoice3
