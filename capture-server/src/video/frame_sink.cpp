#include "capture-server/src/video/frame_sink.h"

#include <algorithm>

#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/os/standard_streams.h"

namespace qmaudio {

FrameSink::FrameSink(std::shared_ptr<SourceStats> stats, std::shared_ptr<SourceMonitor> monitor, bool keepsLastFrame,
                     std::string label)
    : stats(std::move(stats)), monitor(std::move(monitor)), keepsLastFrame(keepsLastFrame), label(std::move(label)) {
  held_.reserve(kMaxHeld);
}

void FrameSink::diagnose(const std::string& text) const { write_standard_error("[audio] " + label + text + "\n"); }

void FrameSink::countWriterDropped(std::int64_t n) {
  if (n == 0) return;
  std::lock_guard guard(stats->lock);
  stats->writerDropped += n;
}

VideoFrameRef FrameSink::restamped(const VideoFrameRef& buffer, std::uint64_t hostNs) {
  if (!buffer || !buffer->image) return nullptr;
  return std::make_shared<const VideoFrame>(VideoFrame{buffer->image, hostNs, buffer->durationNs});
}

void FrameSink::take(const VideoFrameRef& buffer, std::uint64_t ptsNs) {
  if (closed_ || !buffer) return;
  const std::uint64_t arrivalNs = host_time_ns();
  monitor->delivered(ptsNs);
  if (buffer->image && monitor->frame) monitor->frame->offer(*buffer->image, ptsNs);
  if (writerFailed_) return;
  if (!gate_.admits(ptsNs)) {
    if (keepsLastFrame && !writer_) last_ = buffer;
    return;
  }
  if (writer_) {
    append(buffer, ptsNs, arrivalNs, *writer_);
  } else if (held_.size() >= kMaxHeld) {
    countWriterDropped(1);
  } else {
    held_.push_back({buffer, ptsNs, arrivalNs});
  }
}

void FrameSink::append(const VideoFrameRef& buffer, std::uint64_t ptsNs, std::optional<std::uint64_t> arrivalNs,
                       MovieWriter& writer) {
  switch (writer.append(buffer)) {
    case MovieWriter::Append::appended: {
      {
        std::lock_guard guard(stats->lock);
        if (!stats->firstSampleNs) {
          stats->firstSampleNs = ptsNs;
          if (stats->state == "opening" || stats->state == "monitoring") stats->state = "recording";
        }
        if (!stats->firstArrivalLatencyNs && arrivalNs) {
          stats->firstArrivalLatencyNs = static_cast<std::int64_t>(*arrivalNs - ptsNs);
        }
        stats->lastSampleNs = std::max(stats->lastSampleNs.value_or(0), ptsNs);
        stats->framesWritten += 1;
      }
      if (keepsLastFrame && arrivalNs) recent_ = buffer;
      return;
    }
    case MovieWriter::Append::dropped:
      countWriterDropped(1);
      return;
    case MovieWriter::Append::aborted:
      writerFailed_ = true;
      diagnose(": writer failed: " + writer.errorDescription().value_or("unknown"));
      stats->fail(MovieWriter::kWriterFailed);
      return;
  }
}

void FrameSink::arm(std::uint64_t t0Ns) {
  if (closed_ || gate_.t0Ns) {
    diagnose(closed_ ? ": armed after close" : ": armed twice");
    return;
  }
  gate_.t0Ns = t0Ns;
}

void FrameSink::install(std::shared_ptr<MovieWriter> writer) {
  if (closed_ || !gate_.t0Ns || writer_ || writerFailed_) {
    const char* why = closed_ ? "after close" : !gate_.t0Ns ? "before arming" : "twice";
    diagnose(std::string(": a writer was offered ") + why);
    return;
  }
  if (!writer) {
    writerFailed_ = true;
    letGoOfHeld();
    last_ = nullptr;
    return;
  }
  writer_ = std::move(writer);
  const std::uint64_t t0Ns = *gate_.t0Ns;
  if (last_ && (held_.empty() || t0Ns < held_.front().ptsNs)) {
    if (auto first = restamped(last_, t0Ns)) {
      append(first, t0Ns, std::nullopt, *writer_);
      if (keepsLastFrame) recent_ = first;
    } else {
      diagnose(": could not stamp the last frame at t0");
    }
  }
  last_ = nullptr;
  std::vector<Held> held;
  held.swap(held_);
  held_.reserve(kMaxHeld);
  for (const Held& frame : held) {
    if (writerFailed_) {
      countWriterDropped(1);
    } else {
      append(frame.buffer, frame.ptsNs, frame.arrivalNs, *writer_);
    }
  }
}

void FrameSink::letGoOfHeld() {
  countWriterDropped(static_cast<std::int64_t>(held_.size()));
  held_.clear();
}

std::shared_ptr<MovieWriter> FrameSink::disarm() {
  if (closed_) return nullptr;
  auto writer = std::move(writer_);
  writer_ = nullptr;
  writerFailed_ = false;
  gate_.t0Ns.reset();
  letGoOfHeld();
  if (keepsLastFrame && recent_) last_ = recent_;
  recent_ = nullptr;
  return writer;
}

std::shared_ptr<MovieWriter> FrameSink::close() {
  closed_ = true;
  last_ = nullptr;
  recent_ = nullptr;
  letGoOfHeld();
  return writer_;
}

}  // namespace qmaudio
