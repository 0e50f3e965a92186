#include "capture-server/src/video/camera_recorder.h"

#include <cmath>

#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/camera_format_choice.h"
#include "capture-server/src/video/media_clock.h"
#include "capture-server/src/video/movie_segment.h"
#include "capture-server/src/video/video_sources.h"

namespace qmaudio {

namespace {

int wanted(const std::optional<std::int64_t>& given, int fallback) {
  return given ? static_cast<int>(*given) : fallback;
}

std::shared_ptr<SourceMonitor> camera_monitor(std::shared_ptr<IImageEncoder> images) {
  // A camera is ready only once its frames have run steadily for a while.
  return std::make_shared<SourceMonitor>(std::make_shared<LatestFrame>(std::move(images)), nullptr,
                                         SourceMonitor::kHoldNs, SourceMonitor::kGapNs, false, false);
}

const char* permission_word(int status) {
  switch (status) {
    case authorization_restricted:
      return "restricted";
    case authorization_denied:
      return "denied";
    case authorization_authorized:
      return "granted";
    default:
      return "not_determined";
  }
}

}  // namespace

CameraRecorder::CameraRecorder(std::shared_ptr<SourceStats> stats, const VideoCaptureSpec::Camera& source,
                               std::string url, Services services)
    : stats_(std::move(stats)),
      monitor_(camera_monitor(services.images)),
      services_(std::move(services)),
      sink_(stats_, monitor_, false, "camera " + source.uid),
      uid_(source.uid),
      want_{wanted(source.width, 1920), wanted(source.height, 1080), wanted(source.fps, 30)},
      url_(std::move(url)),
      control_(make_serial_queue("quillmarsh-audio.camera.control")),
      data_(make_serial_queue("quillmarsh-audio.camera.data", QualityOfService::user_interactive)) {}

std::shared_ptr<CameraRecorder> CameraRecorder::self() {
  return std::static_pointer_cast<CameraRecorder>(shared_from_this());
}

void CameraRecorder::diagnose(const std::string& text) const {
  write_standard_error("[audio] camera " + uid_ + ": " + text + "\n");
}

void CameraRecorder::setInfo(const std::string& key, JsonValue value) {
  std::lock_guard guard(stats_->lock);
  stats_->info[key] = std::move(value);
}

void CameraRecorder::open() {
  control_->async([self = self()] {
    const int status = self->services_.authorization->status(MediaType::video);
    self->setInfo("permissionAtStart", permission_word(status));
    if (status == authorization_authorized) return self->configure();
    if (status == authorization_restricted || status == authorization_denied) return self->stats_->fail(kDenied);
    std::weak_ptr<CameraRecorder> weak = self;
    self->services_.authorization->request(MediaType::video, [weak](bool granted) {
      if (auto recorder = weak.lock()) recorder->answered(granted);
    });
  });
}

void CameraRecorder::answered(bool granted) {
  const int status = services_.authorization->status(MediaType::video);
  control_->async([self = self(), granted, status] {
    if (granted) return self->configure();
    self->stats_->fail(status == authorization_not_determined ? kPromptUnavailable : kDenied);
  });
}

void CameraRecorder::configure() {
  if (stopped_) return;
  const std::optional<CameraDevice> device = services_.cameras->device(uid_);
  if (!device) return stats_->fail(kNotFound);
  JsonObject facts;
  facts["uid"] = device->uid;
  facts["name"] = device->name;
  facts["transport"] = VideoSources::transport(*device);
  setInfo("device", std::move(facts));

  const auto pick = CameraFormatChoice::pick(VideoSources::choiceFormats(*device), want_.width, want_.height, want_.fps);
  if (!pick) return stats_->fail(kNoUsableFormat);
  const CameraFormatDescription& format = device->formats[static_cast<std::size_t>(pick->index)];
  const int width = format.width;
  const int height = format.height;
  fps_ = pick->fps;

  auto opened = services_.cameras->openSession(uid_);
  if (auto* error = std::get_if<std::string>(&opened)) {
    diagnose(*error);
    return stats_->fail(kUnavailable);
  }
  auto session = std::get<std::shared_ptr<ICameraSession>>(std::move(opened));
  std::weak_ptr<CameraRecorder> weak = self();
  ICameraSession::Output output;
  output.queue = data_;
  output.frame = [weak](const CameraSample& sample) {
    if (auto recorder = weak.lock()) recorder->delivered(sample);
  };
  output.dropped = [weak] {
    if (auto recorder = weak.lock()) {
      std::lock_guard guard(recorder->stats_->lock);
      recorder->stats_->framesDropped += 1;
    }
  };
  if (!session->addOutput(std::move(output))) return stats_->fail(kUnavailable);

  std::vector<CameraFormatChoice::Range> ranges;
  for (const CameraFrameRateRange& range : format.ranges) ranges.push_back({range.minFrameDuration, range.maxFrameDuration});
  const std::optional<MediaTime> duration = CameraFormatChoice::frameDuration(ranges, fps_);
  if (auto error = session->lockFormat(pick->index, duration)) {
    diagnose("cannot configure: " + *error);
  } else if (duration) {
    fps_ = std::max(1, static_cast<int>(std::lround(1.0 / duration->seconds())));
  }
  setInfo("width", width);
  setInfo("height", height);
  setInfo("fps", fps_);

  clock_ = session->clock();
  setInfo("clock", !clock_ ? "assumed-host" : clock_->isHostTimeClock() ? "host" : "converted");

  session->observe({[weak] {
                      if (auto recorder = weak.lock()) recorder->failMidway(kDisconnected);
                    },
                    [weak](std::int64_t code) {
                      if (auto recorder = weak.lock()) {
                        recorder->diagnose("runtime error " + std::to_string(code));
                        recorder->failMidway(kRuntimeError);
                      }
                    }});
  session_ = session;
  if (!session->startRunning()) {
    diagnose("the session did not start");
    return stats_->fail(kUnavailable);
  }
  geometry_ = ScreenGeometry::Size{width, height};
  stats_->monitoring();
  diagnose(std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(fps_) + ", clock " +
           (!clock_ ? "none" : clock_->isHostTimeClock() ? "host" : "other"));
  if (t0Ns_) installWriter();
}

void CameraRecorder::delivered(const CameraSample& sample) {
  // A frame that cannot be placed on the host clock can be neither shown nor written.
  const auto ptsNs = MediaClock::hostNs(sample.presentationTime, clock_.get());
  if (!ptsNs) return;
  const auto durationNs = MediaClock::hostNs(sample.duration, nullptr);
  sink_.take(std::make_shared<const VideoFrame>(VideoFrame{sample.image, *ptsNs, durationNs.value_or(0)}), *ptsNs);
}

void CameraRecorder::beginWriting(std::uint64_t t0Ns) {
  control_->async([self = self(), t0Ns] {
    if (self->stopped_ || self->t0Ns_) return;
    self->t0Ns_ = t0Ns;
    if (self->geometry_) self->installWriter();
  });
}

void CameraRecorder::installWriter() {
  if (!t0Ns_ || !geometry_ || writing_ || stopped_) return;
  {
    std::lock_guard guard(stats_->lock);
    if (stats_->state == RecorderState::failed) return;
  }
  writing_ = true;
  data_->sync([this] { sink_.arm(*t0Ns_); });
  auto writer = MovieSegment::open(*services_.movies, url_, geometry_->width, geometry_->height, fps_, *stats_,
                                   "camera " + uid_);
  data_->sync([this, &writer] { sink_.install(writer); });
}

std::optional<std::uint64_t> CameraRecorder::endOf(const MovieWriter& writer) const {
  // The movie runs one frame duration past its last frame.
  const auto last = writer.lastPTS();
  if (!last) return std::nullopt;
  return *last + static_cast<std::uint64_t>(std::llround(1e9 / std::max(fps_, 1)));
}

void CameraRecorder::cut(double timeout, const std::string& next) {
  control_->sync([&] {
    if (stopped_) return;
    std::shared_ptr<MovieWriter> writer;
    data_->sync([&] { writer = sink_.disarm(); });
    MovieSegment::cut(*stats_, writer, t0Ns_.has_value(), writer ? endOf(*writer) : std::nullopt, std::nullopt,
                      timeout);
    t0Ns_.reset();
    writing_ = false;
    url_ = MovieSegment::nextPath(url_, next);
  });
}

void CameraRecorder::stop(double timeout) {
  control_->sync([&] {
    if (stopped_) return;
    stopped_ = true;
    if (session_) {
      session_->removeNotices();
      session_->stopRunning();
    }
    std::shared_ptr<MovieWriter> writer;
    data_->sync([&] { writer = sink_.close(); });
    MovieSegment::stop(*stats_, writer, t0Ns_.has_value(), writer ? endOf(*writer) : std::nullopt, std::nullopt,
                       timeout);
  });
}

void CameraRecorder::failMidway(const std::string& reason) {
  stats_->fail(reason);
  // Off the notifying thread, which the control queue may be waiting for.
  global_queue().async([self = self()] { self->stop(5); });
}

}  // namespace qmaudio
