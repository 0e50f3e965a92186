#pragma once
// The system's audio process objects: which processes do audio, with their pid, bundle
// identifier and whether they are playing or recording right now.

#include <memory>
#include <vector>

#include "capture-server/src/capture/process_match.h"
#include "capture-server/src/os/audio_hardware.h"

namespace qmaudio {

class ProcessObjectProvider {
 public:
  virtual ~ProcessObjectProvider() = default;
  virtual std::vector<AudioProcessInfo> processes() const = 0;
};

// The hardware layer's process list, in its order. An object whose pid cannot be read is
// left out, and so is this server's own process unless `includingSelf`; an unreadable
// bundle identifier is empty and unreadable running flags are false.
class CoreAudioProcesses final : public ProcessObjectProvider {
 public:
  CoreAudioProcesses(std::shared_ptr<IAudioHardware> hardware, bool includingSelf)
      : hardware_(std::move(hardware)), includingSelf_(includingSelf) {}
  std::vector<AudioProcessInfo> processes() const override;

 private:
  std::shared_ptr<IAudioHardware> hardware_;
  bool includingSelf_;
};

}  // namespace qmaudio
