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

// At a cut: a segment without samples is marked, any other failure fails the source; a
// complete file moves `endNs` up to `endedNs` when given.
void cutFinished(SourceStats& stats, const std::optional<std::string>& result, std::optional<std::uint64_t> endedNs);
// At a cut without a writer: an armed segment that never got one wrote nothing.
void cutWithoutWriter(SourceStats& stats, bool armed);
// At the stop every failure, a segment without samples included, fails the source.
void stopFinished(SourceStats& stats, const std::optional<std::string>& result, std::optional<std::uint64_t> endedNs);
// The end of the stop: "stopped" unless failed.
void stopped(SourceStats& stats);

// The file `next` names: a bare file name lies in the directory of `current`.
std::string nextPath(const std::string& current, const std::string& next);

}  // namespace qmaudio::MovieSegment
