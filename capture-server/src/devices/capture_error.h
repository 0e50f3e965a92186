#pragma once
// The failure of a hardware input or recorder: one description, which is its text form.

#include <string>

namespace qmaudio {

struct CaptureError {
  std::string description;
};

}  // namespace qmaudio
