#pragma once

#include <string>

namespace qmtts {

// A failed operation as the HTTP interface answers it: status, error code and an optional
// detail. Operations return std::optional<Failure>; nothing means success.
struct Failure {
    int status = 500;
    std::string error;
    std::string detail;
};

}  // namespace qmtts
