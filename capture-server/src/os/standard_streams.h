#pragma once
// Whole-line writes to standard output and standard error. Each call is one write, so
// lines from different threads never mix; failures are not checked.

#include <string_view>

namespace qmaudio {

void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

}  // namespace qmaudio
