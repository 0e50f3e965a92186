#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/debug/logging.h"

namespace engine::debug {

// Logs "<label> took <N> us" under its tag when it ends, if logging was on when it began.
class ScopeTimer {
public:
    ScopeTimer(LogLevel level, std::string_view tag, std::string_view label);
    ~ScopeTimer();

    ScopeTimer(ScopeTimer&& other) noexcept;
    ScopeTimer& operator=(ScopeTimer&&) = delete;
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

private:
    bool enabled_;
    LogLevel level_;
    std::string tag_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace engine::debug
