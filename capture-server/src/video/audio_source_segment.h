#pragma once
// The segment bookkeeping the microphone and system-sound recorders share: how a segment's
// file ended at a cut or at the stop, and how channel and pid lists print.

#include <cstdint>
#include <string>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/video/source_stats.h"

namespace qmaudio::AudioSourceSegment {

// At a cut: a file without samples (none ever written, or `emptyFile`), or an armed
// segment that never got a file (`armedWithoutFile`, unless the source failed), is marked
// "no_samples"; the source does not fail.
void cut(SourceStats& stats, bool hadFile, bool emptyFile, bool armedWithoutFile);
// At the stop the same cases fail the source ("no_samples", "stopped_before_start"); then
// the source is "stopped" unless failed.
void stop(SourceStats& stats, bool hadFile, bool emptyFile, bool armedWithoutFile);

// [0, 1]
std::string listText(const std::vector<int>& values);
JsonArray json(const std::vector<int>& values);

}  // namespace qmaudio::AudioSourceSegment
