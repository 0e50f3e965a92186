#pragma once
// The microphone and camera permissions as clients ask for them: several kinds in one
// call within a time budget, and the settings panes where the user changes them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/permissions/mic_authorization.h"

namespace qmaudio {

class PrivacyAccess {
 public:
  using Opener = std::function<bool(const std::string& location)>;
  static constexpr std::chrono::seconds kDefaultTimeout{115};

  PrivacyAccess(std::shared_ptr<MicAuthorization> microphone, std::shared_ptr<MicAuthorization> camera, Opener open,
                std::chrono::milliseconds timeout = kDefaultTimeout);

  // {"kinds": one or two distinct entries of "microphone" and "camera"}; else nothing.
  static std::optional<std::vector<std::string>> parseKinds(std::string_view body);
  // {"pane": a pane name of the table}; else nothing.
  static std::optional<std::string> parsePane(std::string_view body);
  // The settings location of a pane; nothing for an unknown pane.
  static std::optional<std::string> settingsURL(const std::string& pane);

  // Each kind's state after asking where the state was undetermined; blocks for at most
  // the time budget, shared by all kinds of the call.
  JsonObject request(const std::vector<std::string>& kinds) const;
  // False for a pane without a location; else whether the location was opened.
  bool openSettings(const std::string& pane) const;

  const std::shared_ptr<MicAuthorization> microphone;
  const std::shared_ptr<MicAuthorization> camera;
  const Opener open;
  const std::chrono::milliseconds timeout;
};

}  // namespace qmaudio
