#pragma once
// The words clients see for the system's capture permission states.

#include <string>

#include "capture-server/src/os/capture_authorization.h"

namespace qmaudio {

// 1 "restricted", 2 "denied", 3 "granted", anything else "not_determined".
std::string authorization_word(int status);

// The current word for a media type.
std::string authorization_word(const ICaptureAuthorization& authorization, MediaType media);

}  // namespace qmaudio
