#pragma once

// Counts the engine's log lines (trace and timing alike) that carry given keys, while it is alive.
// It installs the log callback, which also switches logging on, and removes it again.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/debug/logging.h"

namespace test_support {

class LogKeyCounter {
public:
    explicit LogKeyCounter(std::vector<std::string> keys) : keys_(std::move(keys)), counts_(keys_.size(), 0) {
        engine::debug::set_log_callback(&LogKeyCounter::on_line, this);
    }
    ~LogKeyCounter() { engine::debug::set_log_callback(nullptr, nullptr); }
    LogKeyCounter(const LogKeyCounter&) = delete;
    LogKeyCounter& operator=(const LogKeyCounter&) = delete;

    int count(std::size_t key) const { return counts_.at(key); }
    // The value logged last under the key (the text after "<key> ").
    const std::string& last_value(std::size_t key) const { return values_.at(key); }

private:
    static void on_line(engine::debug::LogLevel, const char* text, void* user) {
        auto* self = static_cast<LogKeyCounter*>(user);
        const std::string_view line(text);
        for (std::size_t i = 0; i < self->keys_.size(); ++i) {
            const std::string needle = "] " + self->keys_[i] + " ";
            const std::size_t at = line.find(needle);
            if (at != std::string_view::npos) {
                ++self->counts_[i];
                std::string value(line.substr(at + needle.size()));
                while (!value.empty() && value.back() == '\n') {
                    value.pop_back();
                }
                self->values_[i] = value;
            }
        }
    }

    std::vector<std::string> keys_;
    std::vector<int> counts_;
    std::vector<std::string> values_ = std::vector<std::string>(keys_.size());
};

}  // namespace test_support
