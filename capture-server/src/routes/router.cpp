/*
 * Turns a request into a reply by splitting its path into pieces and trying the routes with an id
 * in the path first, then a table of fixed paths. Handlers check the body or query, resolve client
 * paths against the configured root, call the subsystem held in the configuration and map its
 * outcome to a status and an error word. The order of these checks decides which error a client
 * sees when several things are wrong. Handlers are const and keep no state of their own between
 * requests; what changes lies in the subsystems they share.
 */
#include "capture-server/src/routes/router.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/paths/root.h"
#include "capture-server/src/routes/capture_sources.h"
#include "capture-server/src/text/signed_decimal.h"
#include "capture-server/src/text/utf8.h"
#include "capture-server/src/text/white_space.h"

namespace qmaudio {

namespace {

// The first rate is the default when a decode request names none. The decode check reads both
// entries by index, so a further rate must be added there too, while the capabilities answer lists
// whatever is here.
constexpr std::array<int, 2> kDecodeRates{16000, 24000};
// Counted in UTF-16 units, not bytes: a character outside the basic plane counts as two, so 1000
// of them fill the limit.
constexpr std::size_t kMaxSpeechUnits = 2000;
constexpr double kSynthesisTimeoutSeconds = 120.0;
// The longest wait a client may ask of the events route; a larger one is refused, not shortened.
constexpr std::int64_t kMaxEventWaitSeconds = 25;

// Paths that exist for some method: any other method on them is answered 405, not 404.
constexpr std::array<std::string_view, 12> kKnownPaths{
    "health",   "capabilities",  "sources",        "permissions",
    "voices",   "synthesize",    "decode",         "captures",
    "video-sources", "video-monitors", "video-sources/request-access", "video-sources/open-settings"};

// The shapes of the paths below one video monitor, by method.
struct MonitorShape {
  const char* method;
  std::vector<std::string_view> rest;  // "*" stands for one piece naming a source
};
// The empty shape is the monitor itself. Each shape needs its branch in video_monitor: whatever no
// branch there takes ends in the frame reply, which reads a second piece. The static is built
// once, even when several requests arrive at the same time.
const std::vector<MonitorShape>& monitor_shapes() {
  static const std::vector<MonitorShape> shapes{
      {"GET", {}},
      {"DELETE", {}},
      {"POST", {"start"}},
      {"POST", {"cut"}},
      {"POST", {"stop"}},
      {"GET", {"frames", "*"}},
      {"POST", {"sources", "*", "stop"}},
  };
  return shapes;
}

// Piece counts must agree, so {"frames", "*"} fits frames/cam but neither frames alone nor
// frames/cam/x.
bool matches_shape(const std::vector<std::string_view>& shape, const std::vector<std::string>& rest) {
  if (shape.size() != rest.size()) return false;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (shape[k] != "*" && shape[k] != rest[k]) return false;
  return true;
}

// Drops empty pieces, so "/captures//a1/" gives "captures" and "a1". No piece is ever empty, and
// the callers can take an id without checking for that.
std::vector<std::string> path_pieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Each round moves start past the slash it found. The last piece ends at path.size(), which puts
  // start one beyond it and ends the loop; after a trailing slash the final round finds an empty
  // piece and adds nothing.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return pieces;
}

// Gives the path in the form the route table uses: no leading, trailing or doubled slash.
// "/health/" and "/health" therefore reach the same route.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

HTTPResponse json_reply(int status, JsonObject object) {
  HTTPResponse response;
  response.status = status;
  response.json = std::move(object);
  return response;
}

HTTPResponse bad_request() { return HTTPResponse::error(400, "bad_request"); }
HTTPResponse outside_root() { return HTTPResponse::error(403, "outside_root"); }
HTTPResponse not_found() { return HTTPResponse::error(404, "not_found"); }
HTTPResponse method_not_allowed() { return HTTPResponse::error(405, "method_not_allowed"); }
// A route whose subsystem this build does not include.
HTTPResponse not_implemented() { return HTTPResponse::error(501, "not_implemented"); }

// Null stands both for a missing member and for one that is not a string, and callers answer 400
// to either. The pointer is borrowed, so the body must stay alive while it is used.
const std::string* string_member(const JsonObject& body, const std::string& key) {
  const JsonValue* value = find_member(body, key);
  return value ? value->as_string() : nullptr;
}

// Looks at the last four bytes only and lowers just the ASCII letters, so "take.WAV" passes
// whatever the locale.
bool names_wav_file(const std::string& path) {
  if (path.size() < 4) return false;
  std::string suffix = path.substr(path.size() - 4);
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return suffix == ".wav";
}

// The steady clock keeps the logged durations right when the system time is set in between.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The format must take exactly one double. Text beyond 63 characters is cut.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

Router::Router(RouterConfig config) : config_(std::move(config)) {}

// Holds only paths without a variable piece, written as joined() yields them. The entries are
// member pointers, so one table serves every router and handle() supplies the object.
const std::vector<Router::Route>& Router::table() {
  static const std::vector<Route> routes{
      {"GET", "health", &Router::health},
      {"GET", "capabilities", &Router::capabilities_route},
      {"GET", "sources", &Router::sources},
      {"GET", "permissions", &Router::permissions},
      {"GET", "voices", &Router::voices},
      {"POST", "synthesize", &Router::synthesize_route},
      {"POST", "decode", &Router::decode_route},
      {"POST", "captures", &Router::create_capture},
      {"GET", "video-sources", &Router::video_sources},
      {"POST", "video-sources/screen-access", &Router::screen_access},
      {"POST", "video-sources/request-access", &Router::request_access},
      {"POST", "video-sources/open-settings", &Router::open_settings},
      {"POST", "video-monitors", &Router::arm_video_monitor},
  };
  return routes;
}

HTTPResponse Router::handle(const HTTPRequest& request) const {
  auto pieces = path_pieces(request.path);

  // These paths carry an id and cannot be matched as fixed strings. A wrong method is answered 405
  // without looking up the id; any other third piece falls through to the 404 at the end.
  if (pieces.size() == 3 && pieces[0] == "captures" && (pieces[2] == "stop" || pieces[2] == "events")) {
    if (request.method == "POST" && pieces[2] == "stop") return capture_stop(pieces[1]);
    if (request.method == "GET" && pieces[2] == "events") return capture_events(pieces[1], request);
    return method_not_allowed();
  }

  // At least two pieces are required, so a bare "video-monitors" goes on to the table, where POST
  // arms a new monitor. For video-monitors/m1/start the rest is {"start"}; for video-monitors/m1
  // it is empty.
  if (pieces.size() >= 2 && pieces[0] == "video-monitors")
    return video_monitor(request.method, pieces[1], std::vector<std::string>(pieces.begin() + 2, pieces.end()));

  std::string path = joined(pieces);
  // Method and path must both match. A path that matches under another method only is left to the
  // next loop.
  for (const Route& route : table())
    if (request.method == route.method && path == route.path) return (this->*route.handler)(request);
  for (std::string_view known : kKnownPaths)
    if (path == known) return method_not_allowed();
  return not_found();
}

HTTPResponse Router::health(const HTTPRequest&) const {
  return json_reply(200, JsonObject{{"ok", true}, {"version", config_.version}});
}

HTTPResponse Router::capabilities() const {
  JsonArray rates(kDecodeRates.begin(), kDecodeRates.end());
  // The null check has to come first: without captures the answer is simply false.
  const bool microphone = config_.captures && config_.captures->microphoneAvailable();
  return json_reply(200, JsonObject{
                             {"os", config_.os.text()},
                             {"decode", static_cast<bool>(config_.services.decode)},
                             {"decodeRates", std::move(rates)},
                             {"systemAudio", config_.os.at_least(14, 2)},
                             // A client plans on what is claimed here: microphone captures only
                             // once a microphone strategy is wired in, video only once the
                             // video monitors are.
                             {"microphone", microphone},
                             {"synthesize", static_cast<bool>(config_.services.synthesize)},
                             {"video", static_cast<bool>(config_.videoCaptures)},
                         });
}

HTTPResponse Router::sources(const HTTPRequest&) const {
  return json_reply(200, CaptureSources::json(*config_.inputDevices, *config_.audioHardware, *config_.workspace));
}

HTTPResponse Router::permissions(const HTTPRequest&) const {
  // Only a refusal can be known, so the answer is "denied" or "unknown" and never a grant. Without
  // the service it is "unknown" as well.
  bool refused = config_.services.system_audio_refused && config_.services.system_audio_refused();
  return json_reply(200, JsonObject{{"microphone", config_.micStatus()}, {"systemAudio", refused ? "denied" : "unknown"}});
}

// With fresh=1 the list is taken from a child run of the own executable, if that can be done.
// Otherwise, or when the child fails, the list of this process is given, and "fresh" in the reply
// tells the client which one it got.
HTTPResponse Router::voices(const HTTPRequest& request) const {
  auto fresh = request.query.find("fresh");
  if (fresh != request.query.end() && fresh->second == "1" && config_.selfExecutable &&
      config_.services.voices_in_new_process) {
    // An empty list from the child still counts as a success; only a missing one leads to the
    // fallback.
    if (auto listed = config_.services.voices_in_new_process(*config_.selfExecutable))
      return json_reply(200, JsonObject{{"voices", std::move(*listed)}, {"fresh", true}});
  }
  // Without a voice service the reply is an empty list with status 200, not an error.
  JsonArray listed = config_.services.voices ? config_.services.voices() : JsonArray{};
  return json_reply(200, JsonObject{{"voices", std::move(listed)}, {"fresh", false}});
}

// The checks run from the request to the system: a malformed body gives 400, a path outside the
// root 403, an unknown voice 404 and any other synthesis failure 422. Nothing is spoken until the
// first two have passed.
HTTPResponse Router::synthesize(const std::string& raw_body) const {
  auto body = read_json_object(raw_body);
  if (!body) return bad_request();
  const std::string* text = string_member(*body, "text");
  const std::string* voice = string_member(*body, "voice");
  const std::string* output = string_member(*body, "output");
  if (!text || !voice || voice->empty() || !output || !names_wav_file(*output)) return bad_request();
  // Text whose length cannot be determined is counted as one unit over the limit and so refused.
  // Exactly 2000 units pass, 2001 do not.
  if (is_blank_text(*text) || utf16_length(*text).value_or(kMaxSpeechUnits + 1) > kMaxSpeechUnits)
    return bad_request();
  double rate = 1.0;
  if (const JsonValue* given = find_member(*body, "rate")) {
    auto number = given->as_double();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. Both ends, 0.5 and 2.0, are allowed.
    if (!number || !(*number >= 0.5 && *number <= 2.0)) return bad_request();
    rate = *number;
  }

  // With no root configured no path can lie inside it, so every request is refused here.
  if (!config_.root) return outside_root();
  auto resolved = Root(*config_.root).contains(*output);
  if (!resolved) return outside_root();

  // Without a voice engine no voice has the asked-for identifier.
  if (!config_.services.synthesize) return HTTPResponse::error(404, "voice_not_found");
  auto start = std::chrono::steady_clock::now();
  // The resolved path is handed on, not the client's text, so that the path written is the one
  // that was checked.
  auto outcome = config_.services.synthesize(*text, *voice, rate, *resolved, kSynthesisTimeoutSeconds);
  if (auto* failure = std::get_if<SynthesisFailure>(&outcome)) {
    if (*failure == SynthesisFailure::voiceNotFound) return HTTPResponse::error(404, "voice_not_found");
    return HTTPResponse::error(422, "synthesis_failed");
  }
  const auto& result = std::get<SynthesisResult>(outcome);
  write_standard_error("[audio] synthesized " + std::to_string(result.frames) + " frames at " +
                       std::to_string(result.sampleRate) + " Hz (" + std::to_string(result.durationMs()) +
                       " ms) in " + formatted("%.2f", seconds_since(start)) + " s\n");
  return json_reply(200, JsonObject{{"durationMs", result.durationMs()},
                                    {"frames", result.frames},
                                    {"sampleRate", result.sampleRate},
                                    {"voice", *voice}});
}

HTTPResponse Router::decode(const std::string& raw_body) const {
  auto body = read_json_object(raw_body);
  if (!body) return bad_request();
  const std::string* input = string_member(*body, "input");
  const std::string* output = string_member(*body, "output");
  if (!input || !output || !names_wav_file(*output)) return bad_request();
  // A request without a sample rate gets 16000.
  int rate = kDecodeRates.front();
  if (const JsonValue* given = find_member(*body, "sampleRate")) {
    auto value = given->as_integer();
    // Other rates are refused, not rounded to a near one: 22050 gives 400. After this check the
    // value surely fits an int.
    if (!value || (*value != kDecodeRates[0] && *value != kDecodeRates[1])) return bad_request();
    rate = static_cast<int>(*value);
  }

  if (!config_.root) return outside_root();
  // Input and output are checked against the same root, and both must pass before the decoder
  // runs.
  Root root(*config_.root);
  auto resolved_input = root.contains(*input);
  if (!resolved_input) return outside_root();
  auto resolved_output = root.contains(*output);
  if (!resolved_output) return outside_root();

  // Without a decoder no file type can be read.
  if (!config_.services.decode) return HTTPResponse::error(415, "unsupported_format");
  auto start = std::chrono::steady_clock::now();
  auto outcome = config_.services.decode(*resolved_input, *resolved_output, rate);
  if (auto* failure = std::get_if<DecodeFailure>(&outcome)) {
    // Tells a file type that cannot be read at all (415) from a file that failed for another
    // reason (422).
    if (*failure == DecodeFailure::unsupported) return HTTPResponse::error(415, "unsupported_format");
    return HTTPResponse::error(422, "unreadable");
  }
  const auto& result = std::get<DecodeResult>(outcome);
  // In seconds with a fraction, unlike the milliseconds of synthesis, and computed from the rate
  // the decoder reports: 24000 frames at 16000 Hz are 1.5 s. A rate of zero gives 0 instead of a
  // division by zero.
  double duration = result.sampleRate > 0 ? static_cast<double>(result.frames) / result.sampleRate : 0.0;
  write_standard_error("[audio] decoded " + std::to_string(result.frames) + " frames (" + formatted("%.1f", duration) +
                       " s) in " + formatted("%.2f", seconds_since(start)) + " s\n");
  return json_reply(200, JsonObject{{"durationS", duration}, {"frames", result.frames}});
}

HTTPResponse Router::create_capture(const HTTPRequest& request) const {
  if (!config_.captures) return not_implemented();
  auto body = read_json_object(request.body);
  // The specification is read only from a valid JSON object, so both kinds of bad input end in the
  // same 400.
  auto spec = body ? CaptureSpec::read(*body) : std::nullopt;
  if (!spec) return bad_request();
  if (!config_.root) return outside_root();
  auto resolved = Root(*config_.root).contains(spec->dir);
  if (!resolved) return outside_root();
  struct stat info{};
  // lstat does not follow a link in the last place, so a link there counts as no directory, even
  // if it points to one. An existing directory is used as it is.
  if (::lstat(resolved->c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return bad_request();
  } else if (::mkdir(resolved->c_str(), 0700) != 0) {
    return outside_root();
  }
  // From here on the capture works with the checked path instead of the client's spelling.
  spec->dir = *resolved;
  auto created = config_.captures->create(*spec);
  if (auto* capture = std::get_if<std::shared_ptr<Capture>>(&created))
    return json_reply(201, JsonObject{{"captureId", (*capture)->id()}});
  const auto& error = std::get<Captures::CreateError>(created);
  switch (error.kind) {
    case Captures::CreateError::Kind::microphoneDenied:
      return HTTPResponse::error(409, "microphone_denied");
    case Captures::CreateError::Kind::unsupportedStrategy:
      return HTTPResponse::error(422, "unsupported_strategy");
    case Captures::CreateError::Kind::tooMany:
      return HTTPResponse::error(409, "too_many_captures");
    case Captures::CreateError::Kind::directoryInUse:
      return HTTPResponse::error(409, "dir_in_use");
    // Leaves the switch for the log line and the 500 below. The message goes to standard error
    // only; the client sees just the error word.
    case Captures::CreateError::Kind::failed:
      break;
  }
  write_standard_error("[audio] capture could not start: " + error.message + "\n");
  return HTTPResponse::error(500, "capture_failed");
}

HTTPResponse Router::capture_stop(const std::string& id) const {
  // Without captures no id can be known, so this is the same 404 as for an unknown id.
  auto summary = config_.captures ? config_.captures->stop(id) : std::nullopt;
  if (!summary) return not_found();
  return json_reply(200, std::move(*summary));
}

// Lets a client follow a capture by repeated requests: it sends the last sequence number it has
// seen as "after" and, if it likes, the seconds to wait for something newer.
HTTPResponse Router::capture_events(const std::string& id, const HTTPRequest& request) const {
  auto capture = config_.captures ? config_.captures->find(id) : nullptr;
  if (!capture) return not_found();
  auto number = [&request](const char* name) -> std::optional<std::int64_t> {
    auto given = request.query.find(name);
    // A missing parameter counts as 0, while one that is present but not a number gives nothing
    // and leads to 400.
    return given == request.query.end() ? 0 : read_signed_decimal(given->second);
  };
  const auto after = number("after");
  const auto wait = number("wait");
  // Negative values are refused; a wait of 25 is accepted, 26 is not.
  if (!after || !wait || *after < 0 || *wait < 0 || *wait > kMaxEventWaitSeconds) return bad_request();
  const auto events = *wait > 0 ? capture->events()->wait(*after, static_cast<double>(*wait))
                                : capture->events()->newer(*after);
  JsonArray listed;
  for (const CaptureEvent& event : events) listed.emplace_back(event.json());
  // The value for the client's next "after". With after=7 and events 8 and 9 it is 9; with no
  // events it stays 7, so the client can simply ask again. This relies on the last event having
  // the highest number.
  const std::int64_t next = events.empty() ? *after : events.back().seq;
  return json_reply(200, JsonObject{{"events", std::move(listed)}, {"next", next}});
}

HTTPResponse Router::video_sources(const HTTPRequest&) const {
  if (!config_.videoSources) return not_implemented();
  return json_reply(200, config_.videoSources());
}

HTTPResponse Router::screen_access(const HTTPRequest&) const {
  if (!config_.videoSourceList) return not_implemented();
  return json_reply(200, config_.videoSourceList->requestScreenAccess());
}

HTTPResponse Router::request_access(const HTTPRequest& request) const {
  // The body is checked before the subsystem, so a malformed request gets 400 even where access
  // requests are not wired in.
  auto kinds = PrivacyAccess::parseKinds(request.body);
  if (!kinds) return bad_request();
  if (!config_.access) return not_implemented();
  // May block for as long as the time budget of the access object while the user is being asked.
  return json_reply(200, config_.access->request(*kinds));
}

HTTPResponse Router::open_settings(const HTTPRequest& request) const {
  auto pane = PrivacyAccess::parsePane(request.body);
  if (!pane) return bad_request();
  // False covers a missing access object, a pane without a location and a failed opening alike;
  // the status is 200 in each case.
  bool opened = config_.access && config_.access->openSettings(*pane);
  return json_reply(200, JsonObject{{"opened", opened}});
}
// Arming can be refused at three stages: parsing, the microphone channel check and creation. Each
// stage runs only if the ones before it raised no refusal, and all refusals are turned into
// replies in one place.
HTTPResponse Router::arm_video_monitor(const HTTPRequest& request) const {
  if (!config_.videoCaptures) return not_implemented();
  auto parsed = VideoCaptureSpec::parse(request.body, config_.root, config_.os);
  std::optional<VideoCaptureSpec::Refusal> refusal;
  if (auto* r = std::get_if<VideoCaptureSpec::Refusal>(&parsed)) {
    refusal = *r;
  } else if (config_.inputDevices && config_.audioHardware) {
    refusal = std::get<VideoCaptureSpec>(parsed).checkMicrophoneChannels(*config_.inputDevices, *config_.audioHardware);
  }
  std::shared_ptr<VideoCapture> monitor;
  // After this block either the refusal or the monitor is set, never both, so the code after the
  // refusal replies can use the monitor without a check.
  if (!refusal) {
    auto made = config_.videoCaptures->create(std::get<VideoCaptureSpec>(parsed));
    if (auto* r = std::get_if<VideoCaptureSpec::Refusal>(&made)) {
      refusal = *r;
    } else {
      monitor = std::get<std::shared_ptr<VideoCapture>>(made);
    }
  }
  if (refusal) {
    using Case = VideoCaptureSpec::Refusal::Case;
    switch (refusal->what) {
      case Case::exists: {
        auto reply = HTTPResponse::error(409, "exists");
        // The detail names the file in the way and is added to the error reply. For a limit, in
        // the next case, the detail is itself the error word.
        reply.json["file"] = refusal->detail;
        return reply;
      }
      case Case::limit: return HTTPResponse::error(400, refusal->detail);
      case Case::outsideRoot: return outside_root();
      case Case::notADirectory: return HTTPResponse::error(400, "not_a_directory");
      case Case::systemUnavailable: return HTTPResponse::error(400, "system_unavailable");
      case Case::tooMany: return HTTPResponse::error(409, "too_many_monitors");
      case Case::failed:
        write_standard_error("[audio] video monitor could not be armed: " + refusal->detail + "\n");
        return HTTPResponse::error(500, "capture_failed");
      case Case::badRequest: break;
    }
    return bad_request();
  }
  JsonArray sources;
  for (const auto& recorder : monitor->recorders) {
    auto& stats = *recorder->stats();
    // The fields are copied under the lock of the stats. The guard ends with each round, so no two
    // recorders' locks are held together.
    std::lock_guard guard(stats.lock);
    sources.push_back(JsonObject{{"name", stats.name},
                                 {"kind", stats.kind},
                                 {"file", stats.writes ? JsonValue(stats.fileName) : JsonValue(nullptr)}});
  }
  return json_reply(201, JsonObject{{"id", monitor->id}, {"sources", std::move(sources)}});
}

// Settles the shape of the path and the method first, then finds the monitor, then acts. The
// branches below rely on that: they index into the rest and skip method checks because the shape
// table has already vouched for both.
HTTPResponse Router::video_monitor(const std::string& method, const std::string& id,
                                   const std::vector<std::string>& rest) const {
  const MonitorShape* action = nullptr;
  bool shaped = false;
  // Runs through all shapes because one path may appear under several methods, as the empty one
  // does for GET and DELETE. PUT on a monitor fits a shape but no method and gives 405; POST to an
  // unlisted word such as "pause" fits no shape and gives 404.
  for (const MonitorShape& shape : monitor_shapes()) {
    if (!matches_shape(shape.rest, rest)) continue;
    shaped = true;
    if (method == shape.method) action = &shape;
  }
  // A wrong method answers 405 before the monitor is looked up.
  if (action == nullptr) return shaped ? method_not_allowed() : not_found();
  if (!config_.videoCaptures) return not_found();
  auto monitor = config_.videoCaptures->byID(id);
  if (!monitor) return not_found();

  VideoCaptures& registry = *config_.videoCaptures;
  constexpr double kTimeout = 5;
  // Both arms views: with "" on one side the conditional would make a temporary string and
  // leave the view dangling.
  const std::string_view first = rest.empty() ? std::string_view() : std::string_view(rest[0]);
  if (rest.empty() && method == "GET") return json_reply(200, monitor->view(registry.clock()));
  // Only DELETE is left for an empty rest, as GET has returned above and other methods were
  // refused by the shapes.
  if (rest.empty()) {
    if (registry.deleteMonitor(monitor, kTimeout)) {
      HTTPResponse reply;
      reply.status = 204;
      reply.body = "";
      return reply;
    }
    return HTTPResponse::error(409, "already_started");
  }
  // From here on each shape has a single method, so the first piece alone decides the action.
  if (first == "start") {
    auto started = registry.start(monitor);
    if (auto* ok = std::get_if<VideoCaptures::Started>(&started))
      return json_reply(200, JsonObject{{"t0Ns", ok->t0Ns}, {"segment", ok->segment}});
    const auto& refusal = std::get<VideoCapture::StartRefusal>(started);
    switch (refusal.what) {
      case VideoCapture::StartRefusal::Case::alreadyStarted: return HTTPResponse::error(409, "already_started");
      case VideoCapture::StartRefusal::Case::notReady: {
        auto reply = HTTPResponse::error(409, "not_ready");
        // Names the sources that are not ready, so the client can tell which ones it is waiting
        // for.
        reply.json["sources"] = JsonArray(refusal.names.begin(), refusal.names.end());
        return reply;
      }
      case VideoCapture::StartRefusal::Case::closed: break;
    }
    return HTTPResponse::error(409, "closed");
  }
  if (first == "cut") {
    auto summary = registry.cut(monitor, kTimeout);
    // The monitor is known to exist at this point, so a missing summary is a conflict with its
    // state (409) and not a 404. The same holds for stop.
    return summary ? json_reply(200, std::move(*summary)) : HTTPResponse::error(409, "not_recording");
  }
  if (first == "stop") {
    auto summary = registry.stop(monitor, "requested", kTimeout);
    return summary ? json_reply(200, std::move(*summary)) : HTTPResponse::error(409, "not_started");
  }
  if (first == "sources") {
    // The shape guarantees three pieces here, so the source name at index 1 exists. No view is
    // answered with 404.
    auto view = registry.stopSource(monitor, rest[1], kTimeout);
    return view ? json_reply(200, std::move(*view)) : not_found();
  }
  // Only frames with a source name remains, so index 1 exists here as well.
  return video_frame(monitor, rest[1]);
}

HTTPResponse Router::video_frame(const std::shared_ptr<VideoCapture>& monitor, const std::string& name) const {
  auto recorder = monitor->recorder(name);
  if (!recorder) return not_found();
  // Recorded before looking for a picture, so a request that ends in 204 counts as a read too. It
  // uses the registry's clock, the same one the monitor view is given.
  monitor->markRead(config_.videoCaptures->clock());
  HTTPResponse reply;
  // Set before the two outcomes part, so neither the picture nor the empty reply is kept by a
  // cache and shown again as current.
  reply.headers["cache-control"] = "no-store";
  const auto& frame = recorder->monitor()->frame;
  // Null when the monitor is no longer open, the source has no frame holder or no picture has
  // arrived. The client gets 204 then, which sets a known source without a picture apart from an
  // unknown one, answered 404.
  auto picture = monitor->open() && frame ? frame->latest() : nullptr;
  if (!picture) {
    reply.status = 204;
    reply.body = "";
    return reply;
  }
  reply.body = std::string(picture->data.begin(), picture->data.end());
  reply.contentType = "image/jpeg";
  // The body is the bare JPEG, so the picture's time travels in a header.
  reply.headers["x-frame-at-ns"] = std::to_string(picture->atNs);
  return reply;
}

}  // namespace qmaudio
