/*
 * Drives a microphone source through permission, start, segments and stop, with its state confined
 * to the serial queue q_. open() leads to begin(), which starts the input; beginWriting() may come
 * before or after that, and whichever is later gets the file opened through installWriter().
 * Samples do not pass through q_: the input's callback hands them straight to the sink, which has
 * a queue of its own. cut() ends a segment but leaves the input running for the next one, while
 * stop() is final.
 */
#include "capture-server/src/video/mic_recorder.h"

#include "capture-server/src/devices/mic_device_resolver.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/audio_source_segment.h"
#include "capture-server/src/video/mic_channels.h"
#include "capture-server/src/video/movie_segment.h"

namespace qmaudio {

namespace {

// The meter starts with one channel and a 2400-frame window; begin() gives it the device's real
// channel count.
std::shared_ptr<SourceMonitor> mic_monitor() {
  return std::make_shared<SourceMonitor>(nullptr, std::make_shared<LevelMeter>(1, 48000, 0.05),
                                         SourceMonitor::kHoldNs, SourceMonitor::kGapNs, false, false);
}

void log(const std::string& text) { write_standard_error("[audio] video mic: " + text + "\n"); }

}  // namespace

// Members are initialized in the order the header declares them, so monitor_, stats_ and services_
// are ready when sink_ is built from them. The parameters have been moved from by then, hence the
// use of the members.
MicRecorder::MicRecorder(std::shared_ptr<SourceStats> stats, const VideoCaptureSpec::Microphone& source,
                         std::string url, Services services)
    : stats_(std::move(stats)),
      monitor_(mic_monitor()),
      services_(std::move(services)),
      sink_(std::make_shared<MicSink>(monitor_, stats_, "video mic", false, services_.converters, services_.disk)),
      uid_(source.uid),
      wanted_(source.channels),
      writesFile_(!(source.channels && source.channels->empty())),
      q_(make_serial_queue("quillmarsh-audio.video-mic")),
      url_(std::move(url)) {
  if (!writesFile_) {
    std::lock_guard guard(stats_->lock);
    stats_->writes = false;
  }
}

std::shared_ptr<MicRecorder> MicRecorder::self() { return std::static_pointer_cast<MicRecorder>(shared_from_this()); }

void MicRecorder::setInfo(const std::string& key, JsonValue value) {
  std::lock_guard guard(stats_->lock);
  stats_->info[key] = std::move(value);
}

void MicRecorder::open() {
  q_->async([self = self()] {
    const std::string status = self->services_.auth->status();
    self->setInfo("permissionAtStart", status);
    if (status == "denied" || status == "restricted") return self->stats_->fail(kDenied);
    if (status != "not_determined") return self->begin();
    // A weak reference, so an unanswered permission request does not keep the recorder alive. The
    // answer is queued on q_ again because begin() touches state that belongs to that queue.
    std::weak_ptr<MicRecorder> weak = self;
    self->services_.auth->request([weak](bool granted) {
      auto recorder = weak.lock();
      if (!recorder) return;
      recorder->q_->async([recorder, granted] {
        if (granted) return recorder->begin();
        recorder->stats_->fail(kDenied);
      });
    });
  });
}

void MicRecorder::begin() {
  // stop() may have run while the permission request was pending; without this check the input
  // would start after it.
  if (stopped_) return;
  const std::optional<InputDevice> device = MicDeviceResolver::resolve(uid_, *services_.devices, *services_.hardware);
  if (!device) return stats_->fail(kNotFound);
  const int n = device->inputChannels;
  const std::vector<int> channels = wanted_ ? *wanted_ : MicChannels::defaultSelection(n);
  setInfo("device", JsonObject{{"uid", device->uid},
                               {"name", device->name},
                               {"transport", device->transport},
                               {"inputChannels", n}});
  setInfo("channels", AudioSourceSegment::json(channels));
  setInfo("captureRate", device->nominalRate);
  setInfo("sampleRate", 48000);
  setInfo("clock", "host");
  // Channels count from zero: with 2 inputs, channel 1 passes and channel 2 fails the source
  // before any input is started.
  for (int channel : channels) {
    if (channel < n) continue;
    log(device->name + " has " + std::to_string(n) + " input channel(s), asked for " +
        AudioSourceSegment::listText(channels));
    return stats_->fail(kChannelOutOfRange);
  }
  if (monitor_->levels) monitor_->levels->reconfigure(n);

  // The callback holds the sink and the time source rather than the recorder, so the running input
  // does not own the recorder.
  const auto sink = sink_;
  const auto time = services_.time;
  auto error = services_.io->startInterleaved(
      *device, [sink, time](std::vector<float> samples, int c, double rate, std::uint64_t hostNs) {
        if (c <= 0 || samples.size() < static_cast<std::size_t>(c) || !(rate > 0)) return;
        sink->write(std::move(samples), c, rate, hostNs, time->now_ns());
      });
  if (error) {
    log("cannot start on " + device->name + ": " + error->description);
    return stats_->fail(kStartFailed);
  }
  // Set only once the input has started: installWriter() and deviceGone() take a present device_
  // to mean a running input.
  device_ = device;
  chosen_ = channels;
  std::weak_ptr<MicRecorder> weak = self();
  aliveListener_ = CA::Listener::make(services_.hardware, device->id, kAudioDevicePropertyDeviceIsAlive,
                                      kAudioObjectPropertyScopeGlobal, q_, [weak] {
                                        if (auto recorder = weak.lock()) recorder->deviceGone();
                                      });
  setInfo("ioStartedNs", services_.time->now_ns());
  stats_->monitoring();
  log(device->name + " at " + HALInput::rate_text(device->nominalRate) + " Hz, " + std::to_string(n) +
      " channel(s), " +
      (chosen_.empty() ? std::string("writing nothing (metering only)")
                       : "writing " + AudioSourceSegment::listText(chosen_) + " -> 48000 Hz"));
  // beginWriting() may already have stored a start time while permission or the device was still
  // being sorted out.
  if (t0Ns_) installWriter();
}

void MicRecorder::deviceGone() {
  if (stopped_ || !device_) return;
  // A liveness value that cannot be read counts as a lost device; only a non-zero answer keeps the
  // source going.
  const std::optional<std::uint32_t> alive =
      CA::getUInt32(*services_.hardware, device_->id, {kAudioDevicePropertyDeviceIsAlive});
  if (alive && *alive != 0) return;
  stats_->fail(kDisconnected);
  services_.io->stop();
  if (aliveListener_) aliveListener_->cancel();
  aliveListener_.reset();
  sink_->finish(std::nullopt);
}

// Opens the segment's file at most once, as writing_ stays set until cut(). It needs both a start
// time and a running device, and a failed source gets no file. The stats lock is released before
// the sink is called.
void MicRecorder::installWriter() {
  if (!t0Ns_ || !device_ || writing_ || stopped_) return;
  {
    std::lock_guard guard(stats_->lock);
    if (stats_->state == RecorderState::failed) return;
  }
  writing_ = true;
  sink_->beginWriting(url_, *t0Ns_, chosen_);
}

void MicRecorder::beginWriting(std::uint64_t t0Ns) {
  // Waits for q_, so the start time is stored when this returns. It must not be called from a task
  // on q_, which would then wait for itself.
  q_->sync([&] {
    if (stopped_ || t0Ns_) return;
    t0Ns_ = t0Ns;
    if (device_) installWriter();
  });
}

void MicRecorder::cut(double, const std::string& next) {
  q_->sync([&] {
    if (stopped_) return;
    const bool hadFile = sink_->cut(std::nullopt);
    // Reads t0Ns_ to tell whether a file was expected, so the reset has to come after it. Clearing
    // both t0Ns_ and writing_ lets the next beginWriting() open the new path.
    AudioSourceSegment::cut(*stats_, hadFile, false, t0Ns_.has_value() && writesFile_);
    t0Ns_.reset();
    writing_ = false;
    url_ = MovieSegment::nextPath(url_, next);
  });
}

void MicRecorder::stop(double) {
  q_->sync([&] {
    if (stopped_) return;
    // A permission answer or liveness event that reaches q_ later sees this and returns.
    stopped_ = true;
    if (aliveListener_) aliveListener_->cancel();
    aliveListener_.reset();
    services_.io->stop();
    const bool hadFile = sink_->finish(std::nullopt);
    AudioSourceSegment::stop(*stats_, hadFile, false, t0Ns_.has_value() && writesFile_);
  });
}

}  // namespace qmaudio
