/*
 * Turns a source's counters and state into JSON and rolls them over from one segment to the next.
 * A failure of the source itself is final here: neither monitoring nor a roll undoes it, whereas a
 * problem of a single segment sits in segmentReason and is cleared by the roll. The mutex is not
 * recursive, so code that already holds it must call unlockedJson, not json.
 */
#include "capture-server/src/video/source_stats.h"

#include "capture-server/src/video/hundredths.h"

namespace qmaudio {

namespace {

bool isAudio(const std::string& kind) { return kind == "microphone" || kind == "system"; }

JsonValue optionalTime(const std::optional<std::uint64_t>& ns) {
  return ns ? JsonValue(static_cast<unsigned long long>(*ns)) : JsonValue(nullptr);
}

}  // namespace

void SourceStats::monitoring() {
  std::lock_guard guard(lock);
  // Leaves every other state alone, so a failure reported before this call is not hidden.
  if (state == "opening") state = "monitoring";
}

void SourceStats::fail(const std::string& why) {
  std::lock_guard guard(lock);
  if (state == "failed") return;
  state = "failed";
  reason = why;
}

JsonObject SourceStats::json() {
  std::lock_guard guard(lock);
  return unlockedJson();
}

JsonObject SourceStats::unlockedJson() const {
  // The recorder's own entries come first, so a fixed key always wins over one of them.
  JsonObject object = info;
  object["name"] = name;
  object["kind"] = kind;
  object["file"] = writes ? JsonValue(fileName) : JsonValue(nullptr);
  if (!writes) object["written"] = false;
  object["state"] = state;
  if (reason) object["reason"] = *reason;
  object["firstSampleNs"] = optionalTime(firstSampleNs);
  object["lastSampleNs"] = optionalTime(lastSampleNs);
  if (endNs) object["endNs"] = optionalTime(endNs);
  if (firstArrivalLatencyNs) object["firstArrivalLatencyNs"] = static_cast<long long>(*firstArrivalLatencyNs);
  object["framesWritten"] = static_cast<long long>(framesWritten);
  object["framesDropped"] = static_cast<long long>(framesDropped);
  const bool audio = isAudio(kind);
  if (!audio) object["writerDropped"] = static_cast<long long>(writerDropped);
  if (kind == "screen" || kind == "window") {
    object["framesIdle"] = static_cast<long long>(framesIdle);
    object["framesIncomplete"] = static_cast<long long>(framesIncomplete);
  }
  if (audio) object["gapFrames"] = static_cast<long long>(gapFrames);
  if (kind == "system") object["silenceFrames"] = static_cast<long long>(silenceFrames);
  if (framesLost > 0) object["framesLost"] = static_cast<long long>(framesLost);
  if (paddingFailed) object["paddingFailed"] = true;
  // 31 frames with one second from first to last have 30 intervals between them, which gives 30
  // frames per second. The conditions keep the span above zero and the unsigned subtraction from
  // wrapping.
  if (!audio && framesWritten >= 2 && firstSampleNs && lastSampleNs && *lastSampleNs > *firstSampleNs) {
    const double seconds = static_cast<double>(*lastSampleNs - *firstSampleNs) / 1e9;
    object["measuredFps"] = round_to_hundredths(static_cast<double>(framesWritten - 1) / seconds);
  }
  return object;
}

JsonObject SourceStats::rollSegment(const std::string& nextFile) {
  // Taken before the resets below, which would otherwise wipe the closed segment's numbers.
  JsonObject closed = unlockedJson();
  closed["written"] = writes && firstSampleNs.has_value() && segmentReason != std::optional<std::string>("no_samples");
  // A failed source keeps its own state and reason in the answer, even when the segment has a
  // reason too.
  if (state != "failed") {
    if (segmentReason) {
      closed["state"] = "failed";
      closed["reason"] = *segmentReason;
    } else {
      closed["state"] = "stopped";
    }
  }

  // info and reason are not reset, so a failed source reports its failure again in each later
  // segment.
  firstSampleNs.reset();
  lastSampleNs.reset();
  endNs.reset();
  firstArrivalLatencyNs.reset();
  framesWritten = framesDropped = writerDropped = framesIdle = framesIncomplete = 0;
  gapFrames = silenceFrames = framesLost = 0;
  paddingFailed = false;
  if (state == "failed") rolledFailed = true;
  segmentReason.reset();
  // The source records again once the new segment's first sample is written.
  if (state == "recording") state = "monitoring";
  fileName = nextFile;
  return closed;
}

}  // namespace qmaudio
