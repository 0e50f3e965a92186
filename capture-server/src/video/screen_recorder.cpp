/*
 * Captures one display or window and writes its frames into movie segments. begin runs on a global
 * queue, finds the target and starts the stream, whose samples go through sampled into sink_ on
 * data_. Lifecycle state such as stopped_, t0Ns_ and geometry_ belongs to control_. Blocks on
 * control_ wait for data_, so code on data_ must not wait for control_. A segment gets its writer
 * once both the start time and the geometry are known, whichever comes last; cut clears the start
 * time for the next segment, and stop is final.
 */
#include "capture-server/src/video/screen_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/media_clock.h"
#include "capture-server/src/video/movie_segment.h"
#include "capture-server/src/video/screen_exclusions.h"
#include "capture-server/src/video/video_sources.h"

namespace qmaudio {

namespace {

std::shared_ptr<SourceMonitor> screen_monitor(std::shared_ptr<IImageEncoder> images) {
  // A screen that shows anything at all is ready: it sends frames only when it changes.
  return std::make_shared<SourceMonitor>(std::make_shared<LatestFrame>(std::move(images)), nullptr,
                                         SourceMonitor::kHoldNs, SourceMonitor::kGapNs, true, false);
}

void diagnose(const std::string& text) { write_standard_error("[audio] screen: " + text + "\n"); }

// ["a", "b"]: each title quoted as a JSON string.
std::string quoted_list(const std::vector<std::string>& titles) {
  std::string list = "[";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) list += ", ";
    // A title that can't be written as JSON is shown as an empty string.
    list += write_json(JsonValue(titles[i])).value_or("\"\"");
  }
  return list + "]";
}

// Waits for one asynchronous answer of the capture framework.
template <typename T>
struct Answer {
  // The callback stores the value before signalling and the waiter reads it after waking, so the
  // semaphore orders the two threads.
  DispatchSemaphore ready{0};
  T value{};
};

}  // namespace

// Members are initialised in their declaration order, not in the order listed here: monitor_ has
// to come before services_, which moves the services away, and sink_ after stats_ and monitor_.
// For a window target the titles and the owner are dropped.
ScreenRecorder::ScreenRecorder(std::shared_ptr<SourceStats> stats, Target target, std::string url,
                               std::vector<std::string> excludeOwnWindowTitles, std::optional<std::int32_t> ownerPid,
                               Services services)
    : stats_(std::move(stats)),
      monitor_(screen_monitor(services.images)),
      services_(std::move(services)),
      sink_(stats_, monitor_, true, "screen"),
      target_(target),
      url_(std::move(url)),
      excludeOwnWindowTitles_(target.kind == Target::Kind::display ? std::move(excludeOwnWindowTitles)
                                                                   : std::vector<std::string>{}),
      ownerPid_(target.kind == Target::Kind::display ? ownerPid : std::nullopt),
      control_(make_serial_queue("quillmarsh-audio.screen.control")),
      data_(make_serial_queue("quillmarsh-audio.screen.data", QualityOfService::user_interactive)) {}

// Works only while a shared_ptr owns the recorder, so it can't be called from the constructor.
std::shared_ptr<ScreenRecorder> ScreenRecorder::self() {
  return std::static_pointer_cast<ScreenRecorder>(shared_from_this());
}

void ScreenRecorder::setInfo(const std::string& key, JsonValue value) {
  std::lock_guard guard(stats_->lock);
  stats_->info[key] = std::move(value);
}

std::string ScreenRecorder::permissionReason(const ScreenContentError& error) const {
  return screen_permission_reason(error, *services_.access);
}

// The full description goes to the error output, while the statistics get only the short reason.
void ScreenRecorder::fail(const std::string& step, const ScreenContentError& error) {
  diagnose(step + error.description);
  stats_->fail(permissionReason(error));
}

void ScreenRecorder::open() {
  // begin blocks on the framework's answers, so it runs off the caller's thread; the captured
  // pointer keeps the recorder alive until it returns.
  global_queue().async([self = self()] { self->begin(); });
}

// An empty result means that the source has already been failed here, so begin just returns.
std::optional<ScreenFilter> ScreenRecorder::chooseContent(const ShareableContent& content) {
  if (target_.kind == Target::Kind::window) {
    auto window = std::find_if(content.windows.begin(), content.windows.end(),
                               [this](const ScreenWindow& w) { return w.id == target_.id; });
    if (window == content.windows.end()) {
      stats_->fail(kWindowNotFound);
      return std::nullopt;
    }
    JsonObject device;
    device["id"] = window->id;
    device["name"] = window->title.value_or("");
    device["app"] = window->owner ? window->owner->name : "";
    device["bundleId"] = window->owner ? window->owner->bundleId : "";
    setInfo("device", std::move(device));
    return services_.screen->windowFilter(*window);
  }

  auto display = std::find_if(content.displays.begin(), content.displays.end(),
                              [this](const ScreenDisplay& d) { return d.id == target_.id; });
  if (display == content.displays.end()) {
    stats_->fail(kDisplayNotFound);
    return std::nullopt;
  }
  std::vector<ScreenExclusions::WindowFacts> facts;
  for (const ScreenWindow& window : content.windows)
    facts.push_back({window.id, window.owner ? window.owner->pid : -1, window.title});
  const auto ids = ScreenExclusions::excludedIDs(facts, ownerPid_, excludeOwnWindowTitles_);
  std::vector<std::uint32_t> excluded;
  std::vector<std::string> titles;
  JsonArray listed;
  // A second pass over the content keeps the listing's window order for the ids, the titles and
  // the reported entries alike.
  for (const ScreenWindow& window : content.windows) {
    if (!ids.count(window.id)) continue;
    excluded.push_back(window.id);
    titles.push_back(window.title.value_or(""));
    JsonObject entry;
    entry["id"] = window.id;
    entry["title"] = window.title.value_or("");
    listed.push_back(std::move(entry));
  }
  JsonObject device;
  device["id"] = display->id;
  device["name"] = "display " + std::to_string(display->id);
  setInfo("device", std::move(device));
  setInfo("excludedWindows", std::move(listed));
  if (!excluded.empty())
    diagnose("leaving out " + std::to_string(excluded.size()) + " own window(s): " + quoted_list(titles));
  return services_.screen->displayFilter(*display, excluded);
}

void ScreenRecorder::begin() {
  auto listing = std::make_shared<Answer<std::pair<std::optional<ShareableContent>, std::optional<ScreenContentError>>>>();
  // The answer is shared with the callback, so it stays valid for whichever side lets go last.
  services_.screen->shareableContent(false, false, [listing](auto content, auto error) {
    listing->value = {std::move(content), std::move(error)};
    listing->ready.signal();
  });
  listing->ready.wait();
  auto& [content, error] = listing->value;
  if (!content) return fail("shareable content: ", error.value_or(ScreenContentError{0, "no content"}));

  const std::optional<ScreenFilter> filter = chooseContent(*content);
  if (!filter) return;
  // Points to pixels, halves away from zero.
  const int nativeWidth = static_cast<int>(std::lround(filter->width * filter->pointPixelScale));
  const int nativeHeight = static_cast<int>(std::lround(filter->height * filter->pointPixelScale));
  // If the maximum were 1920, a native 3024x1964 would scale to 1920x1247 and then be made even as
  // 1920x1246.
  const ScreenGeometry::Size size = ScreenGeometry::fit(nativeWidth, nativeHeight, kMaxWidth);

  ScreenStreamConfiguration configuration;
  configuration.width = size.width;
  configuration.height = size.height;
  // The shortest spacing between frames, which caps the rate; an unchanged screen may send them
  // further apart.
  configuration.minimumFrameInterval = MediaTime::make(1, kFps);
  configuration.pixelFormat = kPixelFormat420v;
  configuration.queueDepth = 8;
  configuration.showsCursor = true;
  configuration.capturesAudio = false;
  setInfo("width", size.width);
  setInfo("height", size.height);
  setInfo("nativeWidth", nativeWidth);
  setInfo("nativeHeight", nativeHeight);
  setInfo("fps", kFps);
  setInfo("clock", "host");

  // The recorder keeps the stream and the stream keeps its callbacks, so strong pointers here
  // would form a cycle and neither would be freed.
  std::weak_ptr<ScreenRecorder> weak = self();
  auto stream = services_.screen->makeStream(*filter, configuration, [weak](const ScreenContentError& stopped) {
    if (auto recorder = weak.lock()) recorder->streamStopped(stopped);
  });
  if (auto refused = stream->addOutput(ScreenOutputType::screen, data_, [weak](const ScreenSample& sample) {
        if (auto recorder = weak.lock()) recorder->sampled(sample);
      }))
    return fail("start: ", *refused);

  // stop may have run while begin waited for the listing. Checking stopped_ and storing the stream
  // in one block on control_ means that either stop finds the stream or begin leaves without
  // starting it.
  bool dropped = false;
  control_->sync([&] {
    dropped = stopped_;
    if (!dropped) stream_ = stream;
  });
  if (dropped) return;

  auto started = std::make_shared<Answer<std::optional<ScreenContentError>>>();
  stream->startCapture([started](std::optional<ScreenContentError> failure) {
    started->value = std::move(failure);
    started->ready.signal();
  });
  started->ready.wait();
  if (started->value) return fail("start: ", *started->value);

  diagnose(std::to_string(size.width) + "x" + std::to_string(size.height) + "@30 from " + std::to_string(nativeWidth) +
           "x" + std::to_string(nativeHeight));
  stats_->monitoring();
  // If beginWriting came first, it could only store the start time, so the writer is made here.
  // Otherwise beginWriting makes it when it comes.
  control_->sync([&] {
    geometry_ = size;
    if (t0Ns_) installWriter();
  });
}

void ScreenRecorder::count(std::int64_t SourceStats::*counter) {
  std::lock_guard guard(stats_->lock);
  (*stats_).*counter += 1;
}

void ScreenRecorder::sampled(const ScreenSample& sample) {
  // Only status 0 carries a picture to the sink; status 1 is counted as idle and all others as
  // incomplete.
  if (sample.type != ScreenOutputType::screen || !sample.valid) return;
  if (sample.status == 0) {
    // The stream stamps its frames on the host clock; a frame without a usable time is lost.
    const auto ptsNs = MediaClock::hostNs(sample.presentationTime, nullptr);
    if (ptsNs) sink_.take(std::make_shared<const VideoFrame>(VideoFrame{sample.image, *ptsNs, 0}), *ptsNs);
  } else if (sample.status == 1) {
    count(&SourceStats::framesIdle);
  } else {
    count(&SourceStats::framesIncomplete);
  }
}

void ScreenRecorder::streamStopped(const ScreenContentError& error) {
  diagnose("stream stopped: " + error.description);
  // The failure is recorded before stop runs, so stop still finishes the file but leaves the state
  // as failed.
  stats_->fail(error.code == kScreenUserDeclined ? kDenied : kStreamStopped);
  // Off the framework's thread, which the control queue may be waiting for.
  global_queue().async([self = self()] { self->stop(5); });
}

void ScreenRecorder::beginWriting(std::uint64_t t0Ns) {
  control_->sync([&] {
    // A second start before the next cut is ignored, so the first start time holds.
    if (stopped_ || t0Ns_) return;
    t0Ns_ = t0Ns;
    if (geometry_) installWriter();
  });
}

// Must run on control_, as both callers do. The guards make repeated calls harmless.
void ScreenRecorder::installWriter() {
  if (!t0Ns_ || !geometry_ || writing_ || stopped_) return;
  {
    std::lock_guard guard(stats_->lock);
    if (stats_->state == RecorderState::failed) return;
  }
  // Set before the file is opened, so a failed open isn't tried again within this segment.
  writing_ = true;
  // Arming and installing are separate blocks on data_, so neither interleaves with a sample, and
  // the file is created between them without holding up frame delivery.
  data_->sync([this] { sink_.arm(*t0Ns_); });
  auto writer =
      MovieSegment::open(*services_.movies, url_, geometry_->width, geometry_->height, kFps, *stats_, "screen");
  // The writer is null here when opening failed. Capturing the local by reference is fine because
  // sync returns only after the block has run.
  data_->sync([this, &writer] { sink_.install(writer); });
}

void ScreenRecorder::cut(double timeout, const std::string& next) {
  control_->sync([&] {
    if (stopped_) return;
    const std::uint64_t cutNs = services_.time->now_ns();
    std::shared_ptr<MovieWriter> writer;
    // The sink keeps the newest written frame as the next segment's first.
    data_->sync([&] { writer = sink_.disarm(); });
    // Waits on control_ for up to the timeout, so a following beginWriting queues behind it, while
    // data_ stays free for new frames.
    MovieSegment::cut(*stats_, writer, t0Ns_.has_value(), cutNs, cutNs, timeout);
    // Cleared only after its presence was passed on as the armed flag. geometry_ stays, so the
    // next beginWriting can install a writer at once.
    t0Ns_.reset();
    writing_ = false;
    url_ = MovieSegment::nextPath(url_, next);
  });
}

void ScreenRecorder::stop(double timeout) {
  control_->sync([&] {
    if (stopped_) return;
    // Set before anything else, so later calls of stop, cut and beginWriting return early.
    stopped_ = true;
    // Taken before the waits below, so that they don't lengthen the recording.
    const std::uint64_t stopNs = services_.time->now_ns();
    if (stream_) {
      auto done = std::make_shared<DispatchSemaphore>(0);
      stream_->stopCapture([done] { done->signal(); });
      // A timeout of 5 waits at most 2 seconds for the stream, one of 0.5 waits half a second. The
      // writer then gets the full timeout of its own.
      const double wait = std::clamp(timeout, 0.0, 2.0);
      done->wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
    }
    std::shared_ptr<MovieWriter> writer;
    // Closed after the stream has stopped or the wait has run out, so frames delivered in between
    // still reach the sink.
    data_->sync([&] { writer = sink_.close(); });
    MovieSegment::stop(*stats_, writer, t0Ns_.has_value(), stopNs, stopNs, timeout);
  });
}

}  // namespace qmaudio
