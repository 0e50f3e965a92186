/*
 * Forwards to the system's permission object with the media type fixed at construction, so one
 * implementation serves both microphone and camera.
 */
#include "capture-server/src/permissions/mic_authorization.h"

#include "capture-server/src/permissions/authorization_word.h"

namespace qmaudio {

std::string SystemCaptureAuthorization::status() const { return authorization_word(*system_, media_); }

void SystemCaptureAuthorization::request(std::function<void(bool granted)> answer) {
  system_->request(media_, std::move(answer));
}

}  // namespace qmaudio
