#include "engine/debug/scope_timer.h"

#include <exception>

namespace engine::debug {

ScopeTimer::ScopeTimer(LogLevel level, std::string_view tag, std::string_view label)
    : enabled_(log_enabled()), level_(level), tag_(tag), label_(label) {
    if (enabled_) {
        start_ = std::chrono::steady_clock::now();
    }
}

ScopeTimer::ScopeTimer(ScopeTimer&& other) noexcept
    : enabled_(other.enabled_),
      level_(other.level_),
      tag_(std::move(other.tag_)),
      label_(std::move(other.label_)),
      start_(other.start_) {
    // Only the timer that ends last reports; the moved-from one stays silent.
    other.enabled_ = false;
}

ScopeTimer::~ScopeTimer() {
    if (!enabled_) {
        return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const long long microseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000;
    try {
        log_message(level_, tag_, label_ + " took " + std::to_string(microseconds) + " us");
    } catch (const std::exception&) {
        // A log file that cannot be opened must not end the process from a destructor;
        // the line is dropped as any failed line is.
    }
}

}  // namespace engine::debug
