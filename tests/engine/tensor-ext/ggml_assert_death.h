#pragma once

// Death-test patterns for the tensor library's fatal assertions, which print
// "GGML_ASSERT(<condition>) failed" and abort.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "ggml.h"
#include "tests/engine/tensor-ext/ggml_test_context.h"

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

// One failing call made in a fresh context, and the condition its assertion prints.
struct AssertCase {
    const char* name;
    std::function<void(ggml_context*)> call;
    std::string condition;
};

inline std::string assert_case_name(const ::testing::TestParamInfo<AssertCase>& p) { return p.param.name; }

inline void call_in_fresh_context(const AssertCase& c) {
    auto ctx = make_context(size_t{4} << 20, true);
    c.call(ctx.get());
}

}  // namespace tensor_ext_test
