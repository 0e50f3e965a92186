#pragma once
// A source recorder for tests of video monitors: it keeps the recorder contract (states,
// arming, the first failure staying, a second stop doing nothing) without a device, logs
// every call with its arguments, and can be scripted to fail to open, to fail or find no
// samples at a cut or stop, to take a while, or to record samples.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio::testing {

class ScriptedRecorder final : public VideoSourceRecorder {
 public:
  struct Script {
    std::optional<std::string> openFailure;   // the reason open fails with; else "monitoring"
    bool deviceReady = true;                  // an armed recorder installs its writer at once
    std::optional<std::string> finishReason;  // the next finish's outcome ("no_samples" or a failure)
    std::chrono::milliseconds finishTime{0};  // how long each cut or stop takes
  };

  static std::shared_ptr<ScriptedRecorder> make(std::shared_ptr<SourceStats> stats, std::string file) {
    return make(std::move(stats), std::move(file), Script{});
  }
  static std::shared_ptr<ScriptedRecorder> make(std::shared_ptr<SourceStats> stats, std::string file, Script script) {
    auto monitor =
        std::make_shared<SourceMonitor>(nullptr, nullptr, SourceMonitor::kHoldNs, SourceMonitor::kGapNs, true, false);
    return std::shared_ptr<ScriptedRecorder>(
        new ScriptedRecorder(std::move(stats), std::move(monitor), std::move(file), std::move(script)));
  }

  const std::shared_ptr<SourceStats>& stats() const override { return stats_; }
  const std::shared_ptr<SourceMonitor>& monitor() const override { return monitor_; }

  void open() override {
    std::lock_guard guard(lock_);
    log("open");
    if (script_.openFailure) {
      stats_->fail(*script_.openFailure);
    } else {
      stats_->monitoring();
    }
  }
  void beginWriting(std::uint64_t t0Ns) override {
    std::lock_guard guard(lock_);
    log("beginWriting " + std::to_string(t0Ns));
    if (stopped_ || t0Ns_) return;
    t0Ns_ = t0Ns;
    writing_ = script_.deviceReady;
  }
  void willEnd(std::uint64_t atNs) override {
    std::lock_guard guard(lock_);
    log("willEnd " + std::to_string(atNs));
  }
  void cut(double timeout, const std::string& next) override {
    std::this_thread::sleep_for(script_.finishTime);
    std::lock_guard guard(lock_);
    log("cut " + next);
    if (stopped_) return;
    finishSegment();
    file_ = next;
  }
  void stop(double timeout) override {
    std::this_thread::sleep_for(script_.finishTime);
    std::lock_guard guard(lock_);
    log("stop");
    if (stopped_) return;
    stopped_ = true;
    if (t0Ns_ && !writing_) stats_->fail(RecorderFailure::stoppedBeforeStart);
    finishSegment();
    std::lock_guard statsGuard(stats_->lock);
    if (stats_->state != RecorderState::failed) stats_->state = RecorderState::stopped;
  }

  // A sample captured at ns, written when the segment is armed for it.
  void deliver(std::uint64_t ns) {
    monitor_->delivered(ns);
    std::lock_guard guard(lock_);
    if (!writing_ || ns < *t0Ns_) return;
    std::lock_guard statsGuard(stats_->lock);
    if (!stats_->firstSampleNs) {
      stats_->firstSampleNs = ns;
      if (stats_->state == RecorderState::opening || stats_->state == RecorderState::monitoring)
        stats_->state = RecorderState::recording;
    }
    stats_->lastSampleNs = std::max(stats_->lastSampleNs.value_or(0), ns);
    stats_->framesWritten += 1;
  }
  void setFinishReason(std::optional<std::string> reason) {
    std::lock_guard guard(lock_);
    script_.finishReason = std::move(reason);
  }

  std::vector<std::string> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::string file() const {
    std::lock_guard guard(lock_);
    return file_;
  }
  std::optional<std::uint64_t> armedAt() const {
    std::lock_guard guard(lock_);
    return t0Ns_;
  }

 private:
  ScriptedRecorder(std::shared_ptr<SourceStats> stats, std::shared_ptr<SourceMonitor> monitor, std::string file,
                   Script script)
      : stats_(std::move(stats)), monitor_(std::move(monitor)), file_(std::move(file)), script_(std::move(script)) {}

  void log(std::string call) { calls_.push_back(std::move(call)); }

  // Records the outcome of the segment's file, as a real recorder's writer would, and disarms.
  void finishSegment() {
    if (writing_ && script_.finishReason) {
      if (*script_.finishReason == RecorderFailure::noSamples) {
        std::lock_guard statsGuard(stats_->lock);
        if (!stats_->segmentReason) stats_->segmentReason = *script_.finishReason;
      } else {
        stats_->fail(*script_.finishReason);
      }
    }
    t0Ns_.reset();
    writing_ = false;
  }

  const std::shared_ptr<SourceStats> stats_;
  const std::shared_ptr<SourceMonitor> monitor_;
  mutable std::mutex lock_;
  std::string file_;
  Script script_;
  std::optional<std::uint64_t> t0Ns_;
  bool writing_ = false;
  bool stopped_ = false;
  std::vector<std::string> calls_;
};

}  // namespace qmaudio::testing
