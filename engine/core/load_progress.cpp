/*
 * Tracks how much of a model's weights has been uploaded and writes the fraction to the trace log.
 * begin_model_load opens a period, register and add calls move the two byte counts, emit reports
 * when the change is large enough, and end_model_load closes the period. The counts live in one
 * process-wide state behind a mutex, while the on/off switch is an atomic read before the lock is
 * taken.
 */
#include "engine/core/load_progress.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"

namespace engine::core {

namespace {

struct LoadProgressState {
    bool active = false;
    std::uint64_t total_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    // Negative until the period's first report.
    double last_fraction = -1.0;
    std::string last_label;
};

// Holds back 1.0 for end_model_load, even when all announced bytes are uploaded.
constexpr double k_max_fraction_before_end = 0.99;
constexpr double k_min_fraction_step = 0.002;

constinit std::atomic<bool> load_progress_switch{false};

std::mutex& load_progress_mutex() {
    static std::mutex mutex;
    return mutex;
}

LoadProgressState& load_progress_state() {
    static LoadProgressState state;
    return state;
}

bool reporting() {
    return load_progress_switch.load(std::memory_order_acquire) && engine::debug::trace_log_enabled();
}

// Runs the update under the mutex when reporting is on and a period is open.
template <typename Update>
void update_open_period(Update&& update) {
    if (!reporting()) {
        return;
    }
    std::lock_guard lock(load_progress_mutex());
    LoadProgressState& state = load_progress_state();
    if (state.active) {
        update(state);
    }
}

void write_progress(const std::string& label, double fraction) {
    engine::debug::trace_log_scalar(label + ".weights.upload_progress", fraction);
}

}  // namespace

void set_load_progress_enabled(bool enabled) {
    load_progress_switch.store(enabled, std::memory_order_release);
}

bool load_progress_enabled() {
    return load_progress_switch.load(std::memory_order_acquire);
}

void begin_model_load(std::uint64_t total_bytes) {
    if (!reporting()) {
        return;
    }
    std::lock_guard lock(load_progress_mutex());
    LoadProgressState& state = load_progress_state();
    state.active = true;
    state.total_bytes = total_bytes;
    state.uploaded_bytes = 0;
    state.last_fraction = -1.0;
    state.last_label.clear();
}

void register_weight_bytes(std::uint64_t bytes) {
    update_open_period([bytes](LoadProgressState& state) {
        // Call it before the same bytes are added as uploaded, or they count twice. With 900 of
        // 1000 bytes uploaded, announcing 200 more raises the total to 1100.
        state.total_bytes = std::max(state.total_bytes, state.uploaded_bytes + bytes);
    });
}

void add_uploaded_weight_bytes(std::uint64_t bytes) {
    update_open_period([bytes](LoadProgressState& state) { state.uploaded_bytes += bytes; });
}

void emit_weight_upload_progress(const std::string& label) {
    if (!reporting()) {
        return;
    }
    std::lock_guard lock(load_progress_mutex());
    LoadProgressState& state = load_progress_state();
    if (!state.active || state.total_bytes == 0) {
        return;
    }
    const double fraction = std::min(
        static_cast<double>(state.uploaded_bytes) / static_cast<double>(state.total_bytes), k_max_fraction_before_end);
    // After 0.3 a fraction of 0.301 is held back and 0.302 or more is due. A raised total can
    // lower the fraction, and that is reported at once.
    const bool due = state.last_fraction < 0.0 || fraction < state.last_fraction ||
                     fraction - state.last_fraction >= k_min_fraction_step;
    if (!due) {
        return;
    }
    state.last_fraction = fraction;
    state.last_label = label;
    write_progress(label, fraction);
}

void end_model_load() {
    std::lock_guard lock(load_progress_mutex());
    LoadProgressState& state = load_progress_state();
    // Closes the period even if reporting was switched off meanwhile. The 1.0 stored below keeps a
    // second call from reporting the end again.
    state.active = false;
    if (reporting() && !state.last_label.empty() && state.last_fraction < 1.0) {
        state.last_fraction = 1.0;
        write_progress(state.last_label, 1.0);
    }
}

}  // namespace engine::core
