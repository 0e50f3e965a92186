#pragma once

// Death-test patterns for the tensor library's fatal assertions, which print
// "GGML_ASSERT(<condition>) failed" and abort.

#include <cstdlib>
#include <string>

namespace tensor_ext_test {

// The library prints a backtrace (through a debugger when it finds one) before aborting:
// death tests only need the message.
inline const bool kQuietGgmlAborts = (setenv("GGML_NO_BACKTRACE", "1", 1), true);

// A regular expression matching the literal text.
inline std::string regex_literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The message of a failed GGML_ASSERT with this condition text.
inline std::string assert_failure(const std::string& condition) {
    return regex_literal("GGML_ASSERT(" + condition + ") failed");
}

}  // namespace tensor_ext_test
