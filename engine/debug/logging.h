#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::debug {

enum class LogLevel : int {
    debug = 0,
    info = 1,
    warning = 2,
    error = 3,
};

// "debug", "info", "warning", "error"; "unknown" for any other value.
const char* to_string(LogLevel level);

// Receives each finished line (ending in "\n" unless empty) outside the logger's lock,
// possibly on several threads at once.
using LogCallback = void (*)(LogLevel level, const char* text, void* user_data);

struct LoggingConfig {
    bool enabled = false;
    // Absent or empty: standard output.
    std::optional<std::string> log_file;
};

// Throws std::runtime_error "Failed to open log file: <path>" when enabled with a file
// that cannot be opened; logging then stays off until reconfigured or a callback is set.
void configure_logging(const LoggingConfig& config);
void reset_logging();
// A null callback removes the installed one.
void set_log_callback(LogCallback callback, void* user_data);

// One atomic load each; test before preparing costly values.
bool log_enabled();
bool trace_log_enabled();
bool timing_log_enabled();

// Writes one finished line to the sink (file or standard output, when enabled) and hands
// it to the callback. Throws when the configured log file cannot be opened.
void log_message(LogLevel level, std::string_view text);
void log_message(std::string_view text);
// "[level][tag] message", the tag pair left out when the tag is empty.
void log_message(LogLevel level, std::string_view tag, std::string_view message);

}  // namespace engine::debug
