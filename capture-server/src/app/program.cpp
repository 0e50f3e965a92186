/*
 * Runs one of two jobs chosen by the command line: print the voice list and exit, or serve until
 * the parent exits or SIGTERM arrives. The server is put together from the bottom up: permission
 * access and the capture registries, then the router over them, then the listener, and only then
 * the two exit watches and the READY line. Both watches lead to one shutdown path on the main
 * queue, which stops audio and video in parallel under a shared time limit. A watchdog on another
 * queue ends the process if that path stalls.
 */
#include "capture-server/src/app/program.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "capture-server/src/app/command_line.h"
#include "capture-server/src/app/parent_watch.h"
#include "capture-server/src/app/status_lines.h"
#include "capture-server/src/capture/capture_permissions.h"
#include "capture-server/src/capture/captures.h"
#include "capture-server/src/capture/microphone_strategy.h"
#include "capture-server/src/capture/remote_strategies.h"
#include "capture-server/src/decode/decode.h"
#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/descriptor_limit.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/process.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/os/system_services.h"
#include "capture-server/src/permissions/authorization_word.h"
#include "capture-server/src/permissions/mic_authorization.h"
#include "capture-server/src/permissions/privacy_access.h"
#include "capture-server/src/routes/router.h"
#include "capture-server/src/server/server.h"
#include "capture-server/src/server/token.h"
#include "capture-server/src/video/recorder_factory.h"
#include "capture-server/src/video/video_captures.h"
#include "capture-server/src/video/video_sources.h"
#include "capture-server/src/voices/synthesize.h"

namespace qmaudio {

namespace {

// Must stay longer than kFinaliseWait: the 300 ms between them let a shutdown that used its whole
// wait still exit with code 0.
constexpr auto kWatchdogDelay = std::chrono::milliseconds(2800);
constexpr auto kFinaliseWait = std::chrono::milliseconds(2500);
// Kept below kFinaliseWait, so video has half a second to spare before the shared deadline.
constexpr double kVideoFinaliseSeconds = 2;
constexpr auto kScreenQueryTimeout = std::chrono::milliseconds(5000);

// For errors that end the program with code 2; being noreturn, it lets callers go on as if the
// checked value were good.
[[noreturn]] void fail(const std::string& message) {
  write_standard_error("quillmarsh-audio: " + message + "\n");
  exit_process(2);
}

void log(const std::string& line) { write_standard_error("[audio] " + line + "\n"); }

// The operations the routes call for voices and decoding, over the system's speech
// synthesiser and audio-file reader.
RouteServices make_route_services(const SystemServices& system) {
  RouteServices services;
  // Each closure copies out the one member it needs, so none depends on the `system` reference
  // after this function returns.
  services.voices = [speech = system.speech] { return Synthesize::voices(*speech); };
  services.voices_in_new_process = [](const std::string& executable) {
    return Synthesize::voicesInNewProcess(executable);
  };
  services.synthesize = [speech = system.speech](const std::string& text, const std::string& voice, double rate,
                                                 const std::string& output, double timeout) {
    return Synthesize::run(*speech, text, voice, rate, output, timeout);
  };
  services.decode = [files = system.audio_files](const std::string& input, const std::string& output, int rate) {
    return Decode::run(*files, input, output, rate);
  };
  services.system_audio_refused = [] { return CapturePermissions::shared().refused(); };
  return services;
}

// Exits with code 2 when the system cannot be made, so callers get a usable value or do not
// continue.
SystemServices system_services_or_fail() {
  auto made = make_system_services();
  if (auto* error = std::get_if<std::string>(&made)) fail(*error);
  return std::get<SystemServices>(made);
}

// The child run that lists the voices for a server: one JSON object, no line feed.
[[noreturn]] void list_voices() {
  // Nothing to finalise here: a parent that gives up on the listing may simply end it.
  allow_termination_signal();
  SystemServices system = system_services_or_fail();
  JsonArray voices = Synthesize::voices(*system.speech);
  write_standard_output(write_json(JsonValue(JsonObject{{"voices", std::move(voices)}})).value_or("{}"));
  exit_process(0);
}

// Everything the server keeps until the process exits.
class CaptureServer {
 public:
  // Only stores its arguments; the other members stay empty until serve() fills them in order.
  CaptureServer(ServeCommand command, SystemServices system) : command_(std::move(command)), system_(std::move(system)) {}

  [[noreturn]] void serve() {
    auto token = Token::generate();
    // Exits with 1 rather than through fail(), whose code 2 stands for command line and listener
    // errors.
    if (!token) {
      log("the random source failed; no token can be made");
      exit_process(1);
    }
    token_ = *token;
    access_ = std::make_shared<PrivacyAccess>(
        std::make_shared<SystemMicAuthorization>(system_.authorization),
        std::make_shared<SystemCameraAuthorization>(system_.authorization),
        [workspace = system_.workspace](const std::string& location) { return workspace->open_location(location); });

    // Asks for the status on every call, so a permission changed while the server runs is seen;
    // the capture registry, the router and the video source list share it.
    auto mic_status = [authorization = system_.authorization] {
      return authorization_word(*authorization, MediaType::audio);
    };
    Captures::Config capture_config;
    capture_config.micStatus = mic_status;
    // Called once per microphone track, so each capture gets its own strategy and input. The
    // copied `system` keeps the services alive for as long as the registry holds this closure.
    capture_config.makeMic = [system = system_](const std::optional<std::string>& uid) {
      return std::make_shared<MicrophoneStrategy>(uid, std::make_shared<CoreAudioInputs>(system.audio),
                                                  std::make_shared<SystemMicAuthorization>(system.authorization),
                                                  std::make_shared<HALInput>(system.audio), system.audio);
    };
    // The OS version is read once here and reused for every remote strategy.
    capture_config.makeRemote = [platform = RemoteStrategies::Platform{system_.audio, system_.host->os_version()}](
                                    const std::string& name,
                                    const ProcessMatch& match) -> std::shared_ptr<CaptureStrategy> {
      auto made = RemoteStrategies::make(name, match, platform);
      auto* strategy = std::get_if<std::shared_ptr<CaptureStrategy>>(&made);
      // The reason for a failure is dropped: Captures::create only sees null and answers with
      // unsupportedStrategy.
      return strategy ? *strategy : nullptr;
    };
    capture_config.converters = system_.audio_files;
    captures_ = std::make_shared<Captures>(std::move(capture_config));
    const std::optional<std::int32_t> parentPid =
        command_.parentPid > 0 ? std::optional<std::int32_t>(command_.parentPid) : std::nullopt;
    // Must exist before any audio capture can start, since the count callback below reads it as
    // well as the audio count.
    videoCaptures_ = VideoCaptures::make(realRecorder(parentPid, system_));
    // The STATE line counts audio captures and video recordings together.
    captures_->onRecordingCountChange = [this](long running) {
      status_.write_state(running + videoCaptures_->recording());
    };
    // The mirror of the audio callback: either side changing reports the same sum, so one audio
    // capture and two video recordings give 3 whichever changed last.
    videoCaptures_->setOnRecordingCountChange(
        [this] { status_.write_state(captures_->running() + videoCaptures_->recording()); });
    videoSourceList_ = std::make_shared<VideoSources>(*system_.cameras, *system_.screen, *system_.screen_access);

    RouterConfig config;
    config.version = helperVersion;
    config.root = command_.root;
    config.captures = captures_;
    config.micStatus = mic_status;
    config.inputDevices = std::make_shared<CoreAudioInputs>(system_.audio);
    config.audioHardware = system_.audio;
    config.workspace = system_.workspace;
    config.os = system_.host->os_version();
    config.selfExecutable = executable_path();
    config.access = access_;
    config.services = make_route_services(system_);
    config.videoCaptures = videoCaptures_;
    config.videoSourceList = videoSourceList_;
    // `inputs` is copied out of `config` because `config` is moved into the router below; `this`
    // is valid since the server object lives until the process exits.
    config.videoSources = [this, mic_status, inputs = config.inputDevices] {
      return videoSourceList_->json(*inputs, *system_.audio, system_.host->os_version(),
                                    authorization_word(*system_.authorization, MediaType::video), mic_status(),
                                    kScreenQueryTimeout);
    };
    router_ = std::make_shared<Router>(std::move(config));

    // Connections get only what the descriptor limit leaves after the server's own work.
    const DescriptorLimit descriptors = raise_descriptor_limit();
    const ServerLimits limits = ServerLimits::for_descriptors(descriptors.soft);
    server_ = std::make_shared<Server>(
        token_, [router = router_](const HTTPRequest& request) { return router->handle(request); },
        make_serial_queue("quillmarsh-audio.server"), make_concurrent_queue("quillmarsh-audio.work"), limits);
    // Yields the listening port or an error; the port is needed for the READY line, so that line
    // cannot be written earlier.
    auto started = server_->start();
    if (auto* error = std::get_if<ServerError>(&started)) fail("could not listen: " + error->description);
    port_ = std::get<std::uint16_t>(started);

    std::string parent = std::to_string(command_.parentPid);
    // Armed only now because the handler uses the server and both capture registries, which all
    // have to be set by then. The same goes for the SIGTERM watch.
    parentWatch_ = ParentWatch::start(command_.parentPid, main_queue(),
                                      [this, parent] { finalise_and_exit("parent " + parent + " exited"); });
    term_ = watch_termination_signal(main_queue(), [this] { finalise_and_exit("SIGTERM"); });

    // Written after the listener has started, so whoever reads the port from this line can connect
    // at once.
    status_.write_line(ReadyLine::render(port_, token_, helperVersion, current_process_id()));
    log("listening on 127.0.0.1:" + std::to_string(port_) + ", root " + command_.root + ", parent " + parent);
    // Hands this thread to the main queue, where both exit handlers are delivered.
    dispatch_main();
  }

 private:
  // Runs on the main queue; a second request meanwhile finds the queue busy.
  [[noreturn]] void finalise_and_exit(const std::string& reason) {
    // Counted before anything stops, so the log names what was still running when shutdown began.
    const long captures = captures_->running();
    const long recordings = videoCaptures_->recording();
    log(reason + "; finalising " + std::to_string(captures) + " capture(s) and " + std::to_string(recordings) +
        " video recording(s)");
    // On a global queue because this function blocks the main queue, where a timer could not fire
    // until it was too late.
    global_queue(QualityOfService::background).async_after(kWatchdogDelay, [] {
      log("finalising took too long; exiting");
      exit_process(1);
    });
    // Comes before the stops because stopAll works from a snapshot taken when it is called.
    server_->cancel_listener();
    // One deadline covers both waits. If the audio stops take 400 ms, video may use the remaining
    // 2100 ms; if they take the full 2500 ms, the remainder is clamped to zero.
    const auto deadline = std::chrono::steady_clock::now() + kFinaliseWait;
    DispatchGroup video;  // video finalisation runs under this group in parallel with the audio stops
    video.async(global_queue(QualityOfService::user_initiated),
                [videoCaptures = videoCaptures_] { videoCaptures->finalizeAll(kVideoFinaliseSeconds); });
    // Side by side, so the time taken does not grow with the number of captures.
    const bool stopped_any = captures_->stopAll(kFinaliseWait);
    // stopAll does not report counts itself, so three captures stopped here give one STATE line,
    // not three. After a timeout the number still includes captures that have not finished
    // stopping.
    if (stopped_any && captures_->onRecordingCountChange) captures_->onRecordingCountChange(captures_->running());
    video.wait_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
    exit_process(0);
  }

  ServeCommand command_;
  SystemServices system_;
  StatusOutput status_;
  std::string token_;
  std::shared_ptr<PrivacyAccess> access_;
  std::shared_ptr<Captures> captures_;
  std::shared_ptr<VideoCaptures> videoCaptures_;
  std::shared_ptr<VideoSources> videoSourceList_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
  // Both sources are kept as members because the parent watch has to be held to stay in force.
  std::shared_ptr<IEventSource> parentWatch_;
  std::shared_ptr<IEventSource> term_;
};

}  // namespace

// fail() and list_voices() do not return, so only a ServeCommand can reach the std::get below.
void run_program(const std::vector<std::string>& args) {
  CommandLine command = parse_command_line(args);
  if (auto* error = std::get_if<CommandLineError>(&command)) fail(error->message);
  if (std::holds_alternative<VoicesCommand>(command)) list_voices();
  static std::optional<CaptureServer> server;  // lives until the process exits
  server.emplace(std::get<ServeCommand>(command), system_services_or_fail());
  server->serve();
}

}  // namespace qmaudio
