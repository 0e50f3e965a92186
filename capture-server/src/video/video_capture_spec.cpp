/*
 * Turns a JSON request into a checked capture specification or the first refusal met. Parsing goes
 * from cheap to costly: the shape of the body, each source, the limits on combinations, and only
 * then the root, the directory and files already present. File names are derived from the kind and
 * order of the sources, and later segments take theirs from the first name. Microphone channels
 * are checked against the real device in a separate step, because that needs the audio hardware.
 */
#include "capture-server/src/video/video_capture_spec.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <set>

#include "capture-server/src/devices/mic_device_resolver.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/paths/root.h"
#include "capture-server/src/text/utf8.h"

namespace qmaudio {

namespace {

using Spec = VideoCaptureSpec;
using Refusal = VideoCaptureSpec::Refusal;

Refusal badRequest() { return Refusal{Refusal::Case::badRequest, {}}; }
// The code names the limit that was hit, such as "duplicate_device".
Refusal limit(std::string code) { return Refusal{Refusal::Case::limit, std::move(code)}; }

// One row per source case, in the variant's order: kind name, file stem, audio or not.
struct KindRow {
  std::string_view kind;
  std::string_view stem;
  bool audio;
};
// Looked up by the variant's index, so a new source kind needs its row at the same position.
constexpr std::array<KindRow, 5> kKinds{{
    {"camera", "camera", false},
    {"screen", "screen", false},
    {"window", "window", false},
    {"microphone", "mic", true},
    {"system", "system", true},
}};

// A JSON number that is integral and below 10^12 in magnitude; booleans and texts are
// not numbers, and larger values would lose their meaning as counts or identifiers.
std::optional<std::int64_t> integer(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  std::optional<std::int64_t> v = value->as_integer();
  // Both bounds are exclusive: 999999999999 passes and 1000000000000 does not.
  if (!v || *v <= -1'000'000'000'000 || *v >= 1'000'000'000'000) return std::nullopt;
  return v;
}

// An explicit null means the same as a missing member. Callers rely on this test before they
// dereference the pointer.
bool absent(const JsonValue* value) { return value == nullptr || value->is_null(); }

// Unset for absent or null, the integer inside [low, high], else a refusal.
std::variant<std::optional<std::int64_t>, Refusal> optionalInt(const JsonValue* value, std::int64_t low,
                                                               std::int64_t high) {
  if (absent(value)) return std::optional<std::int64_t>{};
  std::optional<std::int64_t> v = integer(value);
  if (!v || *v < low || *v > high) return badRequest();
  return v;
}

// Required, unlike `optionalInt`: a missing member gives no value and the caller refuses. The
// range is tested before the cast, which would turn 4294967296 into 0.
std::optional<std::uint32_t> identifier(const JsonValue* value) {
  std::optional<std::int64_t> v = integer(value);
  if (!v || *v < 0 || *v > 4294967295) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// No value means malformed; an absent list is valid and comes back empty. Up to 16 titles are
// taken.
std::optional<std::vector<std::string>> ownWindowTitles(const JsonValue* value) {
  if (absent(value)) return std::vector<std::string>{};
  const JsonArray* array = value->as_array();
  if (array == nullptr || array->size() > 16) return std::nullopt;
  std::vector<std::string> titles;
  for (const JsonValue& element : *array) {
    const std::string* text = element.as_string();
    if (text == nullptr) return std::nullopt;
    // The platform compares titles as UTF-16 strings, so that is the length that counts.
    std::optional<std::size_t> units = utf16_length(*text);
    // An empty title is refused. A character beyond the basic plane counts as two units, so 128 of
    // them reach the limit of 256.
    if (!units || *units < 1 || *units > 256) return std::nullopt;
    titles.push_back(*text);
  }
  return titles;
}

// The outer optional is the verdict, the inner one the parsed value (unset for absent).
std::optional<std::optional<std::vector<int>>> micChannels(const JsonValue* value) {
  // Absent and empty differ: null leaves the channels unset, while [] gives a list with nothing in
  // it, which `parse` treats specially.
  if (absent(value)) return std::optional<std::vector<int>>{};
  const JsonArray* array = value->as_array();
  if (array == nullptr || array->size() > 8) return std::nullopt;
  std::vector<int> channels;
  std::set<int> seen;
  for (const JsonValue& element : *array) {
    std::optional<std::int64_t> v = integer(&element);
    // `insert` reports false for a value already seen, so [0, 0] is refused. The set only finds
    // repeats; the order of the request is kept in `channels`.
    if (!v || *v < 0 || *v > 7 || !seen.insert(static_cast<int>(*v)).second) return std::nullopt;
    channels.push_back(static_cast<int>(*v));
  }
  return std::optional<std::vector<int>>{std::move(channels)};
}

// Members that a kind does not use are mostly ignored, but an unknown kind is refused.
std::variant<Spec::Source, Refusal> parseSource(const JsonValue& element, const OSVersion& os) {
  const JsonObject* object = element.as_object();
  if (object == nullptr) return badRequest();
  const JsonValue* kind_value = find_member(*object, "kind");
  const std::string* kind = kind_value == nullptr ? nullptr : kind_value->as_string();
  if (kind == nullptr) return badRequest();

  if (*kind == "camera") {
    const JsonValue* uid = find_member(*object, "uid");
    // A camera must be named, whereas a microphone may leave its uid out.
    if (uid == nullptr || uid->as_string() == nullptr || uid->as_string()->empty()) return badRequest();
    Spec::Camera camera{*uid->as_string(), {}, {}, {}};
    // Pairs each member name with its range and the field it fills, so one loop checks all three.
    struct Member {
      const char* key;
      std::int64_t low, high;
      std::optional<std::int64_t> Spec::Camera::*field;
    };
    // The bounds are inclusive: a width of 3840 passes and 3841 is refused. A member left out
    // stays unset.
    for (const Member& m : {Member{"width", 16, 3840, &Spec::Camera::width},
                            Member{"height", 16, 2160, &Spec::Camera::height},
                            Member{"fps", 1, 120, &Spec::Camera::fps}}) {
      auto v = optionalInt(find_member(*object, m.key), m.low, m.high);
      if (auto* refusal = std::get_if<Refusal>(&v)) return *refusal;
      camera.*m.field = std::get<std::optional<std::int64_t>>(v);
    }
    return Spec::Source{camera};
  }
  if (*kind == "screen" || *kind == "window") {
    const bool screen = *kind == "screen";
    std::optional<std::uint32_t> id = identifier(find_member(*object, screen ? "displayId" : "windowId"));
    if (!id) return badRequest();
    // A window takes no exclusions, but a malformed list is still a malformed request.
    std::optional<std::vector<std::string>> titles = ownWindowTitles(find_member(*object, "excludeOwnWindowTitles"));
    if (!titles) return badRequest();
    if (screen) return Spec::Source{Spec::Screen{*id, std::move(*titles)}};
    return Spec::Source{Spec::Window{*id}};
  }
  if (*kind == "system") {
    // An older system gets its own refusal, so the client can tell it from a malformed request.
    if (!os.at_least(14, 2)) return Refusal{Refusal::Case::systemUnavailable, {}};
    return Spec::Source{Spec::System{}};
  }
  if (*kind == "microphone") {
    Spec::Microphone mic;
    const JsonValue* uid = find_member(*object, "uid");
    // Leaving the uid out or giving null is accepted; an empty text is not.
    if (!absent(uid)) {
      if (uid->as_string() == nullptr || uid->as_string()->empty()) return badRequest();
      mic.uid = *uid->as_string();
    }
    auto channels = micChannels(find_member(*object, "channels"));
    if (!channels) return badRequest();
    mic.channels = std::move(*channels);
    return Spec::Source{std::move(mic)};
  }
  return badRequest();
}

}  // namespace

// The kind and the stem differ for a microphone: the request says "microphone" and the file name
// starts with "mic".
std::string_view VideoCaptureSpec::Source::kind() const { return kKinds[value.index()].kind; }
std::string_view VideoCaptureSpec::Source::stem() const { return kKinds[value.index()].stem; }
bool VideoCaptureSpec::Source::isAudio() const { return kKinds[value.index()].audio; }

// Refusals come in a fixed order, so a request with several problems reports the earliest. The
// disk is not touched until the body has passed.
std::variant<VideoCaptureSpec, Refusal> VideoCaptureSpec::parse(std::string_view body,
                                                                const std::optional<std::string>& root,
                                                                const OSVersion& os) {
  std::optional<JsonObject> object = read_json_object(body);
  if (!object) return badRequest();

  const JsonValue* dir_value = find_member(*object, "dir");
  const std::string* dir = dir_value == nullptr ? nullptr : dir_value->as_string();
  // A NUL would end the path at the system call, so the directory checked here and the
  // one the recorders open could differ.
  if (dir == nullptr || dir->empty() || dir->front() != '/' || dir->find('\0') != std::string::npos)
    return badRequest();

  const JsonValue* sources_value = find_member(*object, "sources");
  const JsonArray* sources = sources_value == nullptr ? nullptr : sources_value->as_array();
  // This only bounds the parsing. `checkLimits` allows five at most (two cameras, one screen or
  // window, one microphone, one system), so six to eight valid sources get a limit code and nine a
  // bad request.
  if (sources == nullptr || sources->empty() || sources->size() > 8) return badRequest();

  VideoCaptureSpec spec;
  const JsonValue* max_seconds = find_member(*object, "maxSeconds");
  if (!absent(max_seconds)) {
    // 14400 seconds are four hours.
    std::optional<std::int64_t> v = integer(max_seconds);
    if (!v || *v < 1 || *v > 14400) return badRequest();
    spec.maxSeconds = v;
  }

  for (const JsonValue& element : *sources) {
    auto source = parseSource(element, os);
    if (auto* refusal = std::get_if<Refusal>(&source)) return *refusal;
    spec.sources.push_back(std::get<Source>(std::move(source)));
  }

  if (auto refusal = checkLimits(spec.sources)) return *refusal;

  // Without a root no directory can be accepted.
  if (!root) return Refusal{Refusal::Case::outsideRoot, {}};
  // From here on the resolved path is used, not the text of the request, so the path checked is
  // the one stored in the specification.
  std::optional<std::string> resolved = Root(*root).contains(*dir);
  if (!resolved) return Refusal{Refusal::Case::outsideRoot, {}};
  struct stat info {};
  // `stat` follows links, so the test is about what the path leads to.
  if (::stat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return Refusal{Refusal::Case::notADirectory, {}};
  spec.dir = *resolved;

  std::vector<std::string> files;
  for (const Named& entry : spec.named()) {
    auto* mic = std::get_if<Microphone>(&entry.source.value);
    // A microphone with an empty channel list is left out of the check for existing files; one
    // with unset channels is included.
    if (mic != nullptr && mic->channels && mic->channels->empty()) continue;
    files.push_back(entry.file);
  }
  // The final summary goes under this name, so an earlier session's summary in the directory
  // refuses the request.
  files.push_back("capture.json");
  for (const std::string& file : files) {
    // Not following a final link: a dangling link would still be written through.
    struct stat existing {};
    if (::lstat((spec.dir + "/" + file).c_str(), &existing) == 0) return Refusal{Refusal::Case::exists, file};
  }
  return spec;
}

// Numbers sources per stem in request order: two cameras become "camera" and "camera-2". The map's
// keys view the constant table, so they stay valid.
std::vector<VideoCaptureSpec::Named> VideoCaptureSpec::named() const {
  std::map<std::string_view, int> counts;
  std::vector<Named> result;
  for (const Source& source : sources) {
    const int n = ++counts[source.stem()];
    std::string name(source.stem());
    if (n > 1) name.append("-").append(std::to_string(n));
    std::string file = name;
    file.append(".").append(source.extension());
    result.push_back(Named{std::move(name), std::move(file), source});
  }
  return result;
}

// The first segment keeps its name unchanged; for "mic.wav" the third becomes "mic-s3.wav".
std::string VideoCaptureSpec::segmentFile(const std::string& file, int segment) {
  if (segment < 2) return file;
  // The directory part is dropped before the dot is looked for, so a dot in a directory name is
  // not taken for an extension.
  std::string last = file.substr(file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
  const std::size_t dot = last.find_last_of('.');
  // With no dot `substr` takes the whole name, so "clip" becomes "clip-s2". Only the last dot
  // counts: "a.b.wav" becomes "a.b-s2.wav".
  std::string result = last.substr(0, dot) + "-s" + std::to_string(segment);
  if (dot != std::string::npos) result += last.substr(dot);
  return result;
}

// The first source in request order that breaks a limit decides the code.
std::optional<Refusal> VideoCaptureSpec::checkLimits(const std::vector<Source>& sources) {
  std::set<std::string> cameras;
  bool screen = false, microphone = false, system = false;
  for (const Source& source : sources) {
    if (auto* camera = std::get_if<Camera>(&source.value)) {
      // Tested before the count, so a third camera that repeats a uid is reported as a duplicate,
      // not as one too many.
      if (cameras.count(camera->uid) != 0) return limit("duplicate_device");
      if (cameras.size() == 2) return limit("too_many_cameras");
      cameras.insert(camera->uid);
    } else if (std::holds_alternative<Screen>(source.value) || std::holds_alternative<Window>(source.value)) {
      // Screens and windows share one slot: one of each is refused.
      if (screen) return limit("too_many_screens");
      screen = true;
    } else if (std::holds_alternative<Microphone>(source.value)) {
      if (microphone) return limit("too_many_microphones");
      microphone = true;
    } else {
      // The branch takes whatever is left, which is the system source; a new kind would land here
      // unless it gets its own branch.
      if (system) return limit("too_many_system");
      system = true;
    }
  }
  return std::nullopt;
}

std::optional<Refusal> VideoCaptureSpec::checkMicrophoneChannels(const InputDeviceProvider& devices,
                                                                 const IAudioHardware& hardware) const {
  for (const Source& source : sources) {
    auto* mic = std::get_if<Microphone>(&source.value);
    if (mic == nullptr || !mic->channels) continue;
    std::optional<InputDevice> device = MicDeviceResolver::resolve(mic->uid, devices, hardware);
    // A device that cannot be resolved is not refused here, as there is no channel count to
    // compare with.
    if (!device) continue;
    // Channels count from zero: a device with 2 inputs accepts 0 and 1 and refuses 2.
    for (int channel : *mic->channels)
      if (channel >= device->inputChannels) return badRequest();
  }
  return std::nullopt;
}

}  // namespace qmaudio
