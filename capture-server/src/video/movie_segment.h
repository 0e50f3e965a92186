#pragma once
// The segment bookkeeping the camera and screen recorders share: creating a segment's
// movie writer, and recording in the source's statistics how a segment's file ended at a
// cut or at the stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture-server/src/os/movie_files.h"
#include "capture-server/src/video/movie_writer.h"
#include "capture-server/src/video/source_stats.h"

namespace qmaudio::MovieSegment {

// The segment's writer, or nothing after writing "[audio] <label>: <error>" and failing
// the source with "exists" or "writer_failed".
std::shared_ptr<MovieWriter> open(IMovieFiles& files, const std::string& path, int width, int height, int fps,
                                  SourceStats& stats, const std::string& label);

// At a cut: finishes the segment's writer, if any, to end at `endAtNs` within `timeout`
// seconds. A segment without samples is marked, not failed; any other failure fails the
// source; a complete file moves `endNs` up to `endedNs` when given. An armed segment that
// never got a writer wrote nothing.
void cut(SourceStats& stats, const std::shared_ptr<MovieWriter>& writer, bool armed,
         std::optional<std::uint64_t> endAtNs, std::optional<std::uint64_t> endedNs, double timeout);
// At the stop the same, except that every failure, a segment without samples included,
// fails the source, and an armed segment without a writer fails it with
// "stopped_before_start"; then the source is "stopped" unless failed.
void stop(SourceStats& stats, const std::shared_ptr<MovieWriter>& writer, bool armed,
          std::optional<std::uint64_t> endAtNs, std::optional<std::uint64_t> endedNs, double timeout);

// The file `next` names: a bare file name lies in the directory of `current`.
std::string nextPath(const std::string& current, const std::string& next);

}  // namespace qmaudio::MovieSegment
