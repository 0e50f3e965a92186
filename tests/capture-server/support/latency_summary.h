#pragma once
// The median, 90th percentile and largest of a set of request times, by the nearest rank.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qmaudio::testing {

struct LatencySummary {
  std::chrono::duration<double> p50{0};
  std::chrono::duration<double> p90{0};
  std::chrono::duration<double> max{0};
};

inline LatencySummary summarize_latencies(std::vector<std::chrono::duration<double>> times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  const auto rank = [&](double share) {
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(times.size())));
    return times[std::clamp<std::size_t>(at, 1, times.size()) - 1];
  };
  return {rank(0.5), rank(0.9), times.back()};
}

}  // namespace qmaudio::testing
