/*
 * Sends log lines to a file or standard output and to one callback, all from a single process-wide
 * state behind one mutex. An atomic switch mirrors whether either output is in use, so a call with
 * logging off returns after one load and takes no lock. The configuring functions change the state
 * under the mutex and then republish the switch. The tagged log_message builds a line and passes
 * it to the plain one, which does the writing.
 */
#include "engine/debug/logging.h"

#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace engine::debug {

namespace {

struct LoggerState {
    bool enabled = false;
    std::optional<std::string> log_file;
    std::unique_ptr<std::ofstream> stream;
    LogCallback callback = nullptr;
    void* user_data = nullptr;
};

// Kept outside the lazily built state so the off path needs no initialisation guard.
constinit std::atomic<bool> logging_active{false};

// Built on first use, so code that logs during static initialisation finds a ready mutex.
std::mutex& logger_mutex() {
    static std::mutex mutex;
    return mutex;
}

LoggerState& logger_state() {
    static LoggerState state;
    return state;
}

bool has_path(const LoggerState& state) {
    return state.log_file.has_value() && !state.log_file->empty();
}

void publish_switch(const LoggerState& state) {
    logging_active.store(state.enabled || state.callback != nullptr, std::memory_order_release);
}

// Caller holds the mutex and has checked that a non-empty path is stored.
std::ostream& open_log_file(LoggerState& state) {
    if (state.stream && state.stream->is_open()) {
        return *state.stream;
    }
    // Appending keeps the lines already in the file. The stream is stored only once it is open, so
    // a failure leaves the state as it was.
    auto stream = std::make_unique<std::ofstream>(*state.log_file, std::ios::out | std::ios::app);
    if (!stream->is_open()) {
        throw std::runtime_error("Failed to open log file: " + *state.log_file);
    }
    state.stream = std::move(stream);
    return *state.stream;
}

}  // namespace

const char* to_string(LogLevel level) {
    static constexpr const char* k_level_names[] = {"debug", "info", "warning", "error"};
    const int index = static_cast<int>(level);
    if (index < 0 || index >= static_cast<int>(std::size(k_level_names))) {
        return "unknown";
    }
    return k_level_names[index];
}

void configure_logging(const LoggingConfig& config) {
    std::lock_guard lock(logger_mutex());
    LoggerState& state = logger_state();
    // If opening the file throws below, the switch is never republished, so even an installed
    // callback gets nothing until a later call publishes it.
    logging_active.store(false, std::memory_order_release);
    state.enabled = config.enabled;
    // An unchanged path keeps its open stream; a new one must drop it, or open_log_file would
    // return the old file.
    if (state.log_file != config.log_file) {
        state.stream.reset();
        state.log_file = config.log_file;
    }
    if (state.enabled && has_path(state)) {
        open_log_file(state);  // a failure leaves the switch off
    }
    publish_switch(state);
}

void reset_logging() {
    std::lock_guard lock(logger_mutex());
    LoggerState& state = logger_state();
    state.enabled = false;
    state.log_file.reset();
    state.stream.reset();
    state.callback = nullptr;
    state.user_data = nullptr;
    publish_switch(state);
}

void set_log_callback(LogCallback callback, void* user_data) {
    std::lock_guard lock(logger_mutex());
    LoggerState& state = logger_state();
    state.callback = callback;
    state.user_data = user_data;
    publish_switch(state);
}

bool log_enabled() {
    return logging_active.load(std::memory_order_acquire);
}

bool trace_log_enabled() {
    return logging_active.load(std::memory_order_acquire);
}

bool timing_log_enabled() {
    return logging_active.load(std::memory_order_acquire);
}

void log_message(LogLevel level, std::string_view text) {
    if (!logging_active.load(std::memory_order_acquire)) {
        return;
    }
    LogCallback callback = nullptr;
    void* user_data = nullptr;
    {
        std::lock_guard lock(logger_mutex());
        // Tested again because logging may have been switched off between the first test and
        // taking the lock.
        if (!logging_active.load(std::memory_order_acquire)) {
            return;
        }
        LoggerState& state = logger_state();
        if (state.enabled) {
            // The file can still be unopened here, when configure_logging failed and a callback
            // was set afterwards; this then tries again and may throw.
            std::ostream& sink = has_path(state) ? open_log_file(state) : std::cout;
            sink << text << '\n';
            sink.flush();
        }
        callback = state.callback;
        user_data = state.user_data;
    }
    // Called without the mutex, so a callback may log or replace itself without deadlock. It may
    // also run once more just after its removal, so user_data has to outlive calls in progress.
    if (callback != nullptr) {
        // The copy supplies the terminating null that a string_view does not promise.
        std::string line(text);
        if (!line.empty() && line.back() != '\n') {
            line.push_back('\n');
        }
        callback(level, line.c_str(), user_data);
    }
}

void log_message(std::string_view text) {
    log_message(LogLevel::debug, text);
}

void log_message(LogLevel level, std::string_view tag, std::string_view message) {
    if (!logging_active.load(std::memory_order_acquire)) {
        return;
    }
    std::string line;
    line.reserve(tag.size() + message.size() + 16);
    line.append("[").append(to_string(level)).append("]");
    if (!tag.empty()) {
        line.append("[").append(tag).append("]");
    }
    line.append(" ").append(message);
    log_message(level, line);
}

}  // namespace engine::debug
