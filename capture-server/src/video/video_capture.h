#pragma once
// One video monitor: a session over a fixed set of source recorders. From creation it
// monitors (levels, newest frames); `start` records a numbered segment into every source's
// file, `cut` finishes it and pauses, a later `start` records the next one, and `stop` ends
// the session, freezing its final summary. The registry gives every call its host time.
//
// Lock order: the registry's lock, then `lock_`, then a source's statistics or monitor
// lock. `lock_` is never held while a recorder works.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/file_descriptor.h"
#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio {

class VideoCapture : public std::enable_shared_from_this<VideoCapture> {
 public:
  struct StartRefusal {
    enum class Case { notReady, alreadyStarted, closed };
    Case what = Case::closed;
    std::vector<std::string> names;  // the sources of `notReady`
    bool operator==(const StartRefusal&) const = default;
  };

  // Opens `dir` once (without following a link) so that summaries land in the directory
  // that was checked, whatever later happens to its path. Recorders are opened by the registry.
  VideoCapture(std::string id, std::string dir, std::vector<std::shared_ptr<VideoSourceRecorder>> recorders,
               std::uint64_t openedAtNs, std::optional<std::int64_t> maxSeconds);

  const std::string id;
  const std::string dir;
  const std::vector<std::shared_ptr<VideoSourceRecorder>> recorders;
  const std::uint64_t openedAtNs;
  const std::optional<std::int64_t> maxSeconds;

  // "monitoring", "recording", "paused", "stopping", "stopped" or "failed".
  std::string state();
  std::shared_ptr<VideoSourceRecorder> recorder(const std::string& name) const;

  // The new segment's number, or why recording cannot start.
  std::variant<int, StartRefusal> start(std::uint64_t nowNs);
  // The finished segment's summary; nothing when not recording, or during a cut or stop.
  std::optional<JsonObject> cut(std::uint64_t nowNs, double timeout);
  // The final summary; nothing when the monitor never started. `ended`, when given, is set to
  // whether this call ended the session (stops that meet wait for that one and share its
  // summary).
  std::optional<JsonObject> stop(const std::string& reason, double timeout, std::uint64_t nowNs,
                                 bool* ended = nullptr);
  // Nothing for an unknown source; otherwise whether the session ended with it.
  std::optional<bool> stopSource(const std::string& name, double timeout, std::uint64_t nowNs);
  // Stops every recorder still running, side by side, waiting at most timeout + 0.2 s.
  void stopRecorders(double timeout, std::optional<std::uint64_t> atNs);
  // Closes a monitor that never recorded. False when it has recorded (a start won the race),
  // in which case it must stay reachable to be stopped.
  bool closeUnstarted(double timeout);

  // The client's view at a host time; reading it keeps the monitor from being swept.
  JsonObject view(std::uint64_t nowNs);
  // The final summary once stopped, else the live record.
  JsonObject record();
  // Writes a summary into the directory; failures are silent.
  void writeJSON(const JsonObject& object, const std::string& name) const;

  // For the registry's timers, sweep and count, each read under the monitor's lock.
  int timerGeneration();
  // Total recorded time at a host time.
  std::uint64_t recordedNs(std::uint64_t nowNs);
  bool everStarted();
  // Started and not yet given its final summary.
  bool countsAsRecording();
  // Neither stopped with a summary nor closed.
  bool open();
  bool closed();
  std::optional<std::uint64_t> stoppedAtNs();
  std::uint64_t lastReadNs();
  // The recording limit: what is left of it before the current segment, whether a timer armed
  // at `generation` still stands, and whether the limit is reached now (a running cut or stop
  // defers it).
  std::chrono::nanoseconds limitLeft();
  bool limitTimerValid(int generation);
  bool limitReached(std::uint64_t nowNs);
  // A frame read counts as reading the monitor.
  void markRead(std::uint64_t nowNs);

 private:
  std::vector<std::shared_ptr<VideoSourceRecorder>> inSessionLocked() const;
  bool liveLocked(const VideoSourceRecorder& recorder) const;
  std::string nextFile(const VideoSourceRecorder& recorder, int segment) const;
  std::uint64_t recordedLocked(std::uint64_t nowNs) const;
  // Waits, with `lock` held by `guard`, until the predicate holds or the wall-clock time-out passes.
  template <typename Predicate>
  void waitFor(std::unique_lock<std::mutex>& guard, double seconds, Predicate predicate);
  void log(const std::string& text) const;

  const FileDescriptor dirFd_;
  std::map<std::string, std::string> firstFiles_;

  std::mutex lock_;
  std::condition_variable changed_;  // `cutting` cleared, `final_` set or `closed_` set
  std::optional<std::uint64_t> started_;
  bool everStarted_ = false;
  int segment_ = 0;
  int segmentsDone_ = 0;
  std::uint64_t recordedDoneNs_ = 0;
  bool cutting_ = false;
  int timerGeneration_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  std::set<std::string> removed_;
  std::uint64_t lastReadNs_;
  std::optional<std::uint64_t> stoppedAtNs_;
  std::optional<std::string> stopReason_;
  std::optional<JsonObject> final_;
};

}  // namespace qmaudio
