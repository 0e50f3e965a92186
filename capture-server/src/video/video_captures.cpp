/*
 * Keeps the monitors in a map by identifier and passes each request on to its monitor, adding the
 * host time and a log line. A new monitor is checked, entered in the map and only then has its
 * recorders opened. `lock_` guards the map and the count handler and is released before recorders
 * are opened or monitors are stopped, which may take seconds. Requests, limit timers and the sweep
 * can reach one monitor at the same time, so the monitor itself decides which call took effect.
 */
#include "capture-server/src/video/video_captures.h"

#include <vector>

#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/text/uuid_text.h"

namespace qmaudio {

namespace {

constexpr std::chrono::seconds kSweepEvery{5};
// Seconds given to a stop or close that the sweep or a limit timer begins; requests bring their
// own timeout.
constexpr double kHousekeepingTimeout = 5;
constexpr double kFinalizeSlackSeconds = 0.3;

void log(const std::string& text) { write_standard_error("[audio] " + text + "\n"); }

// Renders a string or integer member for a log line; a missing object, a missing key or another
// kind of value gives an empty string.
std::string text(const std::optional<JsonObject>& object, const std::string& key) {
  if (!object) return "";
  const JsonValue* value = find_member(*object, key);
  if (value == nullptr) return "";
  if (const auto* s = value->as_string()) return *s;
  if (auto n = value->as_integer()) return std::to_string(*n);
  return "";
}

}  // namespace

std::shared_ptr<VideoCaptures> VideoCaptures::make(Make make, std::shared_ptr<TimeSource> time, NewId newId) {
  auto registry = std::make_shared<VideoCaptures>(std::move(make), std::move(time), std::move(newId));
  // The registry holds the sweep's handle, so the callback takes a weak reference; a strong one
  // could keep the registry alive and its destructor, which cancels the sweep, from running.
  std::weak_ptr<VideoCaptures> weak = registry;
  registry->sweeper_ = registry->time_->every(*registry->housekeeping_, kSweepEvery, [weak] {
    if (auto self = weak.lock()) self->sweep();
  });
  return registry;
}

std::optional<std::string> VideoCaptures::randomId() { return random_uuid_text(false); }

VideoCaptures::VideoCaptures(Make make, std::shared_ptr<TimeSource> time, NewId newId)
    : make_(std::move(make)),
      time_(std::move(time)),
      newId_(std::move(newId)),
      housekeeping_(make_serial_queue("quillmarsh-audio.video-monitors.housekeeping")) {}

VideoCaptures::~VideoCaptures() {
  // Only make() sets the sweeper, so a registry built directly by the constructor has none to
  // cancel.
  if (sweeper_) sweeper_->cancel();
}

void VideoCaptures::setOnRecordingCountChange(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  onRecordingCountChange_ = std::move(handler);
}

void VideoCaptures::notifyCountChange() {
  std::function<void()> handler;
  {
    std::lock_guard guard(lock_);
    // Copied under the lock and called after its release, because a handler that calls recording()
    // would lock the same non-recursive mutex again.
    handler = onRecordingCountChange_;
  }
  if (handler) handler();
}

std::shared_ptr<VideoCapture> VideoCaptures::byID(const std::string& id) {
  std::lock_guard guard(lock_);
  auto found = byID_.find(id);
  return found == byID_.end() ? nullptr : found->second;
}

void VideoCaptures::remove(const std::string& id) {
  std::lock_guard guard(lock_);
  // Drops only the map's reference; a caller still holding the monitor can go on using it.
  byID_.erase(id);
}

std::string VideoCaptures::armedSummary(const VideoCaptureSpec& spec) {
  std::string out;
  for (const auto& named : spec.named()) {
    if (!out.empty()) out += "+";
    const auto* mic = std::get_if<VideoCaptureSpec::Microphone>(&named.source.value);
    // Only a present but empty channel list counts as metered, giving "mic (metered only)"; an
    // absent list leaves the choice to the recorder and shows the file name.
    out += mic != nullptr && mic->channels && mic->channels->empty() ? named.name + " (metered only)" : named.file;
  }
  return out;
}

std::optional<VideoCaptureSpec::Refusal> VideoCaptures::refusalLocked(const std::string& dir) const {
  using Refusal = VideoCaptureSpec::Refusal;
  int open = 0;
  for (const auto& [otherId, other] : byID_) {
    // Stopped monitors stay in the map until the sweep forgets them, but they neither block their
    // directory nor use up a place.
    if (!other->open()) continue;
    // Two open monitors on one directory would write the same later segments and summaries.
    if (other->dir == dir) return Refusal{Refusal::Case::exists, "capture.json"};
    ++open;
  }
  // The new monitor is not yet counted: with seven open the eighth passes, with eight the ninth is
  // refused. A directory clash is found in the loop and so wins over tooMany.
  if (open >= kMaxOpen) return Refusal{Refusal::Case::tooMany, {}};
  return std::nullopt;
}

std::variant<std::shared_ptr<VideoCapture>, VideoCaptureSpec::Refusal> VideoCaptures::create(
    const VideoCaptureSpec& spec) {
  // Refused before any recorder is made when it can be told now; checked again when the
  // monitor is entered, since another may have been created meanwhile.
  {
    std::lock_guard guard(lock_);
    if (auto refusal = refusalLocked(spec.dir)) return *refusal;
  }
  const std::optional<std::string> id = newId_();
  if (!id || id->empty())
    return VideoCaptureSpec::Refusal{VideoCaptureSpec::Refusal::Case::failed,
                                     "the random source failed; no monitor id can be made"};
  std::vector<std::shared_ptr<VideoSourceRecorder>> recorders;
  for (const auto& named : spec.named()) {
    auto stats = std::make_shared<SourceStats>(named.name, std::string(named.source.kind()), named.file);
    const auto* mic = std::get_if<VideoCaptureSpec::Microphone>(&named.source.value);
    // Set before the recorder is made, so the factory already receives statistics that say no file
    // is written.
    if (mic != nullptr && mic->channels && mic->channels->empty()) {
      std::lock_guard guard(stats->lock);
      stats->writes = false;
    }
    recorders.push_back(make_(named.source, stats, spec.dir + "/" + named.file));
  }
  auto monitor = std::make_shared<VideoCapture>(*id, spec.dir, std::move(recorders), clock(), spec.maxSeconds);
  {
    std::lock_guard guard(lock_);
    // The check and the insertion share one hold of the lock, so two simultaneous requests for one
    // directory cannot both pass. A refusal here drops recorders that were never opened.
    if (auto refusal = refusalLocked(spec.dir)) return *refusal;
    if (!byID_.emplace(*id, monitor).second)
      return VideoCaptureSpec::Refusal{VideoCaptureSpec::Refusal::Case::failed, "the monitor id is taken"};
  }
  for (const auto& recorder : monitor->recorders) recorder->open();
  log("video monitor " + *id + " armed: " + armedSummary(spec));
  return monitor;
}

bool VideoCaptures::deleteMonitor(const std::shared_ptr<VideoCapture>& monitor, double timeout) {
  // Whether it ever started is decided with the close under the monitor's lock, so a start
  // slipping in first keeps the monitor here, recording and stoppable.
  if (!monitor->closeUnstarted(timeout)) return false;
  remove(monitor->id);
  log("video monitor " + monitor->id + " closed");
  return true;
}

std::variant<VideoCaptures::Started, VideoCapture::StartRefusal> VideoCaptures::start(
    const std::shared_ptr<VideoCapture>& monitor) {
  // One clock reading serves as the segment's start and as the time reported to the caller, so the
  // two agree.
  const std::uint64_t now = clock();
  auto result = monitor->start(now);
  if (auto* refusal = std::get_if<VideoCapture::StartRefusal>(&result)) return *refusal;
  const int segment = std::get<int>(result);
  log("video monitor " + monitor->id + " started" + (segment >= 2 ? ": segment " + std::to_string(segment) : ""));
  if (monitor->maxSeconds) armLimit(monitor);
  // Later segments belong to a recording that is already counted.
  if (segment == 1) notifyCountChange();
  return Started{now, segment};
}

void VideoCaptures::armLimit(const std::shared_ptr<VideoCapture>& monitor) {
  const auto left = monitor->limitLeft();
  // A pending timer is not cancelled here; it carries the generation it was armed with and does
  // nothing if the monitor no longer accepts that number.
  const int generation = monitor->timerGeneration();
  std::weak_ptr<VideoCaptures> weakSelf = weak_from_this();
  std::weak_ptr<VideoCapture> weakMonitor = monitor;
  time_->after(global_queue(QualityOfService::default_level), left, [weakSelf, weakMonitor, generation] {
    auto self = weakSelf.lock();
    auto capture = weakMonitor.lock();
    if (!self || !capture || !capture->limitTimerValid(generation)) return;
    self->stop(capture, "max_seconds", kHousekeepingTimeout);
  });
}

std::optional<JsonObject> VideoCaptures::cut(const std::shared_ptr<VideoCapture>& monitor, double timeout) {
  auto summary = monitor->cut(clock(), timeout);
  if (summary)
    log("video monitor " + monitor->id + " cut: segment " + text(summary, "segment") + " finalised, " +
        text(summary, "state"));
  return summary;
}

std::optional<JsonObject> VideoCaptures::stop(const std::shared_ptr<VideoCapture>& monitor, const std::string& reason,
                                              double timeout) {
  // Stops that meet (a request, the limit timer, the sweep) all get the summary; only the one
  // that ended the session logs it and reports the count.
  bool ended = false;
  auto summary = monitor->stop(reason, timeout, clock(), &ended);
  if (!summary || !ended) return summary;
  log("video monitor " + monitor->id + " stopped (" + reason + "): " + text(summary, "state"));
  notifyCountChange();
  return summary;
}

std::optional<JsonObject> VideoCaptures::stopSource(const std::shared_ptr<VideoCapture>& monitor,
                                                    const std::string& name, double timeout) {
  // Read before the stop, since a session that ends with this source no longer counts afterwards.
  const bool active = monitor->countsAsRecording();
  const std::uint64_t now = clock();
  auto ended = monitor->stopSource(name, timeout, now);
  // Empty means an unknown source; otherwise the value tells whether the whole session ended with
  // it.
  if (!ended) return std::nullopt;
  log("video monitor " + monitor->id + ": source " + name + " stopped" + (*ended ? "; the session with it" : ""));
  auto view = monitor->view(now);
  if (*ended) {
    // A closed monitor that never started matches neither removal rule of the sweep, so it would
    // stay in the map if not removed here.
    if (!monitor->everStarted()) remove(monitor->id);
    if (active) notifyCountChange();
  }
  return view;
}

int VideoCaptures::recording() {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const auto& [id, monitor] : byID_)
    if (monitor->countsAsRecording()) ++count;
  return count;
}

void VideoCaptures::sweep() {
  const std::uint64_t now = clock();
  std::vector<std::shared_ptr<VideoCapture>> monitors;
  {
    std::lock_guard guard(lock_);
    // Copied so that the loop runs unlocked: remove() takes `lock_` itself, and a stop may wait
    // for seconds.
    for (const auto& [id, monitor] : byID_) monitors.push_back(monitor);
  }
  for (const auto& monitor : monitors) {
    const bool done = !monitor->open();
    const bool ever = monitor->everStarted();
    const auto stoppedAt = monitor->stoppedAtNs();
    // Stopped at 100 s, a monitor is forgotten by the first sweep at 400 s or later. Adding to the
    // stop time avoids an unsigned subtraction that would wrap if the stop came after `now` was
    // read.
    if (ever && done && stoppedAt && now >= *stoppedAt + kForgetNs) {
      remove(monitor->id);
      log("video monitor " + monitor->id + " forgotten: stopped " + std::to_string(kForgetNs / 1'000'000'000) +
          " s ago");
      continue;
    }
    if (!ever && !done && monitor->lastReadNs() + kUnreadNs <= now) {
      // Removed only when closed: a monitor that started meanwhile must stay reachable.
      if (!monitor->closeUnstarted(kHousekeepingTimeout)) continue;
      remove(monitor->id);
      log("video monitor " + monitor->id + " closed: not read for " + std::to_string(kUnreadNs / 1'000'000'000) +
          " s");
      continue;
    }
    // Backs up the limit timer; if both stop the monitor, only the one that ended the session logs
    // it.
    if (monitor->limitReached(now)) stop(monitor, "max_seconds", kHousekeepingTimeout);
  }
}

void VideoCaptures::finalizeAll(double timeout) {
  std::vector<std::shared_ptr<VideoCapture>> monitors;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, monitor] : byID_)
      if (monitor->open()) monitors.push_back(monitor);
  }
  if (monitors.empty()) return;
  const std::uint64_t now = clock();
  // Monitors finish side by side under one shared wait: eight with a timeout of 2 s take at most
  // about 2.3 s, not 16 s.
  DispatchGroup group;
  for (const auto& monitor : monitors) {
    group.async(global_queue(QualityOfService::user_initiated), [monitor, timeout, now] {
      // A stop without a summary falls back to closing the monitor as one that never started.
      if (!monitor->stop("shutdown", timeout, now)) monitor->closeUnstarted(timeout);
    });
  }
  // Work may still be running when the wait ends; each task holds its own reference to its
  // monitor.
  group.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(timeout + kFinalizeSlackSeconds)));
  notifyCountChange();
}

}  // namespace qmaudio
