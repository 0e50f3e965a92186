/*
 * Turns captured NV12 frames into an H.264 MPEG-4 movie on a descriptor the engine owns and
 * closes. The caller's side only checks, timestamps and queues frames under a lock; a detached
 * worker takes them off the queue, encodes them, and writes each packet one step late so that its
 * duration is known. The expected order is addVideoInput, startWriting, startSession, the frames,
 * endSession, then finishWriting or cancelWriting. The writer is a thin handle: the worker holds
 * its own reference to the engine, so a movie that is finishing still completes after the writer
 * is gone.
 */
#include "capture-server/platform/ffmpeg/ffmpeg_movie_files.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace qmaudio::platform {

namespace {

// The movie's clock: microseconds, so that even an hour without a new frame (an idle
// screen) fits the container's 32-bit sample durations.
constexpr AVRational kTimeBase{1, 1'000'000};
constexpr int kIOBufferSize = 1 << 16;

// Stands in for the av_err2str macro, which depends on a C compound literal; the text is built in
// a local buffer, so any thread may call it.
std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Everything one movie owns, shared by the writer and its worker thread; whichever lets
// go last frees it.
class MovieEngine {
 public:
  using Status = IMovieFileWriter::Status;

  MovieEngine(int fd, int threads) : fd_(fd), threads_(threads) {}
  // Runs once neither the writer nor the worker holds the engine, so nothing here needs the lock.
  // AVFMT_FLAG_CUSTOM_IO leaves the I/O context to its creator: its buffer is freed first, through
  // pb because FFmpeg may have replaced the one allocated in prepare, then the context itself.
  ~MovieEngine() {
    av_packet_free(&held_);
    av_packet_free(&packet_);
    avcodec_free_context(&encoder_);
    if (format_) {
      if (format_->pb) {
        av_freep(&format_->pb->buffer);
        avio_context_free(&format_->pb);
      }
      avformat_free_context(format_);
    }
    // Still open only if no worker ran; run closes the descriptor and sets it to -1.
    if (fd_ >= 0) ::close(fd_);
  }

  // Sets up the muxer and starts the worker, but writes nothing yet: the header needs the
  // encoder's parameters, which exist only after the first frame. On failure no worker is started
  // and the destructor releases whatever was allocated.
  bool prepare(const MovieVideoSettings& settings) {
    settings_ = settings;
    if (avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr) < 0 || !format_) {
      return fail("the MPEG-4 muxer is not available");
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (!buffer) return fail("out of memory");
    format_->pb = avio_alloc_context(buffer, kIOBufferSize, 1, this, nullptr, &MovieEngine::write_bytes,
                                     &MovieEngine::seek_bytes);
    if (!format_->pb) {
      // Until the I/O context exists nothing else owns the buffer; afterwards the destructor frees
      // it through the context.
      av_free(buffer);
      return fail("out of memory");
    }
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    stream_ = avformat_new_stream(format_, nullptr);
    packet_ = av_packet_alloc();
    held_ = av_packet_alloc();
    if (!stream_ || !packet_ || !held_) return fail("out of memory");
    stream_->time_base = kTimeBase;
    // Half a second behind real time, the encoder drops frames rather than hold more pictures.
    maxPending_ = std::max(4, settings.expectedFrameRate / 2);
    // Must come before the thread starts, since run leaves its loop as soon as the status is
    // anything but writing.
    status_ = Status::writing;
    // Locking the weak pointer gives the thread a strong reference of its own, which is what makes
    // detaching it possible. setSelf must therefore have been called before.
    worker_ = std::thread([self = self_.lock()] { self->run(); });
    worker_.detach();
    return true;
  }

  void setSelf(const std::shared_ptr<MovieEngine>& self) { self_ = self; }

  Status status() const { return status_.load(); }
  std::optional<std::string> errorDescription() const {
    std::lock_guard guard(lock_);
    return error_;
  }

  // Call it before the first append: append's checks and the timestamps computed in run both
  // subtract this value.
  void startSession(std::uint64_t atNs) {
    std::lock_guard guard(lock_);
    sessionStartNs_ = atNs;
  }

  // The queue limit is applied here and not in append, so a caller that wants frames dropped under
  // load has to ask first.
  bool ready() const {
    std::lock_guard guard(lock_);
    return status_ == Status::writing && !finishing_ && std::ssize(queue_) < maxPending_;
  }

  // Returns false, leaving the movie as it was, for a frame that has no image, differs in size
  // from the settings, predates the session or does not advance the clock. True means queued, not
  // encoded; a later encoding error shows up in the status.
  bool append(VideoFrameRef frame) {
    std::lock_guard guard(lock_);
    if (status_ != Status::writing || finishing_ || !frame || !frame->image) return false;
    const auto& image = *frame->image;
    if (image.width() != settings_.width || image.height() != settings_.height) return false;
    if (frame->ptsNs < sessionStartNs_) return false;
    // Two frames within one tick of the movie's clock cannot both be shown.
    const std::int64_t pts = static_cast<std::int64_t>((frame->ptsNs - sessionStartNs_) / 1000);
    if (lastQueuedPts_ && pts <= *lastQueuedPts_) return false;
    lastQueuedPts_ = pts;
    // A frame without a duration is taken to last one nominal interval, 33,333,333 ns at 30 frames
    // a second. The result ends the movie if endSession is never called.
    lastFrameEndNs_ = frame->ptsNs + (frame->durationNs > 0 ? frame->durationNs : defaultDurationNs());
    queue_.push_back(std::move(frame));
    wake_.notify_one();
    return true;
  }

  void endSession(std::uint64_t atNs) {
    std::lock_guard guard(lock_);
    sessionEndNs_ = atNs;
  }

  // Only marks the end; the worker first encodes what is still queued. If the movie is not being
  // written or is already finishing, the completion runs at once on a thread of its own, so it is
  // never called from inside this function.
  void finish(std::function<void()> completion) {
    std::lock_guard guard(lock_);
    if (status_ != Status::writing || finishing_) {
      if (completion) std::thread(std::move(completion)).detach();
      return;
    }
    finishing_ = true;
    completion_ = std::move(completion);
    wake_.notify_one();
  }

  // A movie already finishing completes on its own.
  void cancel() {
    std::lock_guard guard(lock_);
    if (finishing_) return;
    // The worker notices the new status at its next wait, after any frame it is already encoding.
    // A failed or completed status is kept.
    if (status_ == Status::writing || status_ == Status::unknown) status_ = Status::cancelled;
    queue_.clear();
    wake_.notify_one();
  }

 private:
  std::uint64_t defaultDurationNs() const {
    return 1'000'000'000ull / static_cast<std::uint64_t>(std::max(settings_.expectedFrameRate, 1));
  }

  // Keeps the first error, as later ones tend to follow from it. It takes the lock, which is not
  // recursive, so no caller may hold it. Returning false lets callers report and leave in one
  // statement.
  bool fail(std::string why) {
    std::lock_guard guard(lock_);
    if (!error_) error_ = std::move(why);
    status_ = Status::failed;
    queue_.clear();
    return false;
  }

  // FFmpeg 5 declares the bytes to write as writable.
  static int write_bytes(void* opaque, std::uint8_t* bytes, int size) {
    auto* self = static_cast<MovieEngine*>(opaque);
    int done = 0;
    // A write may accept only part of the buffer, so the loop goes on from where it stopped. A
    // signal is retried, and a write of zero bytes counts as an I/O error rather than looping
    // forever.
    while (done < size) {
      const ssize_t n = ::write(self->fd_, bytes + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
      done += static_cast<int>(n);
    }
    return size;
  }

  // The muxer goes back to fill in sizes it did not know when it wrote them, so the descriptor has
  // to be seekable.
  static std::int64_t seek_bytes(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<MovieEngine*>(opaque);
    // A query for the file's size, not a move: the position is saved and restored around the jump
    // to the end.
    if (whence & AVSEEK_SIZE) {
      const off_t here = ::lseek(self->fd_, 0, SEEK_CUR);
      const off_t end = ::lseek(self->fd_, 0, SEEK_END);
      ::lseek(self->fd_, here, SEEK_SET);
      return end;
    }
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out.
    const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  // The encoder is opened with the first frame, whose range it then signals.
  bool open(const NV12Image& first) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail("no H.264 encoder");
    encoder_ = avcodec_alloc_context3(codec);
    if (!encoder_) return fail("out of memory");
    const int fps = std::max(settings_.expectedFrameRate, 1);
    encoder_->width = settings_.width;
    encoder_->height = settings_.height;
    encoder_->pix_fmt = AV_PIX_FMT_NV12;
    encoder_->time_base = kTimeBase;
    encoder_->framerate = AVRational{fps, 1};
    encoder_->bit_rate = settings_.averageBitRate;
    encoder_->gop_size = std::max(settings_.maxKeyFrameInterval, 1);
    encoder_->max_b_frames = settings_.allowFrameReordering ? 3 : 0;
    encoder_->color_range = first.fullRange() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    encoder_->colorspace = AVCOL_SPC_BT709;
    encoder_->color_primaries = AVCOL_PRI_BT709;
    encoder_->color_trc = AVCOL_TRC_BT709;
    // MPEG-4 keeps the parameter sets in the file's header instead of the stream. The flag has to
    // be set before the encoder opens, so that they are in its extradata when the parameters are
    // copied to the stream below.
    encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    encoder_->thread_count = threads_;
    // Real time: no look-ahead, so each frame leaves the encoder as it enters, and a preset
    // that keeps 1080p at 30 fps within one core with room to spare (about 50 fps; the next
    // slower one manages about 34).
    av_opt_set(encoder_->priv_data, "preset", "superfast", 0);
    av_opt_set(encoder_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(encoder_->priv_data, "profile", "high", 0);
    if (const int code = avcodec_open2(encoder_, codec, nullptr); code < 0) {
      return fail("cannot open the H.264 encoder: " + error_text(code));
    }
    if (const int code = avcodec_parameters_from_context(stream_->codecpar, encoder_); code < 0) {
      return fail(error_text(code));
    }
    stream_->time_base = kTimeBase;
    // The muxer may replace the stream's time base here, which is why writeHeld rescales each
    // packet.
    if (const int code = avformat_write_header(format_, nullptr); code < 0) {
      return fail("cannot write the movie header: " + error_text(code));
    }
    return true;
  }

  bool encode(const VideoFrameRef& frame, std::int64_t pts) {
    const NV12Image& image = *frame->image;
    if (!encoder_ && !open(image)) return false;
    AVFrame* picture = av_frame_alloc();
    if (!picture) return fail("out of memory");
    picture->format = AV_PIX_FMT_NV12;
    picture->width = image.width();
    picture->height = image.height();
    picture->color_range = image.fullRange() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    picture->pts = pts;
    picture->data[0] = image.luma();
    picture->linesize[0] = static_cast<int>(image.lumaStride());
    picture->data[1] = image.chroma();
    picture->linesize[1] = static_cast<int>(image.chromaStride());
    // The encoder refers to the frame's own planes for as long as it needs them.
    auto* keep = new VideoFrameRef(frame);
    picture->buf[0] = av_buffer_create(
        image.luma(), 1, [](void* opaque, std::uint8_t*) { delete static_cast<VideoFrameRef*>(opaque); }, keep, 0);
    if (!picture->buf[0]) {
      // The deleter was never registered, so the copy must be deleted by hand.
      delete keep;
      av_frame_free(&picture);
      return fail("out of memory");
    }
    const int code = avcodec_send_frame(encoder_, picture);
    // Drops only this function's hold on the picture; the encoder keeps its own reference if it
    // still needs the planes.
    av_frame_free(&picture);
    if (code < 0) return fail("encoding failed: " + error_text(code));
    return drain();
  }

  // Each packet is written once the next one is known, so the last one can be given the
  // session's end as its own.
  bool drain() {
    for (;;) {
      const int code = avcodec_receive_packet(encoder_, packet_);
      // Neither is an error: EAGAIN means the encoder wants another frame, EOF that it has been
      // emptied after complete's flush.
      if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return true;
      if (code < 0) return fail("encoding failed: " + error_text(code));
      // Data in held_ means a packet is waiting. Packets at 0 and 33,333 give the first a duration
      // of 33,333; the floor of 1 keeps a duration from being zero or negative.
      if (held_->data) {
        held_->duration = std::max<std::int64_t>(packet_->pts - held_->pts, 1);
        if (!writeHeld()) return false;
      }
      av_packet_move_ref(held_, packet_);
    }
  }

  bool writeHeld() {
    held_->stream_index = stream_->index;
    av_packet_rescale_ts(held_, kTimeBase, stream_->time_base);
    const int code = av_interleaved_write_frame(format_, held_);  // takes the packet's data
    av_packet_unref(held_);
    return code >= 0 || fail("cannot write the movie: " + error_text(code));
  }

  // Flushes the encoder, writes the last packet and the trailer, and returns true only when the
  // data has also been flushed to the descriptor.
  bool complete() {
    if (!encoder_) return fail("no frame was written");
    // A null frame switches the encoder to flushing, after which drain runs until EOF.
    if (const int code = avcodec_send_frame(encoder_, nullptr); code < 0) return fail(error_text(code));
    if (!drain()) return false;
    if (held_->data) {
      std::uint64_t endNs = 0;
      {
        // Held only for this read, because writeHeld may call fail, which takes the same lock.
        std::lock_guard guard(lock_);
        endNs = sessionEndNs_.value_or(lastFrameEndNs_);
      }
      const auto end = static_cast<std::int64_t>((endNs - sessionStartNs_) / 1000);
      // If the last frame is at 966,667 and the session ends at 1,000,000 microseconds, it is
      // shown for 33,333.
      held_->duration = std::max<std::int64_t>(end - held_->pts, 1);
      if (!writeHeld()) return false;
    }
    if (const int code = av_write_trailer(format_); code < 0)
      return fail("cannot complete the movie: " + error_text(code));
    avio_flush(format_->pb);
    // Writes are buffered, so an error in write_bytes may surface only in the context's error
    // field after the flush.
    if (format_->pb->error < 0) return fail("cannot write the movie: " + error_text(format_->pb->error));
    // EINVAL means the descriptor does not support syncing, which is not a failure of the movie.
    if (::fsync(fd_) != 0 && errno != EINVAL) return fail("cannot flush the movie: " + error_text(AVERROR(errno)));
    return true;
  }

  // The worker's whole life. Encoding happens outside the lock, so append and ready wait only for
  // short queue operations.
  void run() {
    for (;;) {
      VideoFrameRef frame;
      bool finishing = false;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return status_ != Status::writing || !queue_.empty() || finishing_; });
        if (status_ != Status::writing) break;
        // Frames go before the finishing flag, so everything queued before finish gets into the
        // movie.
        if (!queue_.empty()) {
          frame = std::move(queue_.front());
          queue_.pop_front();
        } else {
          finishing = true;
        }
      }
      if (frame) {
        const auto pts = static_cast<std::int64_t>((frame->ptsNs - sessionStartNs_) / 1000);
        if (!encode(frame, pts)) break;
        continue;
      }
      if (finishing) {
        if (complete()) status_ = Status::completed;
        break;
      }
    }
    ::close(fd_);
    fd_ = -1;
    std::function<void()> completion;
    {
      std::lock_guard guard(lock_);
      completion = std::move(completion_);
      queue_.clear();
    }
    // Called without the lock and after the descriptor is closed, so it may use the writer and the
    // finished file. It also runs after a failure; the status tells which it was.
    if (completion) completion();
  }

  int fd_;
  MovieVideoSettings settings_;
  int threads_;  // 0: as many as the encoder likes
  // Weak, because a strong reference to itself would keep the engine alive forever.
  std::weak_ptr<MovieEngine> self_;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  AVCodecContext* encoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVPacket* held_ = nullptr;
  std::thread worker_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::atomic<Status> status_{Status::unknown};
  std::optional<std::string> error_;
  std::deque<VideoFrameRef> queue_;
  std::ptrdiff_t maxPending_ = 4;
  bool finishing_ = false;
  std::function<void()> completion_;
  std::uint64_t sessionStartNs_ = 0;
  std::optional<std::uint64_t> sessionEndNs_;
  std::optional<std::int64_t> lastQueuedPts_;
  std::uint64_t lastFrameEndNs_ = 0;
};

class FfmpegMovieWriter final : public IMovieFileWriter {
 public:
  FfmpegMovieWriter(int fd, int threads) : engine_(std::make_shared<MovieEngine>(fd, threads)) {
    engine_->setSelf(engine_);
  }
  // Abandons a movie still being written; one already finishing is left to the worker.
  ~FfmpegMovieWriter() override { engine_->cancel(); }

  bool canAddVideoInput(const MovieVideoSettings& s) const override {
    // 4:2:0 needs even sizes; the encoder's own limits are far beyond any screen.
    return avcodec_find_encoder_by_name("libx264") != nullptr && s.width > 0 && s.height > 0 && s.width % 2 == 0 &&
           s.height % 2 == 0 && s.width <= 16384 && s.height <= 16384 && s.averageBitRate > 0;
  }
  // Only stored; startWriting passes the settings to the engine.
  void addVideoInput(const MovieVideoSettings& s) override { settings_ = s; }
  bool startWriting() override { return engine_->prepare(settings_); }
  Status status() const override { return engine_->status(); }
  std::optional<std::string> errorDescription() const override { return engine_->errorDescription(); }
  void startSession(std::uint64_t atNs) override { engine_->startSession(atNs); }
  bool readyForMoreMediaData() const override { return engine_->ready(); }
  bool append(VideoFrameRef frame) override { return engine_->append(std::move(frame)); }
  void markAsFinished() override {}
  void endSession(std::uint64_t atNs) override { engine_->endSession(atNs); }
  void finishWriting(std::function<void()> completion) override { engine_->finish(std::move(completion)); }
  void cancelWriting() override { engine_->cancel(); }

 private:
  std::shared_ptr<MovieEngine> engine_;
  MovieVideoSettings settings_;
};

class FfmpegMovieFiles final : public IMovieFiles {
 public:
  explicit FfmpegMovieFiles(int threads) : threads_(threads) {
    // The encoder's chatter would otherwise fill the server's standard error.
    static std::once_flag quiet;
    // The level is global to FFmpeg, so this silences its other users in the process too.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  }
  // The descriptor belongs to the writer from here on, which closes it even if writing never
  // starts.
  std::variant<std::shared_ptr<IMovieFileWriter>, std::string> makeWriter(int fd) override {
    return std::make_shared<FfmpegMovieWriter>(fd, threads_);
  }

 private:
  int threads_;
};

}  // namespace

std::shared_ptr<IMovieFiles> make_ffmpeg_movie_files(int encoderThreads) {
  return std::make_shared<FfmpegMovieFiles>(encoderThreads);
}

}  // namespace qmaudio::platform
