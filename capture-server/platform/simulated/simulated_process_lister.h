#pragma once
// The process table of the simulated hardware's processes: each one's pid with the parent
// the test gave it, so the own-process family can be followed in-process.

#include <memory>

#include "capture-server/platform/simulated/simulated_audio_hardware.h"
#include "capture-server/src/video/own_processes.h"

namespace qmaudio::platform {

class SimulatedProcessLister final : public ProcessLister {
 public:
  explicit SimulatedProcessLister(std::shared_ptr<SimulatedAudioHardware> hardware) : hardware_(std::move(hardware)) {}
  // Processes with an unreadable pid are not in the table; a pid listed twice appears once.
  std::vector<ProcessEntry> list() const override;

 private:
  std::shared_ptr<SimulatedAudioHardware> hardware_;
};

}  // namespace qmaudio::platform
