#pragma once

// Waits measured in a test (how long a request took to be answered), summed up as the median,
// the 90th percentile and the longest, and printed in one line for the test's log.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

struct LatencySummary {
    std::size_t count = 0;
    std::chrono::microseconds p50{0};
    std::chrono::microseconds p90{0};
    std::chrono::microseconds max{0};
};

// The value at or below which `share` of the waits lie (nearest rank: the smallest wait that
// at least that share of them does not exceed).
inline std::chrono::microseconds latency_percentile(std::vector<std::chrono::microseconds> waits, double share) {
    if (waits.empty()) return std::chrono::microseconds{0};
    std::sort(waits.begin(), waits.end());
    const double rank = share * static_cast<double>(waits.size());
    std::size_t index = static_cast<std::size_t>(rank);
    if (static_cast<double>(index) == rank && index > 0) --index;
    return waits[std::min(index, waits.size() - 1)];
}

inline LatencySummary summarize_latencies(const std::vector<std::chrono::microseconds>& waits) {
    LatencySummary summary;
    summary.count = waits.size();
    if (waits.empty()) return summary;
    summary.p50 = latency_percentile(waits, 0.5);
    summary.p90 = latency_percentile(waits, 0.9);
    summary.max = *std::max_element(waits.begin(), waits.end());
    return summary;
}

// "n=40 p50=0.012s p90=0.031s max=0.210s"
inline std::string describe(const LatencySummary& summary) {
    const auto seconds = [](std::chrono::microseconds wait) { return static_cast<double>(wait.count()) / 1e6; };
    char line[128];
    std::snprintf(line, sizeof line, "n=%zu p50=%.3fs p90=%.3fs max=%.3fs", summary.count, seconds(summary.p50),
                  seconds(summary.p90), seconds(summary.max));
    return line;
}

// Collects waits as they are measured.
class LatencyRecord {
public:
    using Clock = std::chrono::steady_clock;

    void add(Clock::duration wait) { waits_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(wait)); }
    LatencySummary summary() const { return summarize_latencies(waits_); }
    const std::vector<std::chrono::microseconds>& waits() const { return waits_; }

private:
    std::vector<std::chrono::microseconds> waits_;
};

}  // namespace test_support
