#pragma once
// What a strategy test needs around the strategy: a clock the test moves, simulated
// hardware running on it, a capture directory with one track sink and the event log, and
// ways to read the events back by type.

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "capture-server/platform/ffmpeg/ffmpeg_audio_files.h"
#include "capture-server/platform/simulated/manual_time_source.h"
#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/capture/event_log.h"
#include "capture-server/src/capture/track_sink.h"

namespace qmaudio::testing {

class StrategyHarness : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStartNs = 1000000000000;  // far from 0, so gaps never underflow

  void SetUp() override {
    char pattern[] = "/tmp/qma-strategy-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<TrackSink> make_sink(const std::string& track) {
    auto made = TrackSink::make(track, dir_, 1, events_, platform::make_ffmpeg_audio_files(), clock_);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<TrackSink>>(made));
    return std::get<std::shared_ptr<TrackSink>>(made);
  }

  std::vector<CaptureEvent> all() const { return events_->newer(0); }
  std::vector<std::string> types() const {
    std::vector<std::string> listed;
    for (const CaptureEvent& event : all()) listed.push_back(event.type);
    return listed;
  }
  // The events of one type, oldest first.
  std::vector<JsonObject> of(const std::string& type) const {
    std::vector<JsonObject> listed;
    for (const CaptureEvent& event : all())
      if (event.type == type) listed.push_back(event.fields);
    return listed;
  }
  // The types appended since the event numbered `after`.
  std::vector<std::string> types_after(std::int64_t after) const {
    std::vector<std::string> listed;
    for (const CaptureEvent& event : events_->newer(after)) listed.push_back(event.type);
    return listed;
  }
  std::int64_t last_seq() const {
    auto listed = all();
    return listed.empty() ? 0 : listed.back().seq;
  }
  // Waits (in real time) for an event that arrives from another thread.
  bool wait_for(const std::string& type, std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (of(type).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::uint64_t now() const { return clock_->now_ns(); }
  void advance(std::chrono::nanoseconds by) { clock_->advance(by); }

  std::string dir_;
  std::shared_ptr<platform::ManualTimeSource> clock_ = std::make_shared<platform::ManualTimeSource>(kStartNs);
  std::shared_ptr<platform::SimulatedAudioHardware> hardware_ =
      std::make_shared<platform::SimulatedAudioHardware>(clock_);
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

}  // namespace qmaudio::testing
