#pragma once
// The application layer: picks a route by method and path, checks the body or query,
// calls the subsystem behind the route and turns its outcome into a reply.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/capture/captures.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/http/http_request.h"
#include "capture-server/src/http/http_response.h"
#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/host_info.h"
#include "capture-server/src/os/workspace.h"
#include "capture-server/src/permissions/privacy_access.h"
#include "capture-server/src/routes/route_services.h"
#include "capture-server/src/video/video_captures.h"
#include "capture-server/src/video/video_sources.h"

namespace qmaudio {

struct RouterConfig {
  std::string version;
  std::optional<std::string> root;                 // the directory every client path must lie in
  std::shared_ptr<Captures> captures;              // audio captures; absent, their routes answer 501
  std::function<std::string()> micStatus;          // the microphone's authorisation word
  std::shared_ptr<InputDeviceProvider> inputDevices;
  std::shared_ptr<IAudioHardware> audioHardware;   // for the default input
  std::shared_ptr<IWorkspace> workspace;           // for the running applications
  OSVersion os;
  std::optional<std::string> selfExecutable;
  std::shared_ptr<PrivacyAccess> access;           // permission requests and settings panes
  RouteServices services;
  // Video monitors; absent, the video-source listing, screen access and monitor routes answer 501.
  std::shared_ptr<VideoCaptures> videoCaptures;
  std::function<JsonObject()> videoSources;        // the video-sources answer
  std::shared_ptr<VideoSources> videoSourceList;   // for the screen-access request
};

class Router {
 public:
  explicit Router(RouterConfig config);

  // Never fails: every outcome is a reply. Runs on the work queue, several at a time.
  HTTPResponse handle(const HTTPRequest& request) const;

  HTTPResponse capabilities() const;
  HTTPResponse synthesize(const std::string& body) const;
  HTTPResponse decode(const std::string& body) const;

 private:
  using Handler = HTTPResponse (Router::*)(const HTTPRequest&) const;
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };
  static const std::vector<Route>& table();

  HTTPResponse health(const HTTPRequest&) const;
  HTTPResponse capabilities_route(const HTTPRequest&) const { return capabilities(); }
  HTTPResponse sources(const HTTPRequest&) const;
  HTTPResponse permissions(const HTTPRequest&) const;
  HTTPResponse voices(const HTTPRequest& request) const;
  HTTPResponse synthesize_route(const HTTPRequest& request) const { return synthesize(request.body); }
  HTTPResponse decode_route(const HTTPRequest& request) const { return decode(request.body); }
  HTTPResponse create_capture(const HTTPRequest& request) const;
  HTTPResponse capture_stop(const std::string& id) const;
  HTTPResponse capture_events(const std::string& id, const HTTPRequest& request) const;
  HTTPResponse video_sources(const HTTPRequest&) const;
  HTTPResponse screen_access(const HTTPRequest&) const;
  HTTPResponse request_access(const HTTPRequest& request) const;
  HTTPResponse open_settings(const HTTPRequest& request) const;
  HTTPResponse arm_video_monitor(const HTTPRequest& request) const;
  HTTPResponse video_monitor(const std::string& method, const std::string& id,
                             const std::vector<std::string>& rest) const;
  HTTPResponse video_frame(const std::shared_ptr<VideoCapture>& monitor, const std::string& name) const;

  RouterConfig config_;
};

}  // namespace qmaudio
