#pragma once

// Texts the facade shares between loading and synthesis.

#include <string>

namespace qmtts {

// The calling thread's last engine error, or the empty text when the engine gave none.
std::string last_error();

// Lower case for the ASCII letters A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string text);

}  // namespace qmtts
