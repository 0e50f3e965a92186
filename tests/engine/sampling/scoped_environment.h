/*
 * Gives a test a temporary value for one environment variable and puts the previous state back
 * when the object goes out of scope.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace sampling_test {

// Sets (or, with nullopt, removes) one environment variable and restores it on scope exit.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        // Copied before apply() runs, since changing the environment may invalidate the returned
        // pointer. A null result leaves saved_ empty, so a variable that was unset is removed
        // again, not set to an empty string.
        if (const char* old = std::getenv(name_.c_str())) {
            saved_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(saved_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace sampling_test
