#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ggml_context;

namespace engine::debug {

// TRACE lines: "[TRACE ts=<local %Y%m%d-%H%M%S>] <name> <value>", written at level debug.
// Nothing is formatted while logging is off.
void trace_log_scalar(const std::string& name, std::string_view value);
void trace_log_scalar(const std::string& name, double value);
void trace_log_scalar(const std::string& name, long long value);
void trace_log_scalar(const std::string& name, unsigned long long value);
void trace_log_scalar(const std::string& name, bool value);

// Keeps a string literal from binding to the bool overload.
inline void trace_log_scalar(const std::string& name, const char* value) {
    trace_log_scalar(name, std::string_view(value));
}

// Lets plain int, size_t and the like pick the matching 64-bit form.
template <std::integral T>
    requires(!std::same_as<T, bool>)
void trace_log_scalar(const std::string& name, T value) {
    if constexpr (std::signed_integral<T>) {
        trace_log_scalar(name, static_cast<long long>(value));
    } else {
        trace_log_scalar(name, static_cast<unsigned long long>(value));
    }
}

// "<name> shape=[d0,d1] size=<n> samples=[i:v,...]" with at most 40 sampled elements.
void trace_log_f32(const std::string& name, const std::vector<long long>& dims,
                   const std::vector<float>& values);
void trace_log_i32(const std::string& name, const std::vector<long long>& dims,
                   const std::vector<int>& values);

// TIMING lines: the same value forms under the "[TIMING ts=...] " prefix.
void timing_log_scalar(const std::string& name, std::string_view value);
void timing_log_scalar(const std::string& name, double value);
void timing_log_scalar(const std::string& name, long long value);
void timing_log_scalar(const std::string& name, unsigned long long value);
void timing_log_scalar(const std::string& name, bool value);

inline void timing_log_scalar(const std::string& name, const char* value) {
    timing_log_scalar(name, std::string_view(value));
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
void timing_log_scalar(const std::string& name, T value) {
    if constexpr (std::signed_integral<T>) {
        timing_log_scalar(name, static_cast<long long>(value));
    } else {
        timing_log_scalar(name, static_cast<unsigned long long>(value));
    }
}

// "<name>.ctx_reserved_mb" and "<name>.ctx_used_mb" of a ggml context; nothing for null.
void timing_log_context_reservation(const std::string& name, const ggml_context* ctx);

// "[2,3,5]"; "[]" for no dims.
std::string format_dims(const std::vector<long long>& dims);
// Every index up to max_points elements; beyond, points spread over the first, middle and
// last thirds, always including the first and last index.
std::vector<std::size_t> sample_point_indices(std::size_t count, std::size_t max_points);
// "[i:v,...]" over the sampled indices; "[]" for no values.
std::string sample_points_f32(const std::vector<float>& values);
std::string sample_points_i32(const std::vector<int>& values);
// Shortest text that reads back as the same double, in general notation.
std::string format_scalar_double(double value);

}  // namespace engine::debug
