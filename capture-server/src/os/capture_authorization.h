#pragma once
// The operating system's permission to capture audio or video.

#include <functional>

namespace qmaudio {

enum class MediaType { audio, video };

// The system's raw states: 0 not determined, 1 restricted, 2 denied, 3 authorised.
enum AuthorizationStatus : int {
  authorization_not_determined = 0,
  authorization_restricted = 1,
  authorization_denied = 2,
  authorization_authorized = 3,
};

class ICaptureAuthorization {
 public:
  virtual ~ICaptureAuthorization() = default;
  virtual int status(MediaType media) const = 0;
  // Asks the user; the answer comes once, on a thread of the system's choosing.
  virtual void request(MediaType media, std::function<void(bool granted)> answer) = 0;
};

}  // namespace qmaudio
