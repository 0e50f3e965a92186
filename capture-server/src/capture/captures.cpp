/*
 * Checks capture requests, builds and starts their tracks, and keeps every started capture so it
 * can be found and stopped by id. A request is read into a spec, then create() reserves a place,
 * makes all sinks and strategies, starts them, and registers the capture. The reservation and the
 * registry share one lock, so two requests cannot both claim the same track in a directory.
 * Stopping goes through Capture::stop, which does its work once and gives later callers the stored
 * summary. Stopped captures stay registered but no longer count as running.
 */
#include "capture-server/src/capture/captures.h"

#include <algorithm>
#include <atomic>

#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/text/uuid_text.h"

namespace qmaudio {

namespace {

constexpr std::int64_t kMaxSegmentSeconds = 3600;

// An optional object member: absent or null gives an empty object pointer with `ok` set.
const JsonObject* optional_object(const JsonObject& body, const std::string& key, bool& ok) {
  // `ok` is only ever cleared, so one flag can collect the result of several calls; the caller
  // must start it as true.
  const JsonValue* value = find_member(body, key);
  if (!value || value->is_null()) return nullptr;
  const JsonObject* object = value->as_object();
  if (!object) ok = false;
  return object;
}

std::string summary_text(const JsonObject& summary) { return write_json(JsonValue(summary)).value_or("{}"); }

// These must match the names create() gives its tracks, because take_place compares the two.
std::vector<std::string> track_names(const CaptureSpec& spec) {
  std::vector<std::string> names;
  if (spec.mic) names.emplace_back("mic");
  if (spec.remote) names.emplace_back("remote");
  return names;
}

bool shares_a_name(const std::vector<std::string>& names, const std::vector<std::string>& others) {
  for (const std::string& name : names)
    if (std::find(others.begin(), others.end(), name) != others.end()) return true;
  return false;
}

}  // namespace

std::optional<CaptureSpec> CaptureSpec::read(const JsonObject& body) {
  CaptureSpec spec;
  const JsonValue* dir = find_member(body, "dir");
  if (!dir || !dir->as_string() || !dir->as_string()->starts_with("/")) return std::nullopt;
  spec.dir = *dir->as_string();
  if (const JsonValue* seconds = find_member(body, "segmentSeconds")) {
    auto value = seconds->as_integer();
    // Both ends are allowed: 1 and 3600 pass, 0 and 3601 reject the whole request. Without the
    // member the spec's default stays.
    if (!value || *value < 1 || *value > kMaxSegmentSeconds) return std::nullopt;
    spec.segmentSeconds = *value;
  }
  bool ok = true;
  if (const JsonObject* mic = optional_object(body, "mic", ok)) {
    Mic track;
    const JsonValue* uid = find_member(*mic, "deviceUid");
    // An absent or null uid leaves the device unset, so an empty "mic" object still asks for a
    // microphone track; an empty string is refused.
    if (uid && !uid->is_null()) {
      if (!uid->as_string() || uid->as_string()->empty()) return std::nullopt;
      track.deviceUid = *uid->as_string();
    }
    spec.mic = std::move(track);
  }
  if (const JsonObject* remote = optional_object(body, "remote", ok)) {
    const JsonValue* strategy = find_member(*remote, "strategy");
    const JsonValue* match = find_member(*remote, "match");
    if (!strategy || !strategy->as_string() || strategy->as_string()->empty()) return std::nullopt;
    auto rule = match && match->as_object() ? ProcessMatch::init(*match->as_object()) : std::nullopt;
    if (!rule) return std::nullopt;
    spec.remote = Remote{*strategy->as_string(), std::move(*rule)};
  }
  // A "mic" or "remote" of the wrong type looks absent above and is caught only here, even when
  // the other track is valid.
  if (!ok || (!spec.mic && !spec.remote)) return std::nullopt;
  return spec;
}

Capture::Capture(std::string id, std::string dir)
    : id_(std::move(id)), dir_(std::move(dir)), events_(std::make_shared<EventLog>()) {}

// Stays true during a stop, until the summary is stored, so a capture still finishing its files
// keeps its directory in use.
bool Capture::running() const {
  std::lock_guard guard(summaryLock_);
  return !summary_;
}

// stopping_ is held throughout, so a second caller waits and then gets the first one's summary
// with false. summaryLock_ is taken only briefly, which keeps running() from blocking while
// sources and sinks finish.
std::pair<JsonObject, bool> Capture::stop() {
  std::lock_guard whole(stopping_);
  {
    std::lock_guard guard(summaryLock_);
    if (summary_) return {*summary_, false};
  }
  // Every source falls silent before any sink is finished.
  for (const Track& track : tracks_) track.strategy->stop();
  JsonObject tracks;
  for (const Track& track : tracks_) {
    auto [segments, frames] = track.sink->finish();
    tracks[track.name] = JsonObject{{"segments", segments}, {"frames", frames}};
  }
  JsonObject summary{{"tracks", std::move(tracks)}};
  std::lock_guard guard(summaryLock_);
  summary_ = summary;
  return {std::move(summary), true};
}

Captures::Captures(Config config) : config_(std::move(config)) {}

std::variant<std::shared_ptr<Capture>, Captures::CreateError> Captures::create(const CaptureSpec& spec) {
  using Kind = CreateError::Kind;
  if (spec.mic) {
    // With no status callback the word is "not_determined", which is let through; only "denied"
    // and "restricted" refuse.
    const std::string word = config_.micStatus ? config_.micStatus() : "not_determined";
    if (word == "denied" || word == "restricted") return CreateError{Kind::microphoneDenied, {}};
  }
  std::shared_ptr<CaptureStrategy> remote;
  if (spec.remote) {
    remote = config_.makeRemote ? config_.makeRemote(spec.remote->strategy, spec.remote->match) : nullptr;
    if (!remote) return CreateError{Kind::unsupportedStrategy, {}};
  }
  // Refused before any track directory exists rather than accepted and left silent.
  if (spec.mic && !config_.makeMic)
    return CreateError{Kind::failed, "microphone capture is not available in this build"};
  auto place = take_place(spec);
  if (auto* refused = std::get_if<CreateError>(&place)) return *refused;
  // Returns the reservation on every way out. On success that happens after the capture is
  // registered, so there is no moment when its directory looks free.
  struct GiveBack {
    Captures& registry;
    Place place;
    ~GiveBack() { registry.give_back(place); }
  } const held{*this, std::get<Place>(place)};
  auto id = random_uuid_text(false);
  if (!id) return CreateError{Kind::failed, "the random source failed; no capture id can be made"};

  auto capture = std::make_shared<Capture>(*id, spec.dir);
  // Stops every track added so far, including ones whose start was not reached, so a strategy must
  // accept stop() without a start().
  auto fail = [&capture](std::string message) {
    capture->stop();
    return CreateError{Kind::failed, std::move(message)};
  };
  auto add_track = [&](const std::string& name,
                       std::shared_ptr<CaptureStrategy> strategy) -> std::optional<std::string> {
    auto sink = TrackSink::make(name, spec.dir, spec.segmentSeconds, capture->events(), config_.converters);
    if (auto* error = std::get_if<std::string>(&sink)) return *error;
    // Only the microphone track is passed in as null, so spec.mic is set here.
    if (!strategy) strategy = config_.makeMic(spec.mic->deviceUid);
    if (!strategy) return "no microphone strategy could be made";
    capture->tracks().push_back({name, std::get<std::shared_ptr<TrackSink>>(sink), std::move(strategy)});
    return std::nullopt;
  };
  if (spec.mic)
    if (auto error = add_track("mic", nullptr)) return fail(*error);
  if (remote)
    if (auto error = add_track("remote", remote)) return fail(*error);
  // Starts come after all tracks exist, so a sink that cannot be made fails the request before any
  // source delivers audio.
  for (const Capture::Track& track : capture->tracks())
    if (auto error = track.strategy->start(track.sink, capture->events())) return fail(*error);

  {
    std::lock_guard guard(lock_);
    // Registered only once every track has started; a failed capture is never found by id or
    // counted.
    byID_[*id] = capture;
  }
  std::string names;
  for (const Capture::Track& track : capture->tracks()) names += (names.empty() ? "" : "+") + track.name;
  write_standard_error("[audio] capture " + *id + " started: " + names + ", " + std::to_string(spec.segmentSeconds) +
                       " s segments\n");
  // Called after the block above has released lock_, because counting takes that lock again.
  report_count();
  return capture;
}

std::variant<Captures::Place, Captures::CreateError> Captures::take_place(const CaptureSpec& spec) {
  using Kind = CreateError::Kind;
  std::vector<std::string> names = track_names(spec);
  std::lock_guard guard(lock_);
  // Captures still being created count too: two running and one in creation use three places.
  if (running_locked() + static_cast<long>(creating_.size()) >= kMaxRunning)
    return CreateError{Kind::tooMany, std::to_string(kMaxRunning) + " captures are running"};
  for (const auto& [id, capture] : byID_) {
    // Only a running capture with the same directory text and a shared track name blocks; a "mic"
    // capture and a "remote" capture may use one directory.
    if (capture->dir() != spec.dir || !capture->running()) continue;
    std::vector<std::string> theirs;
    for (const Capture::Track& track : capture->tracks()) theirs.push_back(track.name);
    if (shares_a_name(names, theirs)) return CreateError{Kind::directoryInUse, "capture " + id + " writes there"};
  }
  for (const Creating& other : creating_)
    if (other.dir == spec.dir && shares_a_name(names, other.tracks))
      return CreateError{Kind::directoryInUse, "another capture is being created there"};
  // The returned position is what give_back erases, so it must stay valid while other entries come
  // and go.
  return creating_.insert(creating_.end(), Creating{spec.dir, std::move(names)});
}

void Captures::give_back(Place place) {
  std::lock_guard guard(lock_);
  creating_.erase(place);
}

// An unknown id gives nothing. Stopping again returns the same summary but neither logs nor
// reports a count.
std::optional<JsonObject> Captures::stop(const std::string& id) {
  auto capture = find(id);
  if (!capture) return std::nullopt;
  auto [summary, stoppedNow] = capture->stop();
  if (stoppedNow) {
    write_standard_error("[audio] capture " + id + " stopped: " + summary_text(summary) + "\n");
    report_count();
  }
  return summary;
}

std::shared_ptr<Capture> Captures::find(const std::string& id) const {
  std::lock_guard guard(lock_);
  auto found = byID_.find(id);
  return found == byID_.end() ? nullptr : found->second;
}

// Copies the pointers so that callers can do slow work on the captures without holding lock_.
std::vector<std::shared_ptr<Capture>> Captures::snapshot() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Capture>> all;
  for (const auto& [id, capture] : byID_) all.push_back(capture);
  return all;
}

long Captures::running() const {
  std::lock_guard guard(lock_);
  return running_locked();
}

// The caller must hold lock_. Each running() call takes that capture's summaryLock_ inside it, so
// code holding summaryLock_ must not ask for lock_.
long Captures::running_locked() const {
  long count = 0;
  for (const auto& [id, capture] : byID_) count += capture->running() ? 1 : 0;
  return count;
}

bool Captures::stopAll(std::chrono::milliseconds wait) {
  // Shared with the tasks because one that outlasts the wait still writes to it after this
  // function has returned.
  auto stoppedAny = std::make_shared<std::atomic<bool>>(false);
  DispatchGroup group;
  for (const auto& capture : snapshot()) {
    if (!capture->running()) continue;
    group.async(global_queue(QualityOfService::user_initiated), [capture, stoppedAny] {
      // The second value is true only for the call that did the stopping, so a capture stopped
      // meanwhile by a request does not count.
      if (capture->stop().second) *stoppedAny = true;
    });
  }
  group.wait_for(wait);
  return *stoppedAny;
}

void Captures::report_count() const {
  if (onRecordingCountChange) onRecordingCountChange(running());
}

}  // namespace qmaudio
