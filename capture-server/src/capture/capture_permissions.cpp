/*
 * Keeps one process-wide flag, created on first use, that a refused tap sets; each refusal is also
 * logged.
 */
#include "capture-server/src/capture/capture_permissions.h"

#include "capture-server/src/os/standard_streams.h"

namespace qmaudio {

CapturePermissions& CapturePermissions::shared() {
  static CapturePermissions permissions;
  return permissions;
}

void CapturePermissions::systemAudioRefused(const CaptureError& error) {
  refused_.set(true);
  write_standard_error("[audio] tap refused: " + error.description + "\n");
}

}  // namespace qmaudio
