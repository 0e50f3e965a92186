#pragma once
// Audio captures: up to two tracks ("mic", then "remote") recorded into numbered WAV
// segments below one directory, each track a strategy feeding a sink, with one event log
// per capture. The registry creates, stops and counts them; entries stay until exit so a
// stopped capture's events and summary remain readable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture-server/src/capture/capture_strategy.h"
#include "capture-server/src/capture/event_log.h"
#include "capture-server/src/capture/process_match.h"
#include "capture-server/src/capture/track_sink.h"
#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/audio_files.h"

namespace qmaudio {

struct CaptureSpec {
  struct Mic {
    std::optional<std::string> deviceUid;  // none: the default input device
  };
  struct Remote {
    std::string strategy;
    ProcessMatch match;
  };

  std::string dir;  // as the client gave it until the route resolves it inside the root
  std::int64_t segmentSeconds = 60;
  std::optional<Mic> mic;
  std::optional<Remote> remote;

  // The capture request of a POST body, or nothing when any member is refused.
  static std::optional<CaptureSpec> read(const JsonObject& body);
};

class Capture {
 public:
  struct Track {
    std::string name;
    std::shared_ptr<TrackSink> sink;
    std::shared_ptr<CaptureStrategy> strategy;
  };

  Capture(std::string id, std::string dir);

  const std::string& id() const { return id_; }
  const std::string& dir() const { return dir_; }
  const std::shared_ptr<EventLog>& events() const { return events_; }
  // Filled while the capture is built, before anyone else sees it; fixed from then on.
  std::vector<Track>& tracks() { return tracks_; }
  const std::vector<Track>& tracks() const { return tracks_; }

  // The summary, and whether this call was the one that stopped the capture. Stops that
  // meet wait for the first, so the summary is computed once and handed to all of them.
  std::pair<JsonObject, bool> stop();
  bool running() const;

 private:
  const std::string id_;
  const std::string dir_;
  const std::shared_ptr<EventLog> events_;
  std::vector<Track> tracks_;
  std::mutex stopping_;             // held for a whole stop
  mutable std::mutex summaryLock_;  // held only to read or set the summary
  std::optional<JsonObject> summary_;
};

class Captures {
 public:
  struct CreateError {
    // tooMany: kMaxRunning captures run already; directoryInUse: a running capture writes a
    // track of the same name into the same directory, where the segment files would collide.
    enum class Kind { failed, microphoneDenied, unsupportedStrategy, tooMany, directoryInUse };
    Kind kind;
    std::string message;
  };

  // Captures running or being created at once. Each holds strategies, sinks and their queues;
  // beyond a few dozen the machine spends its time switching between them, and stops and the
  // shutdown no longer finish in time.
  static constexpr long kMaxRunning = 16;

  struct Config {
    std::function<std::string()> micStatus;  // the microphone's authorisation word
    // Builds the microphone strategy for a device UID; absent while this build has none.
    std::function<std::shared_ptr<CaptureStrategy>(const std::optional<std::string>&)> makeMic;
    // Builds a remote strategy by name; nothing for a name it does not offer.
    std::function<std::shared_ptr<CaptureStrategy>(const std::string&, const ProcessMatch&)> makeRemote;
    std::shared_ptr<IAudioFiles> converters;  // the sinks' sample-rate converters
  };

  explicit Captures(Config config);

  std::variant<std::shared_ptr<Capture>, CreateError> create(const CaptureSpec& spec);
  // The summary, or nothing when no capture has that id.
  std::optional<JsonObject> stop(const std::string& id);
  std::shared_ptr<Capture> find(const std::string& id) const;
  std::vector<std::shared_ptr<Capture>> snapshot() const;
  long running() const;
  // Stops every running capture side by side and waits for them at most `wait`; true when
  // any was stopped by this call (the caller then reports the new count).
  bool stopAll(std::chrono::milliseconds wait);
  bool microphoneAvailable() const { return static_cast<bool>(config_.makeMic); }

  // Told the number of running captures after a capture starts or a stop ends one. Set
  // once at start-up, before any request.
  std::function<void(long)> onRecordingCountChange;

 private:
  // A capture being created: its directory and track names, from its place being taken until
  // it is registered or has failed.
  struct Creating {
    std::string dir;
    std::vector<std::string> tracks;
  };
  using Place = std::list<Creating>::iterator;

  void report_count() const;
  long running_locked() const;
  // Takes a place for a capture about to be built, or says why there is none.
  std::variant<Place, CreateError> take_place(const CaptureSpec& spec);
  void give_back(Place place);

  Config config_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Capture>> byID_;
  std::list<Creating> creating_;
};

}  // namespace qmaudio
