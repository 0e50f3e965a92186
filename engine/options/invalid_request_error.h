#pragma once

#include <stdexcept>

namespace engine::runtime {

// A value the caller supplied badly (an option text, a request field). The C interface
// reports it as an invalid argument rather than a failed run; the message names the option.
class InvalidRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace engine::runtime
