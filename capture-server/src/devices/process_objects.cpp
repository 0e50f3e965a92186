/*
 * Reads the system object's process list and then each entry's properties one by one, keeping
 * nothing between calls, so a caller gets the state as of its own call.
 */
#include "capture-server/src/devices/process_objects.h"

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/os/process.h"

namespace qmaudio {

std::vector<AudioProcessInfo> CoreAudioProcesses::processes() const {
  const IAudioHardware& hardware = *hardware_;
  const int self = current_process_id();
  std::vector<AudioProcessInfo> listed;
  for (AudioObjectID id : CA::getArray(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList,
                                       kAudioObjectPropertyScopeGlobal, 0)) {
    // The pid decides whether an entry is kept, so it is read first and a skipped entry costs no
    // further property reads.
    auto pid = CA::getUInt32(hardware, id, {kAudioProcessPropertyPID});
    if (!pid) continue;
    const auto processID = static_cast<std::int32_t>(*pid);
    if (!includingSelf_ && processID == self) continue;
    AudioProcessInfo info;
    info.objectID = id;
    info.pid = processID;
    info.bundleID = CA::string(hardware, id, kAudioProcessPropertyBundleID).value_or("");
    // The flag is read as a 32-bit integer, and any non-zero value counts as running.
    info.runningOutput = CA::getUInt32(hardware, id, {kAudioProcessPropertyIsRunningOutput}).value_or(0) != 0;
    info.runningInput = CA::getUInt32(hardware, id, {kAudioProcessPropertyIsRunningInput}).value_or(0) != 0;
    listed.push_back(std::move(info));
  }
  return listed;
}

}  // namespace qmaudio
