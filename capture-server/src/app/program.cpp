#include "capture-server/src/app/program.h"

#include <chrono>
#include <memory>
#include <optional>

#include "capture-server/src/app/command_line.h"
#include "capture-server/src/app/parent_watch.h"
#include "capture-server/src/app/status_lines.h"
#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/process.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/os/system_services.h"
#include "capture-server/src/permissions/authorization_word.h"
#include "capture-server/src/routes/router.h"
#include "capture-server/src/server/server.h"
#include "capture-server/src/server/token.h"

namespace qmaudio {

namespace {

constexpr auto kWatchdogDelay = std::chrono::milliseconds(2800);
constexpr auto kFinaliseWait = std::chrono::milliseconds(2500);

[[noreturn]] void fail(const std::string& message) {
  write_standard_error("quillmarsh-audio: " + message + "\n");
  exit_process(2);
}

void log(const std::string& line) { write_standard_error("[audio] " + line + "\n"); }

// The operations the routes call for voices and decoding. None is wired into this build
// yet; the router then answers as for a missing voice or an unreadable format.
RouteServices make_route_services() { return {}; }

SystemServices system_services_or_fail() {
  auto made = make_system_services();
  if (auto* error = std::get_if<std::string>(&made)) fail(*error);
  return std::get<SystemServices>(made);
}

[[noreturn]] void list_voices() {
  RouteServices services = make_route_services();
  JsonArray voices = services.voices ? services.voices() : JsonArray{};
  write_standard_output(write_json(JsonValue(JsonObject{{"voices", std::move(voices)}})).value_or("{}"));
  exit_process(0);
}

// Everything the server keeps until the process exits.
class CaptureServer {
 public:
  CaptureServer(ServeCommand command, SystemServices system) : command_(std::move(command)), system_(std::move(system)) {}

  [[noreturn]] void serve() {
    auto token = Token::generate();
    if (!token) {
      log("the random source failed; no token can be made");
      exit_process(1);
    }
    token_ = *token;

    RouterConfig config;
    config.version = helperVersion;
    config.root = command_.root;
    config.micStatus = [authorization = system_.authorization] {
      return authorization_word(*authorization, MediaType::audio);
    };
    config.inputDevices = std::make_shared<HardwareInputs>(system_.audio);
    config.audioHardware = system_.audio;
    config.workspace = system_.workspace;
    config.os = system_.host->os_version();
    config.selfExecutable = executable_path();
    config.services = make_route_services();
    router_ = std::make_shared<Router>(std::move(config));

    server_ = std::make_shared<Server>(
        token_, [router = router_](const HTTPRequest& request) { return router->handle(request); },
        make_serial_queue("quillmarsh-audio.server"), make_concurrent_queue("quillmarsh-audio.work"));
    auto started = server_->start();
    if (auto* error = std::get_if<ServerError>(&started)) fail("could not listen: " + error->description);
    port_ = std::get<std::uint16_t>(started);

    std::string parent = std::to_string(command_.parentPid);
    parentWatch_ = ParentWatch::start(command_.parentPid, main_queue(),
                                      [this, parent] { finalise_and_exit("parent " + parent + " exited"); });
    term_ = watch_termination_signal(main_queue(), [this] { finalise_and_exit("SIGTERM"); });

    status_.write_line(ReadyLine::render(port_, token_, helperVersion, current_process_id()));
    log("listening on 127.0.0.1:" + std::to_string(port_) + ", root " + command_.root + ", parent " + parent);
    dispatch_main();
  }

 private:
  // Runs on the main queue; a second request meanwhile finds the queue busy.
  [[noreturn]] void finalise_and_exit(const std::string& reason) {
    // This build holds no audio captures or video monitors, so nothing is recording.
    const long captures = 0;
    const long recordings = 0;
    log(reason + "; finalising " + std::to_string(captures) + " capture(s) and " + std::to_string(recordings) +
        " video recording(s)");
    global_queue(QualityOfService::background).async_after(kWatchdogDelay, [] {
      log("finalising took too long; exiting");
      exit_process(1);
    });
    server_->cancel_listener();
    DispatchGroup video;  // video finalisation runs under this group in parallel with the audio stops
    video.wait_for(kFinaliseWait);
    exit_process(0);
  }

  ServeCommand command_;
  SystemServices system_;
  StatusOutput status_;
  std::string token_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<IEventSource> parentWatch_;
  std::shared_ptr<IEventSource> term_;
};

}  // namespace

void run_program(const std::vector<std::string>& args) {
  CommandLine command = parse_command_line(args);
  if (auto* error = std::get_if<CommandLineError>(&command)) fail(error->message);
  if (std::holds_alternative<VoicesCommand>(command)) list_voices();
  static std::optional<CaptureServer> server;  // lives until the process exits
  server.emplace(std::get<ServeCommand>(command), system_services_or_fail());
  server->serve();
}

}  // namespace qmaudio
