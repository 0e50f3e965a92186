#pragma once
// What happened to one source of a video monitor in the current segment, shared by the
// source's recorder (which records into it) and the monitor (which reads it and rolls it
// over at every cut); and the gate with which the sinks hold samples back until the
// recording starts.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "capture-server/src/json/json_value.h"

namespace qmaudio {

class SourceStats {
 public:
  SourceStats(std::string name, std::string kind, std::string file)
      : name(std::move(name)), kind(std::move(kind)), fileName(std::move(file)) {}

  const std::string name;
  const std::string kind;  // "camera", "screen", "window", "microphone" or "system"
  std::string fileName;    // the current segment's file; changed only by rollSegment

  // Guards every field below, and fileName once the recorder runs.
  std::mutex lock;
  std::string state = "opening";
  std::optional<std::string> reason;
  std::optional<std::uint64_t> firstSampleNs;
  std::optional<std::uint64_t> lastSampleNs;  // kept as a maximum
  std::optional<std::uint64_t> endNs;         // kept as a maximum
  std::optional<std::int64_t> firstArrivalLatencyNs;
  std::int64_t framesWritten = 0;
  std::int64_t framesDropped = 0;
  std::int64_t writerDropped = 0;
  std::int64_t framesIdle = 0;
  std::int64_t framesIncomplete = 0;
  std::int64_t gapFrames = 0;
  std::int64_t silenceFrames = 0;
  std::int64_t framesLost = 0;
  bool paddingFailed = false;
  bool rolledFailed = false;
  bool writes = true;
  std::optional<std::string> segmentReason;  // the first reason stays
  JsonObject info;

  // Take the lock themselves.
  void monitoring();
  void fail(const std::string& why);  // the first failure's reason stays
  JsonObject json();

  // Callers hold the lock.
  JsonObject unlockedJson() const;
  // Closes the current segment and starts the next one writing `nextFile`; the answer is
  // the closed segment's statistics.
  JsonObject rollSegment(const std::string& nextFile);
};

// Empty until recording starts; while armed, samples before t0Ns are not written.
struct WriteGate {
  std::optional<std::uint64_t> t0Ns;

  // Whether a sample at host time `ns` may be written.
  bool admits(std::uint64_t ns) const { return t0Ns && ns >= *t0Ns; }
};

}  // namespace qmaudio
