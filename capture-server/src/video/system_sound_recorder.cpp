/*
 * Records the system's sound through a tap that leaves out this program's own processes. Control
 * work runs on the serial queue q_, which guards the plain fields, while samples go from the tap
 * straight into the sink. Writing needs both a running tap and a start time, which may come in
 * either order. A cut ends the file but keeps the tap running, and the next file waits for a new
 * beginWriting. The calls that wait for q_, such as cut and stop, must not be made on q_ itself,
 * or they would deadlock.
 */
#include "capture-server/src/video/system_sound_recorder.h"

#include "capture-server/src/capture/capture_permissions.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/audio_source_segment.h"
#include "capture-server/src/video/movie_segment.h"

namespace qmaudio {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 1s;
constexpr auto kDeathCheckPeriod = 1s;
constexpr int kDeathReadings = 3;
constexpr int kGoneReadings = 2;
const std::vector<int> kStereo{0, 1};

std::shared_ptr<SourceMonitor> system_monitor() {
  // Ready as soon as the tap runs: a silent machine delivers nothing worth waiting for.
  return std::make_shared<SourceMonitor>(nullptr, std::make_shared<LevelMeter>(2, 48000, 0.05),
                                         SourceMonitor::kHoldNs, SourceMonitor::kGapNs, false, true);
}

void log(const std::string& text) { write_standard_error("[audio] video system: " + text + "\n"); }

JsonArray processesJson(const std::vector<AudioProcessInfo>& processes) {
  JsonArray list;
  for (const AudioProcessInfo& process : processes)
    list.emplace_back(JsonObject{{"pid", static_cast<std::int64_t>(process.pid)}, {"bundleId", process.bundleID}});
  return list;
}

std::string pidsText(const std::vector<AudioProcessInfo>& processes) {
  std::vector<int> pids;
  for (const AudioProcessInfo& process : processes) pids.push_back(process.pid);
  return AudioSourceSegment::listText(pids);
}

std::vector<AudioObjectID> idsOf(const std::vector<AudioProcessInfo>& processes) {
  std::vector<AudioObjectID> ids;
  for (const AudioProcessInfo& process : processes) ids.push_back(process.objectID);
  return ids;
}

}  // namespace

SystemSoundRecorder::SystemSoundRecorder(std::shared_ptr<SourceStats> stats, std::string url, Services services)
    : stats_(std::move(stats)),
      monitor_(system_monitor()),
      services_(std::move(services)),
      sink_(std::make_shared<MicSink>(monitor_, stats_, "video system", true, services_.converters, services_.disk)),
      q_(make_serial_queue("quillmarsh-audio.video-system")),
      url_(std::move(url)) {}

std::shared_ptr<SystemSoundRecorder> SystemSoundRecorder::self() {
  return std::static_pointer_cast<SystemSoundRecorder>(shared_from_this());
}

void SystemSoundRecorder::setInfo(const std::string& key, JsonValue value) {
  std::lock_guard guard(stats_->lock);
  stats_->info[key] = std::move(value);
}

// Takes the statistics lock, which is not recursive, so the caller must not hold it.
bool SystemSoundRecorder::failed() {
  std::lock_guard guard(stats_->lock);
  return stats_->state == RecorderState::failed;
}

std::vector<AudioProcessInfo> SystemSoundRecorder::own() const {
  return OwnProcesses::own(services_.root, services_.provider->processes(), services_.lister->list());
}

std::vector<AudioObjectID> SystemSoundRecorder::excluded() {
  std::vector<AudioObjectID> ids;
  q_->sync([&] { ids = excluded_; });
  return ids;
}

void SystemSoundRecorder::open() {
  q_->async([self = self()] { self->begin(); });
}

void SystemSoundRecorder::begin() {
  if (stopped_) return;
  const std::vector<AudioProcessInfo> mine = own();
  // Remembered so that refresh can compare later process lists with what the tap was started with.
  excluded_ = idsOf(mine);
  setInfo("excludedProcesses", processesJson(mine));
  setInfo("channels", 2);
  setInfo("sampleRate", 48000);
  setInfo("clock", "host");

  // The callbacks below hold the recorder weakly, so a late notice or timer does nothing once it
  // is gone, and none of them keeps it alive.
  std::weak_ptr<SystemSoundRecorder> weak = self();
  services_.tap->setOnDied([weak] {
    if (auto recorder = weak.lock()) recorder->q_->async([recorder] { recorder->possiblyDead(); });
  });
  const auto sink = sink_;
  const auto time = services_.time;
  auto error = services_.tap->start(excluded_, [sink, time](std::vector<float> samples, int c, double rate,
                                                            std::uint64_t hostNs) {
    // Lets through only buffers with at least one sample per channel and a positive rate; written
    // as a negation, the rate test also turns away NaN.
    if (c <= 0 || samples.size() < static_cast<std::size_t>(c) || !(rate > 0)) return;
    sink->write(std::move(samples), c, rate, hostNs, time->now_ns());
  });
  if (error) {
    log("tap could not start: " + error->description);
    (services_.permissions ? *services_.permissions : CapturePermissions::shared()).systemAudioRefused(*error);
    setInfo("detail", JsonObject{{"error", error->description}});
    return stats_->fail(kTapFailed);
  }
  running_ = true;
  // The listener reacts to notices of a changed process list. Without a hardware service the
  // one-second poll does this alone, and it also repeats updates the tap refused.
  if (services_.hardware)
    listener_ = CA::Listener::make(services_.hardware, kAudioObjectSystemObject,
                                   kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal, q_,
                                   [weak] {
                                     if (auto recorder = weak.lock()) recorder->refresh();
                                   });
  poll_ = services_.time->every(*q_, kPollPeriod, [weak] {
    if (auto recorder = weak.lock()) recorder->refresh();
  });
  const std::uint64_t now = services_.time->now_ns();
  setInfo("ioStartedNs", now);
  monitor_->opened(now);
  stats_->monitoring();
  log("tap started, leaving out " + std::to_string(mine.size()) + " own process(es) " + pidsText(mine) + " under " +
      std::to_string(services_.root));
  // beginWriting may have come before the tap was running; it then only stored the start time, and
  // the writer is installed here.
  if (t0Ns_) installWriter();
}

void SystemSoundRecorder::possiblyDead() {
  // While a check is under way, further notices are ignored, so they neither start a second check
  // nor move the time at which the file would end.
  if (!running_ || stopped_ || suspectNs_ || failed()) return;
  suspectNs_ = services_.time->now_ns();
  ask(1, 0);
}

// One reading of a death check: two readings of "gone" without an unknown one between
// them declare the tap dead at the time of the notice; "alive" ends the check.
void SystemSoundRecorder::ask(int read, int gone) {
  if (!running_ || stopped_ || !suspectNs_) return;
  const std::optional<bool> alive = services_.tap->alive();
  if (alive == true) {
    suspectNs_.reset();
    return;
  }
  if (alive == false) {
    if (++gone >= kGoneReadings) return died(*suspectNs_);
  } else {
    gone = 0;
  }
  // Readings come at about 0, 1 and 2 s. Gone twice in a row ends in died at the second reading.
  // Gone, unknown, gone arrives here with a count of only one, so the check is dropped, the tap
  // keeps running and a later notice can start a new check.
  if (read >= kDeathReadings) {
    suspectNs_.reset();
    return;
  }
  std::weak_ptr<SystemSoundRecorder> weak = self();
  services_.time->after(*q_, kDeathCheckPeriod, [weak, read, gone] {
    if (auto recorder = weak.lock()) recorder->ask(read + 1, gone);
  });
}

void SystemSoundRecorder::died(std::uint64_t atNs) {
  if (!running_ || stopped_ || failed()) return;
  // Once this is cleared, refresh and installWriter do nothing, and a later stop does not stop the
  // tap a second time.
  running_ = false;
  log("the tap has gone");
  stats_->fail(kTapDied);
  dropWatchers();
  services_.tap->stop();
  // The file ends at the time of the first notice, not at the later reading that confirmed the
  // loss.
  sink_->finish(atNs);
}

void SystemSoundRecorder::dropWatchers() {
  if (listener_) listener_->cancel();
  listener_.reset();
  if (poll_) poll_->cancel();
  poll_.reset();
}

void SystemSoundRecorder::refresh() {
  if (!running_ || stopped_) return;
  const std::vector<AudioProcessInfo> mine = own();
  const std::vector<AudioObjectID> ids = idsOf(mine);
  // After a refused change excluded_ still holds the old ids. If the list then returns to those
  // ids, the flag still forces an update, which also clears the reported failure once the tap
  // accepts it.
  if (ids == excluded_ && !exclusionUpdateFailed_) return;
  setInfo("excludedProcesses", processesJson(mine));
  const bool ok = services_.tap->update(ids);
  if (ok) excluded_ = ids;
  exclusionUpdateFailed_ = !ok;
  setInfo("exclusionUpdateFailed", !ok);
  log("now leaving out " + std::to_string(mine.size()) + " own process(es) " + pidsText(mine) +
      (ok ? "" : " \u2014 the tap refused the change; asked again on the next poll"));
}

void SystemSoundRecorder::installWriter() {
  // writing_ allows one start per segment; cut clears it for the next.
  if (!t0Ns_ || !running_ || writing_ || stopped_ || failed()) return;
  writing_ = true;
  sink_->beginWriting(url_, *t0Ns_, kStereo);
}

void SystemSoundRecorder::beginWriting(std::uint64_t t0Ns) {
  q_->sync([&] {
    // The first start time stands until a cut clears it; a repeated call changes nothing.
    if (stopped_ || t0Ns_) return;
    t0Ns_ = t0Ns;
    if (running_) installWriter();
  });
}

void SystemSoundRecorder::willEnd(std::uint64_t atNs) {
  q_->sync([&] { endNs_ = atNs; });
}

void SystemSoundRecorder::cut(double, const std::string& next) {
  q_->sync([&] {
    if (stopped_) return;
    // The end time comes from willEnd, which has to run before the cut; otherwise the sink is
    // given none.
    const bool hadFile = sink_->cut(endNs_);
    AudioSourceSegment::cut(*stats_, hadFile, hadFile && sink_->lastFileFrames() == 0, t0Ns_.has_value());
    // Without this reset the next beginWriting would be ignored, since it accepts a start time
    // only when none is set.
    t0Ns_.reset();
    endNs_.reset();
    writing_ = false;
    url_ = MovieSegment::nextPath(url_, next);
  });
}

void SystemSoundRecorder::stop(double) {
  q_->sync([&] {
    if (stopped_) return;
    // Callbacks still waiting on the queue see this flag and return; running_ stays as it was,
    // which is why they test both.
    stopped_ = true;
    dropWatchers();
    // After a failed start or a death the tap is no longer marked as running, so only the sink is
    // left to finish.
    if (running_) services_.tap->stop();
    const bool hadFile = sink_->finish(endNs_);
    AudioSourceSegment::stop(*stats_, hadFile, hadFile && sink_->lastFileFrames() == 0, t0Ns_.has_value());
  });
}

}  // namespace qmaudio
