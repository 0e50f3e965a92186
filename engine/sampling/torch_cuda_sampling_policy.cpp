/*
 * Decides which device shape the random-draw layout follows, and logs a warning whenever the
 * policy it returns was not read from a driver. A non-empty environment value ends the search at
 * once; otherwise a CUDA back end is probed and any other gets the default. A failed probe is
 * looked up in a table that supplies the text of either the warning or the exception, as the
 * failure mode asks.
 */
#include "engine/sampling/torch_cuda_sampling_policy.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/debug/logging.h"
#include "engine/sampling/cuda_driver_probe.h"

namespace engine::sampling {

namespace {

using ProbeStatus = CudaDriverProbeResult::Status;

// What a failed probe means: the fall-back warning's reason and the error of the strict mode.
struct ProbeFailureText {
    ProbeStatus status;
    const char* fallback_reason;
    const char* error_reason;
};

constexpr ProbeFailureText k_probe_failures[] = {
    {ProbeStatus::library_not_found, "CUDA driver library was not found", "CUDA driver library was not found"},
    {ProbeStatus::symbols_missing, "CUDA driver symbols were not resolved", "CUDA driver symbols were not resolved"},
    {ProbeStatus::attributes_invalid, "CUDA device attributes were not queried", "CUDA device attributes are invalid"},
};

const ProbeFailureText& probe_failure_text(ProbeStatus status) {
    for (const auto& row : k_probe_failures) {
        if (row.status == status) {
            return row;
        }
    }
    // A status without a row of its own reads as the last row, so the order of the table matters
    // when rows are added.
    return k_probe_failures[std::size(k_probe_failures) - 1];
}

void log_default_policy(std::string_view tag, std::string_view reason) {
    engine::debug::log_message(
        engine::debug::LogLevel::warning, tag,
        std::string("using default Torch RNG layout policy (multiprocessor_count=1, max_threads_per_multiprocessor=256): ") +
            std::string(reason));
}

// A base-10 integer read from the start of the text, as std::stoll reads it (leading blanks
// and a sign allowed, trailing text ignored); nothing when no number starts there or it is
// out of range.
std::optional<std::int64_t> leading_integer(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

TorchCudaSamplingPolicy pinned_policy(const std::string& value, std::string_view tag) {
    TorchCudaSamplingPolicy policy;
    if (value != "default") {
        // Splits at the first x: "8x1024" gives 8 and 1024, while "x256" leaves nothing to read on
        // the left and throws, as does text without an x.
        const std::size_t x = value.find('x');
        const auto multiprocessors = x == std::string::npos ? std::nullopt : leading_integer(value.substr(0, x));
        const auto threads = x == std::string::npos ? std::nullopt : leading_integer(value.substr(x + 1));
        if (!multiprocessors || !threads) {
            throw std::runtime_error(
                "ENGINE_TORCH_SAMPLING_POLICY must be \"default\" or \"<sm>x<threads>\", got: " + value);
        }
        // "0x256" parses as 0 and 256 and is stopped here, before the layout code divides by the
        // multiprocessor count.
        if (*multiprocessors < 1 || *threads < 1) {
            throw std::runtime_error("ENGINE_TORCH_SAMPLING_POLICY values must be positive: " + value);
        }
        policy.multiprocessor_count = *multiprocessors;
        policy.max_threads_per_multiprocessor = *threads;
    }
    engine::debug::log_message(
        engine::debug::LogLevel::warning, tag,
        "using pinned Torch RNG layout policy from ENGINE_TORCH_SAMPLING_POLICY (multiprocessor_count=" +
            std::to_string(policy.multiprocessor_count) +
            ", max_threads_per_multiprocessor=" + std::to_string(policy.max_threads_per_multiprocessor) + ")");
    return policy;
}

}  // namespace

// The failure mode governs only a failed probe: a malformed pinned value throws in both modes, and
// a back end other than CUDA gets the default in both.
TorchCudaSamplingPolicy resolve_torch_cuda_sampling_policy(engine::core::BackendType backend, int device,
                                                           std::string_view tag, std::string_view context,
                                                           TorchCudaSamplingPolicyFailureMode failure_mode) {
    // A variable that is set but empty counts as unset.
    if (const char* pinned = std::getenv(k_torch_sampling_policy_env); pinned != nullptr && *pinned != '\0') {
        return pinned_policy(pinned, tag);
    }
    const TorchCudaSamplingPolicy default_policy;
    if (backend != engine::core::BackendType::cuda) {
        log_default_policy(tag, "backend is not CUDA");
        return default_policy;
    }
    const CudaDriverProbeResult probe = probe_cuda_driver(device);
    if (probe.status == ProbeStatus::ok) {
        // The one result with the fast-path flag set. fill_torch_cuda_tensor_iterator_randn throws
        // on that flag for a non-empty draw, whereas pinned and default policies leave it false
        // and reach the host loop.
        return {probe.multiprocessor_count, probe.max_threads_per_multiprocessor, true, device};
    }
    const ProbeFailureText& failure = probe_failure_text(probe.status);
    if (failure_mode == TorchCudaSamplingPolicyFailureMode::error) {
        throw std::runtime_error(std::string(context) + " CUDA sampling policy probe failed: " + failure.error_reason);
    }
    log_default_policy(tag, failure.fallback_reason);
    return default_policy;
}

}  // namespace engine::sampling
