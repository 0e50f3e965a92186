/*
 * Turns the system's numeric permission status into a word; the overload taking a media type first
 * asks the system for the status at that moment.
 */
#include "capture-server/src/permissions/authorization_word.h"

namespace qmaudio {

std::string authorization_word(int status) {
  switch (status) {
    case authorization_restricted: return "restricted";
    case authorization_denied: return "denied";
    case authorization_authorized: return "granted";
    default: return "not_determined";
  }
}

std::string authorization_word(const ICaptureAuthorization& authorization, MediaType media) {
  return authorization_word(authorization.status(media));
}

}  // namespace qmaudio
