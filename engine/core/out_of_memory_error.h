#pragma once

#include <new>
#include <string>
#include <utility>

namespace engine::core {

// Memory the engine asked for could not be had. Derived from std::bad_alloc so that every
// caller that already treats bad_alloc as out of memory (the C interface among them) reports it
// so, but with a text that says what the memory was for.
class OutOfMemoryError : public std::bad_alloc {
public:
    explicit OutOfMemoryError(const std::string& what) : message_("not enough memory for " + what) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace engine::core
