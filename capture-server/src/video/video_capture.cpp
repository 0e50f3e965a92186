/*
 * Runs one recording session over several recorders through start, cut, stop and close. The calls
 * that drive recorders claim their step under `lock_` by setting a flag or the segment start, let
 * go of the lock while the recorders work, then take it again to publish the result and wake
 * waiters through `changed_`. Cuts and stops run the sources side by side on a dispatch queue
 * under a time limit, and a source that overruns is marked failed. Their summaries are built from
 * the sources' statistics and written as JSON into the directory opened at construction.
 */
#include "capture-server/src/video/video_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "capture-server/src/json/json_writer.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/standard_streams.h"
#include "capture-server/src/video/video_capture_spec.h"

namespace qmaudio {

namespace {

// Ten seconds in host nanoseconds; `view` reports a silent source as not ready only from then on.
constexpr std::uint64_t kNotReadyAfterNs = 10'000'000'000;
// Added to the time-out given to the recorders, so one that uses all of it can still report back:
// with 5 s the join waits 5.2 s.
constexpr double kJoinSlackSeconds = 0.2;
// Longer than the join slack, so a call waiting for another call's cut or stop outlasts that
// call's join: 6 s against 5.2 s for a time-out of 5 s.
constexpr double kWaitSlackSeconds = 1.0;

// Returns a copy, so the text stays valid once the statistics lock is released.
std::string stateOf(const VideoSourceRecorder& recorder) {
  std::lock_guard guard(recorder.stats()->lock);
  return recorder.stats()->state;
}

bool terminal(const std::string& state) { return state == RecorderState::stopped || state == RecorderState::failed; }

// No recorders means not failed; without the first test the loop would find no counterexample and
// a session with every source removed would read as failed.
bool allFailed(const std::vector<std::shared_ptr<VideoSourceRecorder>>& recorders) {
  if (recorders.empty()) return false;
  for (const auto& recorder : recorders)
    if (stateOf(*recorder) != RecorderState::failed) return false;
  return true;
}

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// A time-out as the log shows it: 5 is "5.0".
std::string decimal(double value) {
  // `to_chars` gives the shortest text that reads back as the same double, which fits well within
  // 32 characters. 0.25 keeps its point, and a text with an exponent gets no ".0" added.
  char digits[32];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  std::string text(digits, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Clamped at zero, because unsigned subtraction would wrap to a huge span when the times arrive
// out of order.
std::uint64_t since(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from `done`. An interrupted call
  // is repeated, while a result of zero counts as failure so that the loop cannot spin.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A new file in the directory, never through a link; nothing when it cannot be made.
bool createWith(int dirFd, const std::string& name, const std::string& bytes) {
  const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const FileDescriptor file(fd);
  return writeAll(fd, bytes);
}

}  // namespace

// Members are initialised in declaration order, so `dir` is filled before `dirFd_` opens it.
// `this->dir` is needed because the parameter of the same name has been moved from by then. A
// failed open is not reported here; `writeJSON` tests the descriptor and returns.
VideoCapture::VideoCapture(std::string id, std::string dir, std::vector<std::shared_ptr<VideoSourceRecorder>> recorders,
                           std::uint64_t openedAtNs, std::optional<std::int64_t> maxSeconds)
    : id(std::move(id)),
      dir(std::move(dir)),
      recorders(std::move(recorders)),
      openedAtNs(openedAtNs),
      maxSeconds(maxSeconds),
      dirFd_(::open(this->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      lastReadNs_(openedAtNs) {
  // Later segment names are derived from these first names. Deriving them from the current one
  // would pile up suffixes, turning "mic-s2.wav" into "mic-s2-s3.wav".
  for (const auto& recorder : this->recorders) {
    std::lock_guard guard(recorder->stats()->lock);
    firstFiles_.emplace(recorder->stats()->name, recorder->stats()->fileName);
  }
}

void VideoCapture::log(const std::string& text) const { write_standard_error("[audio] " + text + "\n"); }

// The predicate runs with the mutex held and the wait itself releases it, so other calls can
// change any field meanwhile. The outcome is not returned: callers that care test the fields
// again.
template <typename Predicate>
void VideoCapture::waitFor(std::unique_lock<std::mutex>& guard, double s, Predicate predicate) {
  changed_.wait_for(guard, seconds(s), predicate);
}

// A removed source stays in `recorders`, which is const; only its name goes into `removed_`. The
// caller holds `lock_`.
std::vector<std::shared_ptr<VideoSourceRecorder>> VideoCapture::inSessionLocked() const {
  std::vector<std::shared_ptr<VideoSourceRecorder>> out;
  for (const auto& recorder : recorders)
    if (!removed_.contains(recorder->stats()->name)) out.push_back(recorder);
  return out;
}

// Takes the statistics lock inside `lock_`, which is the permitted order; the reverse nesting
// could deadlock.
bool VideoCapture::liveLocked(const VideoSourceRecorder& recorder) const {
  return !removed_.contains(recorder.stats()->name) && !terminal(stateOf(recorder));
}

std::shared_ptr<VideoSourceRecorder> VideoCapture::recorder(const std::string& name) const {
  for (const auto& recorder : recorders)
    if (recorder->stats()->name == name) return recorder;
  return nullptr;
}

std::string VideoCapture::nextFile(const VideoSourceRecorder& recorder, int segment) const {
  const auto& stats = *recorder.stats();
  auto base = firstFiles_.find(stats.name);
  std::string file;
  if (base != firstFiles_.end()) {
    file = base->second;
  } else {
    std::lock_guard guard(recorder.stats()->lock);
    file = stats.fileName;
  }
  return VideoCaptureSpec::segmentFile(file, segment);
}

// Finished segments plus the running one: with 60 s done and a segment begun at 100 s, the answer
// at 130 s is 90 s. A stop time, once set, freezes the count while the files are being finished.
// The `final_` test matters because `stop` leaves `started_` set after adding the last segment to
// the total, which would otherwise count twice.
std::uint64_t VideoCapture::recordedLocked(std::uint64_t nowNs) const {
  if (!started_ || final_) return recordedDoneNs_;
  return recordedDoneNs_ + since(stoppedAtNs_.value_or(nowNs), *started_);
}

// The flags are read together under one lock and the sources examined afterwards. The order of the
// tests sets precedence: failure of all present sources outranks the end of the session, and a
// running stop outranks a pause.
std::string VideoCapture::state() {
  bool ever, paused, stopping, done;
  std::vector<std::shared_ptr<VideoSourceRecorder>> present;
  {
    std::lock_guard guard(lock_);
    ever = everStarted_;
    paused = ever && !started_ && !final_;
    stopping = stopping_;
    done = final_.has_value() || closed_;
    present = inSessionLocked();
  }
  if (allFailed(present)) return "failed";
  if (done) return "stopped";
  if (stopping) return "stopping";
  if (paused) return "paused";
  return ever ? "recording" : "monitoring";
}

// Refuses without changing anything, or claims the segment under the lock and then sets the
// recorders going.
std::variant<int, VideoCapture::StartRefusal> VideoCapture::start(std::uint64_t nowNs) {
  std::vector<std::shared_ptr<VideoSourceRecorder>> live;
  int segment;
  {
    std::lock_guard guard(lock_);
    // A stop keeps the last segment's start, so the end of the session is checked first.
    if (stopping_ || closed_ || final_) return StartRefusal{StartRefusal::Case::closed, {}};
    if (started_) return StartRefusal{StartRefusal::Case::alreadyStarted, {}};
    std::vector<std::string> notReady;
    // A failed source blocks the start as much as a silent one, until `stopSource` takes it out of
    // the session.
    for (const auto& recorder : inSessionLocked()) {
      if (stateOf(*recorder) == RecorderState::failed || !recorder->monitor()->readiness().ready(nowNs))
        notReady.push_back(recorder->stats()->name);
    }
    if (!notReady.empty()) return StartRefusal{StartRefusal::Case::notReady, std::move(notReady)};
    for (const auto& recorder : recorders)
      if (liveLocked(*recorder)) live.push_back(recorder);
    if (live.empty()) return StartRefusal{StartRefusal::Case::closed, {}};
    // Set before the lock is released, so a second start is refused while the recorders are still
    // being told. The new generation makes timers armed earlier invalid.
    started_ = nowNs;
    everStarted_ = true;
    segment_ = segmentsDone_ + 1;
    timerGeneration_ += 1;
    segment = segment_;
  }
  // All sources get the same start time, however long the loop takes.
  for (const auto& recorder : live) recorder->beginWriting(nowNs);
  return segment;
}

// `started_` stays set until the summary is written, so during a cut the session still reads as
// recording and a start is refused as already started.
std::optional<JsonObject> VideoCapture::cut(std::uint64_t nowNs, double timeout) {
  std::uint64_t t0;
  int n;
  std::vector<std::shared_ptr<VideoSourceRecorder>> live;
  {
    std::lock_guard guard(lock_);
    if (!started_ || stopping_ || cutting_ || final_) return std::nullopt;
    t0 = *started_;
    n = segment_;
    // Keeps a second cut out, makes `stop` wait and defers the recording limit.
    cutting_ = true;
    timerGeneration_ += 1;
    for (const auto& recorder : recorders)
      if (liveLocked(*recorder)) live.push_back(recorder);
  }

  // Late tasks keep running after the wait gives up: they own what they touch.
  struct Finished {
    std::mutex lock;
    std::set<std::string> names;
  };
  auto finished = std::make_shared<Finished>();
  DispatchGroup group;
  for (const auto& recorder : live) {
    const std::string next = dir + "/" + nextFile(*recorder, n + 1);
    group.async(global_queue(QualityOfService::user_initiated), [recorder, next, nowNs, timeout, finished] {
      // Each source is told the shared cut time before its own cut begins, however late the queue
      // gets to run the task.
      recorder->willEnd(nowNs);
      recorder->cut(timeout, next);
      std::lock_guard guard(finished->lock);
      finished->names.insert(recorder->stats()->name);
    });
  }
  if (!group.wait_for(seconds(timeout + kJoinSlackSeconds))) {
    log("video monitor " + id + ": a source did not finish its segment within " + decimal(timeout) + " s");
    // Needed even after the wait has given up, since a late task may still be adding its name.
    std::lock_guard guard(finished->lock);
    for (const auto& recorder : live)
      if (!finished->names.contains(recorder->stats()->name)) recorder->stats()->fail(RecorderFailure::finaliseTimeout);
  }

  JsonArray entries;
  // Covers removed and failed sources too, so the summary has an entry for each source. It comes
  // after the join, so that the entries include what the cuts reported in time.
  for (const auto& recorder : recorders) {
    const std::string next = nextFile(*recorder, n + 1);
    std::lock_guard guard(recorder->stats()->lock);
    entries.push_back(recorder->stats()->rollSegment(next));
  }
  // Read again because `stopSource` may have removed a source while the cut ran.
  std::vector<std::shared_ptr<VideoSourceRecorder>> present;
  {
    std::lock_guard guard(lock_);
    present = inSessionLocked();
  }
  // The state is spelled out here because `state()` would still say "recording": `started_` is
  // cleared only below.
  JsonObject summary{{"id", id},
                     {"dir", dir},
                     {"segment", n},
                     {"state", allFailed(present) ? "failed" : "paused"},
                     {"clock", "host-ns"},
                     {"t0Ns", t0},
                     {"cutAtNs", nowNs},
                     {"sources", std::move(entries)}};
  writeJSON(summary, "segment-" + std::to_string(n) + ".json");

  {
    std::lock_guard guard(lock_);
    // The total grows and `started_` is cleared under one hold of the lock, so `recordedLocked`
    // can neither count this segment twice nor miss it.
    recordedDoneNs_ += since(nowNs, t0);
    segmentsDone_ = n;
    started_.reset();
    cutting_ = false;
  }
  changed_.notify_all();
  return summary;
}

// The first caller does the work; later ones get the stored summary, or wait for it and fall back
// to the live record when it does not come in time.
std::optional<JsonObject> VideoCapture::stop(const std::string& reason, double timeout, std::uint64_t nowNs,
                                             bool* ended) {
  if (ended != nullptr) *ended = false;
  std::optional<std::uint64_t> startedSnapshot;
  int segmentSnapshot, segmentsDoneSnapshot;
  {
    std::unique_lock guard(lock_);
    if (!everStarted_) return std::nullopt;
    if (final_) return final_;
    if (stopping_) {
      waitFor(guard, timeout + kWaitSlackSeconds, [this] { return final_.has_value() || closed_; });
      if (final_) return final_;
      // `record` locks `lock_` itself, and a thread must not lock a `std::mutex` it already holds.
      guard.unlock();
      return record();
    }
    // Set before the wait below, which releases the mutex: from here on no start or cut can slip
    // in.
    stopping_ = true;
    waitFor(guard, timeout + kWaitSlackSeconds, [this] { return !cutting_; });
    stoppedAtNs_ = nowNs;
    stopReason_ = reason;
    // Taken after waiting for a cut. A cut that finished has cleared `started_`, so the session
    // then ends from a pause, with no open segment.
    startedSnapshot = started_;
    segmentSnapshot = segment_;
    segmentsDoneSnapshot = segmentsDone_;
  }

  stopRecorders(timeout, nowNs);

  JsonObject summary = record();
  // Replaces the state from `record`, which would read "stopping" because `final_` is not set yet.
  summary["state"] = allFailed(recorders) ? "failed" : "stopped";
  std::uint64_t doneNs;
  {
    std::lock_guard guard(lock_);
    doneNs = recordedDoneNs_;
  }
  // Stopped while paused. The statistics have already been rolled on to a next segment that was
  // never begun, so its file is reported as null and not written.
  if (!startedSnapshot) {
    summary["segment"] = nullptr;
    summary["segments"] = segmentsDoneSnapshot;
    summary["recordedNs"] = doneNs;
    JsonArray entries;
    for (const auto& recorder : recorders) {
      JsonObject entry = recorder->stats()->json();
      entry["file"] = nullptr;
      entry["written"] = false;
      entries.push_back(std::move(entry));
    }
    summary["sources"] = std::move(entries);
  } else {
    // The segment just ended is the last one, so its number is also the count.
    summary["segment"] = segmentSnapshot;
    summary["segments"] = segmentSnapshot;
    summary["recordedNs"] = doneNs + since(nowNs, *startedSnapshot);
  }
  // Done before `final_` is published, so whoever receives the final summary comes after the
  // attempt to write it.
  writeJSON(summary, "capture.json");

  {
    std::lock_guard guard(lock_);
    if (startedSnapshot) {
      recordedDoneNs_ += since(nowNs, *startedSnapshot);
      segmentsDone_ = segmentSnapshot;
    }
    final_ = summary;
  }
  changed_.notify_all();
  if (ended != nullptr) *ended = true;
  return summary;
}

// With no `atNs`, as when closing a monitor that never recorded, the sources are given no end
// time.
void VideoCapture::stopRecorders(double timeout, std::optional<std::uint64_t> atNs) {
  DispatchGroup group;
  for (const auto& recorder : recorders) {
    // A failed recorder is still told to stop; only one that has already stopped is skipped.
    if (stateOf(*recorder) == RecorderState::stopped) continue;
    // The task holds its own shared pointer, so the recorder outlives a wait that gives up.
    group.async(global_queue(QualityOfService::user_initiated), [recorder, atNs, timeout] {
      if (atNs) recorder->willEnd(*atNs);
      recorder->stop(timeout);
    });
  }
  if (group.wait_for(seconds(timeout + kJoinSlackSeconds))) return;
  log("video monitor " + id + ": a source did not finish within " + decimal(timeout) + " s");
  for (const auto& recorder : recorders)
    if (!terminal(stateOf(*recorder))) recorder->stats()->fail(RecorderFailure::finaliseTimeout);
}

std::optional<bool> VideoCapture::stopSource(const std::string& name, double timeout, std::uint64_t nowNs) {
  auto source = recorder(name);
  if (!source) return std::nullopt;
  bool wasLive;
  {
    std::lock_guard guard(lock_);
    if (final_ || closed_) return true;
    // Must come before the insertion, since a removed source no longer counts as live. It also
    // makes a repeated call for the same source skip the recorder.
    wasLive = liveLocked(*source);
    removed_.insert(name);
  }
  if (wasLive) {
    source->willEnd(nowNs);
    source->stop(timeout);
  }
  bool ever;
  {
    // Another live source keeps the session going; failed ones do not. With none left the session
    // ends, with a summary if it ever recorded and by a plain close otherwise.
    std::lock_guard guard(lock_);
    for (const auto& recorder : recorders)
      if (liveLocked(*recorder)) return false;
    ever = everStarted_;
  }
  if (ever) {
    stop("sources_stopped", timeout, nowNs);
  } else {
    closeUnstarted(timeout);
  }
  return true;
}

bool VideoCapture::closeUnstarted(double timeout) {
  {
    std::unique_lock guard(lock_);
    if (everStarted_) return false;
    if (closed_) return true;
    // `stop` returns early on a monitor that never started, so the flag can only come from another
    // close. False here means that one did not finish in time.
    if (stopping_) {
      waitFor(guard, timeout + kWaitSlackSeconds, [this] { return final_.has_value() || closed_; });
      return closed_;
    }
    // Refuses any start from now on, while the recorders are being stopped outside the lock.
    stopping_ = true;
  }
  stopRecorders(timeout, std::nullopt);
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  changed_.notify_all();
  return true;
}

JsonObject VideoCapture::view(std::uint64_t nowNs) {
  std::optional<std::uint64_t> t0;
  std::optional<JsonObject> done;
  std::set<std::string> present;
  bool ever;
  int segment, segmentsDone;
  std::uint64_t recorded;
  {
    std::lock_guard guard(lock_);
    // Keeps the latest time, as concurrent calls can arrive with their host times out of order.
    lastReadNs_ = std::max(lastReadNs_, nowNs);
    t0 = started_;
    done = final_;
    for (const auto& recorder : inSessionLocked()) present.insert(recorder->stats()->name);
    ever = everStarted_;
    segment = segment_;
    segmentsDone = segmentsDone_;
    recorded = recordedLocked(nowNs);
  }
  // After the end each view is the frozen summary, though the read has still been noted.
  if (done) return *done;

  int count = 0, readyCount = 0;
  JsonArray entries;
  for (const auto& recorder : recorders) {
    JsonObject entry = recorder->stats()->json();
    const Readiness readiness = recorder->monitor()->readiness();
    const bool ready = readiness.ready(nowNs);
    entry["monitor"] = recorder->monitor()->json(nowNs);
    // Taken from the entry already built, so the readiness count agrees with the state the client
    // sees.
    const auto* stateText = find_member(entry, "state");
    const std::string state = stateText && stateText->as_string() ? *stateText->as_string() : "";
    if (present.contains(recorder->stats()->name)) {
      ++count;
      if (ready && state != RecorderState::failed) ++readyCount;
    }
    // Only while no segment runs: a monitor opened at 5 s shows this from 15 s on. It changes the
    // reply alone, not the source's statistics.
    if (!t0 && (state == RecorderState::opening || state == RecorderState::monitoring) && !ready &&
        nowNs >= openedAtNs + kNotReadyAfterNs) {
      entry["state"] = "not_ready";
      entry["reason"] = "not_ready";
      entry["detail"] = JsonObject{{"delivered", readiness.deliveredCount}};
    }
    entries.push_back(std::move(entry));
  }

  // `state()` takes `lock_`, so this runs unlocked. With no source left in the session, `ready` is
  // false rather than trivially true.
  JsonObject object{{"id", id}, {"state", state()}, {"ready", count > 0 && count == readyCount},
                    {"sources", std::move(entries)}};
  if (t0) object["t0Ns"] = *t0;
  if (ever) {
    object["paused"] = !t0.has_value();
    if (t0) object["segment"] = segment;
    // Counts finished segments: while the third is being recorded, `segment` is 3 and `segments`
    // is 2.
    object["segments"] = segmentsDone;
    object["recordedNs"] = recorded;
  }
  return object;
}

// Also used by `stop` to build the final summary before `final_` exists. Times and reason appear
// only once they are set.
JsonObject VideoCapture::record() {
  std::optional<std::uint64_t> started, stoppedAt;
  std::optional<std::string> reason;
  {
    std::lock_guard guard(lock_);
    if (final_) return *final_;
    started = started_;
    stoppedAt = stoppedAtNs_;
    reason = stopReason_;
  }
  JsonArray entries;
  for (const auto& recorder : recorders) entries.push_back(recorder->stats()->json());
  JsonObject object{{"id", id}, {"dir", dir}, {"state", state()}, {"clock", "host-ns"}, {"sources", std::move(entries)}};
  if (started) object["t0Ns"] = *started;
  if (stoppedAt) object["stoppedAtNs"] = *stoppedAt;
  if (reason) object["stopReason"] = *reason;
  return object;
}

// Written under a temporary name and renamed, so a reader finds a whole summary under the final
// name rather than a growing one. Each step works relative to the opened directory.
void VideoCapture::writeJSON(const JsonObject& object, const std::string& name) const {
  const auto bytes = write_pretty_json(object);
  if (!bytes || dirFd_.get() < 0) return;
  const int at = dirFd_.get();
  const std::string temporary = "." + name + ".tmp";
  // A temporary left by a crash would block O_EXCL for good; removing a name never follows a link.
  ::unlinkat(at, temporary.c_str(), 0);
  if (createWith(at, temporary, *bytes)) ::renameat(at, temporary.c_str(), at, name.c_str());
  struct stat target;
  // When nothing stands under the final name after the rename attempt, the summary is written
  // there directly; an existing entry is left alone.
  if (::fstatat(at, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    createWith(at, name, *bytes);
  ::unlinkat(at, temporary.c_str(), 0);
}

int VideoCapture::timerGeneration() {
  std::lock_guard guard(lock_);
  return timerGeneration_;
}

std::uint64_t VideoCapture::recordedNs(std::uint64_t nowNs) {
  std::lock_guard guard(lock_);
  return recordedLocked(nowNs);
}

bool VideoCapture::everStarted() {
  std::lock_guard guard(lock_);
  return everStarted_;
}

bool VideoCapture::countsAsRecording() {
  std::lock_guard guard(lock_);
  return everStarted_ && !final_;
}

bool VideoCapture::open() {
  std::lock_guard guard(lock_);
  return !final_ && !closed_;
}

bool VideoCapture::closed() {
  std::lock_guard guard(lock_);
  return closed_;
}

std::optional<std::uint64_t> VideoCapture::stoppedAtNs() {
  std::lock_guard guard(lock_);
  return stoppedAtNs_;
}

std::uint64_t VideoCapture::lastReadNs() {
  std::lock_guard guard(lock_);
  return lastReadNs_;
}

// Leaves out the running segment: with a limit of 3600 s and 1500 s finished, 2100 s are left.
// Without a limit the result is the largest duration, which a caller must not add to a time.
std::chrono::nanoseconds VideoCapture::limitLeft() {
  std::lock_guard guard(lock_);
  if (!maxSeconds) return std::chrono::nanoseconds::max();
  // A negative limit is raised to zero before the cast, which would otherwise make it enormous.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*maxSeconds, 0)) * 1'000'000'000;
  return std::chrono::nanoseconds(since(limit, recordedDoneNs_));
}

// Each start and each cut raises the generation, so a timer armed for segment 1 does not act on
// segment 2.
bool VideoCapture::limitTimerValid(int generation) {
  std::lock_guard guard(lock_);
  return timerGeneration_ == generation && started_ && !final_ && !cutting_;
}

// Measures against the host time passed in, so a timer that fires early does not end the session.
bool VideoCapture::limitReached(std::uint64_t nowNs) {
  std::lock_guard guard(lock_);
  if (!maxSeconds || !started_ || final_ || stopping_ || cutting_) return false;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*maxSeconds, 0)) * 1'000'000'000;
  return recordedLocked(nowNs) >= limit;
}

void VideoCapture::markRead(std::uint64_t nowNs) {
  std::lock_guard guard(lock_);
  lastReadNs_ = std::max(lastReadNs_, nowNs);
}

}  // namespace qmaudio
