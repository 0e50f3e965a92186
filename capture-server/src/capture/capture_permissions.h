#pragma once
// The process-wide memory that a system-audio tap was refused, which the permissions
// answer reports. Set by every failed tap start, never reset.

#include "capture-server/src/devices/capture_error.h"
#include "capture-server/src/devices/locked.h"

namespace qmaudio {

class CapturePermissions {
 public:
  static CapturePermissions& shared();

  // Records the refusal and names it on standard error.
  void systemAudioRefused(const CaptureError& error);
  bool refused() const { return refused_.get(); }

 private:
  Locked<bool> refused_{false};
};

}  // namespace qmaudio
