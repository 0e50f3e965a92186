#pragma once
// One capture permission of the operating system, as its state words and a request.

#include <functional>
#include <memory>
#include <string>

#include "capture-server/src/os/capture_authorization.h"

namespace qmaudio {

class MicAuthorization {
 public:
  virtual ~MicAuthorization() = default;
  // "not_determined", "restricted", "denied" or "granted".
  virtual std::string status() const = 0;
  // Asks the user; the answer comes once, on a thread of the system's choosing.
  virtual void request(std::function<void(bool granted)> answer) = 0;
};

// The system's permission for one media type.
class SystemCaptureAuthorization : public MicAuthorization {
 public:
  SystemCaptureAuthorization(std::shared_ptr<ICaptureAuthorization> system, MediaType media)
      : system_(std::move(system)), media_(media) {}
  std::string status() const override;
  void request(std::function<void(bool granted)> answer) override;

 private:
  std::shared_ptr<ICaptureAuthorization> system_;
  MediaType media_;
};

// The microphone permission (audio capture).
class SystemMicAuthorization final : public SystemCaptureAuthorization {
 public:
  explicit SystemMicAuthorization(std::shared_ptr<ICaptureAuthorization> system)
      : SystemCaptureAuthorization(std::move(system), MediaType::audio) {}
};

// The camera permission (video capture).
class SystemCameraAuthorization final : public SystemCaptureAuthorization {
 public:
  explicit SystemCameraAuthorization(std::shared_ptr<ICaptureAuthorization> system)
      : SystemCaptureAuthorization(std::move(system), MediaType::video) {}
};

}  // namespace qmaudio
