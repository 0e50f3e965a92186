/*
 * Formats named values, tensor samples and timings as single text lines and passes them to
 * log_message at level debug. The scalar functions all go through write_scalar_line, which tests
 * the switch before it builds anything. The tensor functions test it themselves and then call
 * write_tensor_line, where sample_point_indices picks a bounded set of elements to print. The
 * formatting helpers at the end hold no state and work whether logging is on or off.
 */
#include "engine/debug/trace_log.h"

#include <array>
#include <charconv>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "engine/debug/logging.h"
#include "ggml.h"

namespace engine::debug {

namespace {

// Bounds the length of a tensor line, however many elements the tensor has.
constexpr std::size_t k_max_sample_points = 40;

// "[TRACE ts=20240131-235959] " with the local time truncated to seconds.
std::string line_prefix(std::string_view kind) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, so threads that log at once do not share a buffer.
    localtime_r(&now, &local);
    std::array<char, 32> stamp{};
    const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
    std::string prefix;
    prefix.reserve(kind.size() + length + 8);
    prefix.append("[").append(kind).append(" ts=").append(stamp.data(), length).append("] ");
    return prefix;
}

// These overloads match the public value forms one to one, so write_scalar_line picks the text
// form from its type argument alone.
std::string scalar_text(std::string_view value) {
    return std::string(value);
}
std::string scalar_text(double value) {
    return format_scalar_double(value);
}
std::string scalar_text(long long value) {
    return std::to_string(value);
}
std::string scalar_text(unsigned long long value) {
    return std::to_string(value);
}
std::string scalar_text(bool value) {
    return value ? "1" : "0";
}

// "<prefix><name> <value>"; nothing is formatted while the switch is off.
template <bool (*enabled)(), typename T>
void write_scalar_line(std::string_view kind, const std::string& name, T value) {
    // The switch is a template argument, so TRACE and TIMING lines share this body while each
    // tests its own function.
    if (!enabled()) {
        return;
    }
    std::string line = line_prefix(kind);
    line.append(name).append(" ").append(scalar_text(value));
    log_message(LogLevel::debug, line);
}

template <typename T>
std::string sample_points(const std::vector<T>& values) {
    // Two values 1.5 and 2 give "[0:1.5,1:2]"; the index is printed because sampled elements need
    // not be neighbours.
    if (values.empty()) {
        return "[]";
    }
    std::ostringstream out;
    out << '[';
    bool first = true;
    for (const std::size_t index : sample_point_indices(values.size(), k_max_sample_points)) {
        if (!first) {
            out << ',';
        }
        first = false;
        out << index << ':' << values[index];
    }
    out << ']';
    return out.str();
}

template <typename T>
void write_tensor_line(const std::string& name, const std::vector<long long>& dims,
                       const std::vector<T>& values) {
    // The callers have already tested the switch. The size printed is the number of values held
    // and is not compared with the product of dims.
    std::string line = line_prefix("TRACE");
    line.append(name)
        .append(" shape=")
        .append(format_dims(dims))
        .append(" size=")
        .append(std::to_string(values.size()))
        .append(" samples=")
        .append(sample_points(values));
    log_message(LogLevel::debug, line);
}

// Appends up to `points` indices spread evenly over [begin, begin + length), skipping an
// index equal to the last one taken.
void append_part(std::vector<std::size_t>& out, std::size_t begin, std::size_t length, std::size_t points) {
    auto push = [&out](std::size_t index) {
        if (out.empty() || out.back() != index) {
            out.push_back(index);
        }
    };
    // A part no longer than its share of points is taken whole, which also leaves a length of at
    // least two for the spreading below.
    if (length <= points) {
        for (std::size_t i = 0; i < length; ++i) {
            push(begin + i);
        }
        return;
    }
    // A single point would make the divisor below zero.
    if (points == 1) {
        push(begin);
        return;
    }
    for (std::size_t i = 0; i < points; ++i) {
        // The fraction runs from 0 to exactly 1, so both ends of the part are taken. With 14
        // points over 33 elements the offsets start 0, 2, 4, 7 and end at 32.
        const double step = static_cast<double>(i) / static_cast<double>(points - 1) *
                            static_cast<double>(length - 1);
        push(begin + static_cast<std::size_t>(step));
    }
}

}  // namespace

void trace_log_scalar(const std::string& name, std::string_view value) {
    write_scalar_line<trace_log_enabled>("TRACE", name, value);
}

void trace_log_scalar(const std::string& name, double value) {
    write_scalar_line<trace_log_enabled>("TRACE", name, value);
}

void trace_log_scalar(const std::string& name, long long value) {
    write_scalar_line<trace_log_enabled>("TRACE", name, value);
}

void trace_log_scalar(const std::string& name, unsigned long long value) {
    write_scalar_line<trace_log_enabled>("TRACE", name, value);
}

void trace_log_scalar(const std::string& name, bool value) {
    write_scalar_line<trace_log_enabled>("TRACE", name, value);
}

void trace_log_f32(const std::string& name, const std::vector<long long>& dims,
                   const std::vector<float>& values) {
    // Tested before the call because formatting the samples is the costly part.
    if (!trace_log_enabled()) {
        return;
    }
    write_tensor_line(name, dims, values);
}

void trace_log_i32(const std::string& name, const std::vector<long long>& dims,
                   const std::vector<int>& values) {
    if (!trace_log_enabled()) {
        return;
    }
    write_tensor_line(name, dims, values);
}

void timing_log_scalar(const std::string& name, std::string_view value) {
    write_scalar_line<timing_log_enabled>("TIMING", name, value);
}

void timing_log_scalar(const std::string& name, double value) {
    write_scalar_line<timing_log_enabled>("TIMING", name, value);
}

void timing_log_scalar(const std::string& name, long long value) {
    write_scalar_line<timing_log_enabled>("TIMING", name, value);
}

void timing_log_scalar(const std::string& name, unsigned long long value) {
    write_scalar_line<timing_log_enabled>("TIMING", name, value);
}

void timing_log_scalar(const std::string& name, bool value) {
    write_scalar_line<timing_log_enabled>("TIMING", name, value);
}

// The null test comes first because both ggml calls below read the context. The figures are in
// units of 1048576 bytes, so a context of 16777216 bytes is logged as 16.
void timing_log_context_reservation(const std::string& name, const ggml_context* ctx) {
    if (ctx == nullptr || !timing_log_enabled()) {
        return;
    }
    constexpr double k_bytes_per_mib = 1048576.0;
    timing_log_scalar(name + ".ctx_reserved_mb", static_cast<double>(ggml_get_mem_size(ctx)) / k_bytes_per_mib);
    timing_log_scalar(name + ".ctx_used_mb", static_cast<double>(ggml_used_mem(ctx)) / k_bytes_per_mib);
}

std::string format_dims(const std::vector<long long>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out.append(std::to_string(dims[i]));
    }
    out.push_back(']');
    return out;
}

// Small counts return every index. Larger ones are cut into thirds that are sampled separately, so
// the start and end of a tensor show up more densely than one even spread would give.
std::vector<std::size_t> sample_point_indices(std::size_t count, std::size_t max_points) {
    std::vector<std::size_t> out;
    if (count == 0) {
        return out;
    }
    if (count <= max_points) {
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(i);
        }
        return out;
    }
    // Head and tail get a third of the points each (14 of 40), the middle the rest.
    const std::size_t edge_points = (max_points + 2) / 3;
    // The comparison guards an unsigned subtraction: with max_points 1 the edges already claim 2,
    // and the middle gets 0 rather than a wrapped huge number.
    const std::size_t middle_points = max_points > 2 * edge_points ? max_points - 2 * edge_points : 0;
    const std::size_t first_end = count / 3;
    // For 100 elements the parts are [0, 33), [33, 66) and [66, 100); the last absorbs what the
    // division drops.
    const std::size_t middle_end = (2 * count) / 3;
    // Two spare places for the end indices that may be added below.
    out.reserve(max_points + 2);
    append_part(out, 0, first_end, edge_points);
    append_part(out, first_end, middle_end - first_end, middle_points);
    append_part(out, middle_end, count - middle_end, edge_points);

    // The parts are taken in order and skip repeats, so the list is already strictly rising.
    if (out.empty() || out.front() != 0) {
        // Only a max_points of 0 leaves the list without index 0. After this the list is not
        // empty, which back() below relies on.
        out.insert(out.begin(), 0);
    }
    // A tail with one point takes only its first index: 9 elements with max_points 1 give 0 and 6,
    // and 8 is added here. The result can thus exceed a very small max_points.
    if (out.back() != count - 1) {
        out.push_back(count - 1);
    }
    return out;
}

std::string sample_points_f32(const std::vector<float>& values) {
    return sample_points(values);
}

std::string sample_points_i32(const std::vector<int>& values) {
    return sample_points(values);
}

std::string format_scalar_double(double value) {
    std::array<char, 64> buffer{};
    // to_chars ignores the locale, so the decimal separator is always a point. It writes no
    // terminating null, so result.ptr marks the end.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::general);
    if (result.ec == std::errc()) {
        return std::string(buffer.data(), result.ptr);
    }
    std::ostringstream out;
    // 17 significant digits are enough for any double to read back unchanged.
    out << std::setprecision(17) << value;
    return out.str();
}

}  // namespace engine::debug
