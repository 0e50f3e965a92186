/*
 * Plays the part of cameras and a screen-capture framework by drawing NV12 pictures on timers.
 * Starting a camera session or screen stream asks the TimeSource for repeating work on the
 * output's queue; each tick builds a sample under lock_ and hands it over once the lock is
 * released. An output must be added before starting, and stopping cancels the timer, then waits
 * for the queue. A stream compares the version of the screen state with the last one it painted to
 * choose between a new picture and an idle frame.
 */
#include "capture-server/platform/simulated/simulated_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qmaudio::platform {

namespace {

constexpr std::int32_t kNsTimescale = 1'000'000'000;

// Yields 0 for an invalid, zero or negative time, which lockFormat takes as no usable duration.
// The product is formed in 128 bits because value × 1e9 can pass 64; 1001/30000 s gives 33,366,666
// ns, with the fraction cut off.
std::uint64_t duration_ns(const MediaTime& time) {
  if (!time.isNumeric() || time.value <= 0) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(time.value) * kNsTimescale /
                                    static_cast<unsigned>(time.timescale));
}

// A camera clock running a fixed offset ahead of the host clock.
class OffsetClock final : public IMediaClockSource {
 public:
  explicit OffsetClock(std::int64_t offsetNs) : offsetNs_(offsetNs) {}
  bool isHostTimeClock() const override { return false; }
  // Undoes the offset that SimulatedCameraSession::tick adds: with an offset of 7 s, a camera time
  // of 9 s becomes 2 s on the host clock.
  MediaTime convertToHostTime(const MediaTime& time) const override {
    if (!time.isNumeric()) return {};
    const auto ns = static_cast<__int128>(time.value) * kNsTimescale / time.timescale;
    return MediaTime::make(static_cast<std::int64_t>(ns - offsetNs_), kNsTimescale);
  }

 private:
  std::int64_t offsetNs_;
};

class HostClockSource final : public IMediaClockSource {
 public:
  bool isHostTimeClock() const override { return true; }
  MediaTime convertToHostTime(const MediaTime& time) const override { return time; }
};

// Paints the half-open rectangle from (x0, y0) up to (x1, y1), clipped to the image, so callers
// may pass windows that lie partly or wholly outside it.
void fill(NV12Image& image, int x0, int y0, int x1, int y1, SimulatedColour colour) {
  x0 = std::clamp(x0, 0, image.width());
  x1 = std::clamp(x1, 0, image.width());
  y0 = std::clamp(y0, 0, image.height());
  y1 = std::clamp(y1, 0, image.height());
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) std::memset(image.luma() + y * image.lumaStride() + x0, colour.y, x1 - x0);
  // Chroma has half the resolution, so the range is rounded outward to cover odd edges: x from 3
  // to 6 touches chroma columns 1 and 2. Column 1 also serves pixel 2, which takes the new hue as
  // well.
  for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
    std::uint8_t* row = image.chroma() + y * image.chromaStride();
    for (int x = x0 / 2; x < (x1 + 1) / 2; ++x) {
      row[2 * x] = colour.cb;
      row[2 * x + 1] = colour.cr;
    }
  }
}

std::shared_ptr<NV12Image> moving_picture(int width, int height, std::int64_t index) {
  auto image = NV12Image::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image->luma() + y * image->lumaStride();
    // The modulo keeps luma within 16 to 235. Each new index moves the diagonal ramp by 4 levels,
    // so the picture repeats after 55 frames.
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(16 + (x + y + 4 * index) % 220);
  }
  return image;
}

}  // namespace

SimulatedColour default_window_colour(std::uint32_t id) {
  // Luma falls in 60 to 209 and both chroma values in 90 to 169; id 1 gives {97, 143, 161}.
  return {static_cast<std::uint8_t>(60 + (id * 37) % 150), static_cast<std::uint8_t>(90 + (id * 53) % 80),
          static_cast<std::uint8_t>(90 + (id * 71) % 80)};
}

ScreenContentError simulated_declined() {
  return {kScreenUserDeclined, "The user declined TCCs for application, window, display capture"};
}

SimulatedCameraSession::SimulatedCameraSession(CameraDevice device, SimulatedCameraBehaviour behaviour,
                                               std::shared_ptr<TimeSource> time)
    : device_(std::move(device)), behaviour_(behaviour), time_(std::move(time)) {
  // Clock::none matches neither test, so clock_ stays null and clock() returns null.
  if (behaviour_.clock == SimulatedCameraBehaviour::Clock::offset)
    clock_ = std::make_shared<OffsetClock>(behaviour_.clockOffsetNs);
  if (behaviour_.clock == SimulatedCameraBehaviour::Clock::host) clock_ = std::make_shared<HostClockSource>();
}

SimulatedCameraSession::~SimulatedCameraSession() {
  if (timer_) timer_->cancel();
}

bool SimulatedCameraSession::addOutput(Output output) {
  std::lock_guard guard(lock_);
  // A session takes a single output for its whole life, as nothing clears hasOutput_. The queue is
  // required because startRunning schedules on it.
  if (behaviour_.refusesOutput || hasOutput_ || !output.queue) return false;
  output_ = std::move(output);
  hasOutput_ = true;
  return true;
}

std::optional<std::string> SimulatedCameraSession::lockFormat(int formatIndex, std::optional<MediaTime> frameDuration) {
  if (behaviour_.lockError) return behaviour_.lockError;
  std::lock_guard guard(lock_);
  // An index outside the format list is ignored and the call still reports success. tick can
  // therefore index device_.formats without checking the range again.
  if (formatIndex >= 0 && static_cast<std::size_t>(formatIndex) < device_.formats.size()) formatIndex_ = formatIndex;
  // The timer takes its period from frameNs_ in startRunning, so the format is to be locked before
  // the start.
  if (frameDuration && duration_ns(*frameDuration) > 0) frameNs_ = duration_ns(*frameDuration);
  return std::nullopt;
}

std::shared_ptr<const IMediaClockSource> SimulatedCameraSession::clock() const { return clock_; }

void SimulatedCameraSession::observe(Notices notices) {
  std::lock_guard guard(lock_);
  notices_ = std::move(notices);
}

void SimulatedCameraSession::removeNotices() {
  std::lock_guard guard(lock_);
  notices_ = {};
}

ICameraSession::Notices SimulatedCameraSession::notices() const {
  std::lock_guard guard(lock_);
  return notices_;
}

bool SimulatedCameraSession::startRunning() {
  std::lock_guard guard(lock_);
  if (behaviour_.failsToStart || !hasOutput_) return false;
  // A second start while running succeeds without adding another timer, which would double the
  // frame rate.
  if (timer_) return true;
  // The session owns the timer, so a strong pointer here could form a cycle and keep the
  // destructor from running.
  std::weak_ptr<SimulatedCameraSession> weak = weak_from_this();
  timer_ = time_->every(*output_.queue, std::chrono::nanoseconds(frameNs_), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  return true;
}

void SimulatedCameraSession::stopRunning() {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard guard(lock_);
    if (timer_) timer_->cancel();
    timer_ = nullptr;
    // The queue is copied so that the wait below runs with lock_ released: tick takes lock_, and
    // waiting for it with the lock held would deadlock. On the queue itself there is no wait, as
    // sync would then wait for its own caller.
    queue = output_.queue;
  }
  // A frame already under way finishes before this returns.
  if (queue && !queue->is_current()) queue->sync([] {});
}

void SimulatedCameraSession::tick() {
  std::function<void(const CameraSample&)> deliver;
  CameraSample sample;
  {
    std::lock_guard guard(lock_);
    // A tick queued before stopRunning finds timer_ null and ends here. While delivery is off the
    // timer goes on, but index_ stands still.
    if (!timer_ || !delivering_) return;
    deliver = output_.frame;
    const CameraFormatDescription* format =
        device_.formats.empty() ? nullptr : &device_.formats[static_cast<std::size_t>(formatIndex_)];
    sample.image = moving_picture(format ? format->width : 640, format ? format->height : 480, index_++);
    const std::int64_t offset = behaviour_.clock == SimulatedCameraBehaviour::Clock::offset ? behaviour_.clockOffsetNs : 0;
    if (timed_) sample.presentationTime = MediaTime::make(static_cast<std::int64_t>(time_->now_ns()) + offset, kNsTimescale);
    sample.duration = MediaTime::make(static_cast<std::int64_t>(frameNs_), kNsTimescale);
  }
  // Called with lock_ free, so the handler may call back into the session, for instance to stop
  // it.
  if (deliver) deliver(sample);
}

void SimulatedCameraSession::disconnect() {
  // Frames stop before the notice is sent. setDelivering and notices each take lock_, so this
  // method must not hold it.
  setDelivering(false);
  if (auto handler = notices().disconnected) global_queue().async(std::move(handler));
}

void SimulatedCameraSession::runtimeError(std::int64_t code) {
  if (auto handler = notices().runtimeError) global_queue().async([handler, code] { handler(code); });
}

void SimulatedCameraSession::setDelivering(bool delivering) {
  std::lock_guard guard(lock_);
  delivering_ = delivering;
}

void SimulatedCameraSession::setTimed(bool timed) {
  std::lock_guard guard(lock_);
  timed_ = timed;
}

void SimulatedCameraSession::dropFrame() {
  std::lock_guard guard(lock_);
  if (hasOutput_ && output_.dropped) output_.queue->async(output_.dropped);
}

SimulatedScreenStream::SimulatedScreenStream(ScreenFilter filter, ScreenStreamConfiguration configuration,
                                             std::function<void(const ScreenContentError&)> stoppedWithError,
                                             StateReader state, std::shared_ptr<TimeSource> time)
    : filter_(std::move(filter)),
      configuration_(configuration),
      stoppedWithError_(std::move(stoppedWithError)),
      state_(std::move(state)),
      time_(std::move(time)) {}

SimulatedScreenStream::~SimulatedScreenStream() {
  if (timer_) timer_->cancel();
}

std::optional<ScreenContentError> SimulatedScreenStream::addOutput(ScreenOutputType type,
                                                                   std::shared_ptr<DispatchQueue> queue,
                                                                   std::function<void(const ScreenSample&)> handler) {
  std::lock_guard guard(lock_);
  if (type != ScreenOutputType::screen || !queue || queue_)
    return ScreenContentError{-3802, "the stream cannot add this output"};
  queue_ = std::move(queue);
  handler_ = std::move(handler);
  return std::nullopt;
}

void SimulatedScreenStream::startCapture(std::function<void(std::optional<ScreenContentError>)> completion) {
  std::optional<ScreenContentError> error;
  // The reader goes into the system, which takes a lock of its own, so it is called before lock_
  // is taken, here and in tick. A refusal is tested first and wins over a missing output; a stream
  // that is already running reports success.
  const bool access = state_().access;
  {
    std::lock_guard guard(lock_);
    if (!access) {
      error = simulated_declined();
    } else if (!queue_) {
      error = ScreenContentError{-3802, "the stream has no output"};
    } else if (!timer_) {
      // An interval of 1/60 s gives 16,666,666 ns; an invalid, zero or negative one falls back to
      // 33,333,333 ns.
      const MediaTime interval = configuration_.minimumFrameInterval;
      const auto period = interval.isNumeric() && interval.value > 0
                              ? static_cast<std::int64_t>(static_cast<__int128>(interval.value) * kNsTimescale /
                                                          interval.timescale)
                              : std::int64_t{kNsTimescale / 30};
      std::weak_ptr<SimulatedScreenStream> weak = weak_from_this();
      timer_ = time_->every(*queue_, std::chrono::nanoseconds(period), [weak] {
        if (auto self = weak.lock()) self->tick();
      });
    }
  }
  global_queue().async([completion = std::move(completion), error] { completion(error); });
}

void SimulatedScreenStream::halt() {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard guard(lock_);
    if (timer_) timer_->cancel();
    timer_ = nullptr;
    queue = queue_;
  }
  if (queue && !queue->is_current()) queue->sync([] {});
}

void SimulatedScreenStream::stopCapture(std::function<void()> completion) {
  halt();
  global_queue().async(std::move(completion));
}

void SimulatedScreenStream::stopWithError(const ScreenContentError& error) {
  {
    std::lock_guard guard(lock_);
    // A stream that is not capturing reports no error. The lock ends with this block because halt
    // takes it again.
    if (!timer_) return;
  }
  halt();
  global_queue().async([report = stoppedWithError_, error] { report(error); });
}

void SimulatedScreenStream::sendIncomplete(int count) {
  std::lock_guard guard(lock_);
  incomplete_ += count;
}

void SimulatedScreenStream::tick() {
  const SimulatedScreenState state = state_();
  std::function<void(const ScreenSample&)> deliver;
  ScreenSample sample;
  {
    std::lock_guard guard(lock_);
    if (!timer_) return;
    deliver = handler_;
    sample.presentationTime = MediaTime::make(static_cast<std::int64_t>(time_->now_ns()), kNsTimescale);
    const auto* display = std::get_if<ScreenFilter::Display>(&filter_.content);
    const bool animated = display && state.animated.count(display->id) && state.animated.at(display->id);
    // An incomplete frame leaves paintedVersion_ alone, so a change that arrives meanwhile is
    // still painted by a later tick.
    if (incomplete_ > 0) {
      --incomplete_;  // no status attached
    } else if (!animated && paintedVersion_ == state.version) {
      // paintedVersion_ starts empty and equals no version, so a stream cannot go idle before its
      // first painted frame.
      sample.status = 1;
    } else {
      sample.status = 0;
      sample.image = paint(filter_, state, configuration_.width, configuration_.height, index_);
      paintedVersion_ = state.version;
    }
    ++index_;
  }
  if (deliver) deliver(sample);
}

std::shared_ptr<NV12Image> SimulatedScreenStream::paint(const ScreenFilter& filter, const SimulatedScreenState& state,
                                                        int width, int height, std::int64_t frameIndex) {
  auto image = NV12Image::allocate(width, height);
  const auto colour_of = [&state](std::uint32_t id) {
    auto it = state.colours.find(id);
    return it == state.colours.end() ? default_window_colour(id) : it->second;
  };
  // A window fills the whole image whatever its size or place on the screen.
  if (const auto* window = std::get_if<ScreenFilter::Window>(&filter.content)) {
    fill(*image, 0, 0, width, height, colour_of(window->id));
    return image;
  }
  const auto& display = std::get<ScreenFilter::Display>(filter.content);
  fill(*image, 0, 0, width, height, kDesktopColour);
  // Points to pixels: a filter 1440 points wide painted 2880 wide gives sx = 2.
  const double sx = filter.width > 0 ? width / filter.width : 1;
  const double sy = filter.height > 0 ? height / filter.height : 1;
  // Front-most windows come first in the content, so they are painted last.
  for (auto it = state.content.windows.rbegin(); it != state.content.windows.rend(); ++it) {
    const ScreenWindow& window = *it;
    if (std::find(display.excludedWindows.begin(), display.excludedWindows.end(), window.id) !=
        display.excludedWindows.end())
      continue;
    // Both edges are rounded, not the origin and the size, so windows that touch in points also
    // touch in pixels. With sx = 2, x = 100.25 and a width of 50 cover 201 up to 301.
    fill(*image, static_cast<int>(std::lround(window.x * sx)), static_cast<int>(std::lround(window.y * sy)),
         static_cast<int>(std::lround((window.x + window.width) * sx)),
         static_cast<int>(std::lround((window.y + window.height) * sy)), colour_of(window.id));
  }
  auto animated = state.animated.find(display.id);
  if (animated != state.animated.end() && animated->second) {
    // A bright bar sweeping across the bottom sixteenth, one step per frame.
    const int bar = std::max(2, width / 32);
    // At width 1920 the bar is 60 wide and x runs from 0 to 1860, wrapping after 32 frames. The
    // max avoids a modulo by zero at width 0. Below a height of 16 the strip is empty and no bar
    // is drawn.
    const int x = static_cast<int>((frameIndex * bar) % std::max(width, 1));
    fill(*image, x, height - height / 16, x + bar, height, {235, 128, 128});
  }
  return image;
}

}  // namespace qmaudio::platform
