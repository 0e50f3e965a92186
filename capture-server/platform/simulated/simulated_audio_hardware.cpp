/*
 * Plays the part of the system's audio hardware from tables in memory, so callers can list
 * devices, processes and taps, listen for changes and receive sound without a real device. lock_
 * guards the tables; setters change them and post listener blocks to their queues. A caller
 * creates an IO procedure, then starts it, which can set a repeating timer on the time source;
 * each tick makes the buffers that are due and post_cycle queues them for the block. A gate shared
 * by the procedure and its queued cycles decides, when a cycle runs, whether the block is still
 * called.
 */
#include "capture-server/platform/simulated/simulated_audio_hardware.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <algorithm>

#include "capture-server/src/os/host_clock.h"

namespace qmaudio::platform {

namespace {

// Property values travel as raw bytes; the memcpy needs T to be trivially copyable.
template <typename T>
std::vector<std::uint8_t> bytes_of(const T& value) {
  std::vector<std::uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

bool is_input_scope(const AudioObjectPropertyAddress& address) {
  return address.mScope == kAudioDevicePropertyScopeInput;
}

}  // namespace

// Lays out a buffer count followed by one AudioBuffer for each stream, so streams of 2 and 1
// channels give a count of 2 and buffers that say 2 and 1.
std::vector<std::uint8_t> encode_stream_configuration(const std::vector<int>& stream_channels) {
  const std::size_t head = offsetof(AudioBufferList, mBuffers);
  // The struct already has room for one buffer, so max keeps an empty list at the full struct
  // size, with a count of 0.
  std::vector<std::uint8_t> bytes(std::max(sizeof(AudioBufferList), head + stream_channels.size() * sizeof(AudioBuffer)));
  const auto count = static_cast<std::uint32_t>(stream_channels.size());
  std::memcpy(bytes.data(), &count, sizeof count);
  for (std::size_t k = 0; k < stream_channels.size(); ++k) {
    AudioBuffer buffer;
    buffer.mNumberChannels = static_cast<std::uint32_t>(stream_channels[k]);
    std::memcpy(bytes.data() + head + k * sizeof(AudioBuffer), &buffer, sizeof buffer);
  }
  return bytes;
}

SimulatedAudioHardware::SimulatedAudioHardware(std::shared_ptr<TimeSource> time) : time_(std::move(time)) {}

// The time source may hold the timers longer than this object lives, so they are cancelled here. A
// tick that still gets through finds its weak pointer expired and returns.
SimulatedAudioHardware::~SimulatedAudioHardware() {
  for (auto& [id, proc] : procs_)
    if (proc.signal_timer) proc.signal_timer->cancel();
}

// Needs lock_ held. The pointer goes stale when processes_ is replaced, so it must not be kept
// past the lock.
const SimulatedProcess* SimulatedAudioHardware::find_process(AudioObjectID id) const {
  for (const SimulatedProcess& process : processes_)
    if (process.id == id) return &process;
  return nullptr;
}

AudioStreamBasicDescription SimulatedAudioHardware::tap_format() const {
  AudioStreamBasicDescription format;
  format.mSampleRate = tap_behaviour_.rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsPacked | (tap_behaviour_.format.isFloat ? kAudioFormatFlagIsFloat : 0u);
  format.mBitsPerChannel = tap_behaviour_.format.bits;
  format.mChannelsPerFrame = 2;
  format.mFramesPerPacket = 1;
  // Channels are interleaved: 32-bit samples on two channels make 32 / 8 * 2 = 8 bytes for a
  // frame, and a packet is one frame.
  format.mBytesPerFrame = format.mBitsPerChannel / 8 * format.mChannelsPerFrame;
  format.mBytesPerPacket = format.mBytesPerFrame;
  return format;
}

// Called with lock_ held: the processes the aggregate's taps listen to.
std::vector<AudioObjectID> SimulatedAudioHardware::tapped_processes(AudioObjectID aggregate) const {
  std::vector<AudioObjectID> tapped;
  auto found = aggregates_.find(aggregate);
  if (found == aggregates_.end()) return tapped;
  const JsonValue* list = find_member(found->second.description, "taps");
  // A missing aggregate, tap list or uid means no processes from it, not an error; the signal then
  // simply stays silent.
  if (!list || !list->as_array()) return tapped;
  for (const JsonValue& entry : *list->as_array()) {
    const JsonValue* uid = entry.as_object() ? find_member(*entry.as_object(), "uid") : nullptr;
    if (!uid || !uid->as_string()) continue;
    for (const auto& [id, tap] : taps_) {
      // Matching by uid at the time of the call means a tap destroyed or described anew after the
      // aggregate was made counts as it stands now.
      if (tap.uid != *uid->as_string()) continue;
      const auto& listed = tap.description.processes;
      for (const SimulatedProcess& process : processes_) {
        const bool named = std::find(listed.begin(), listed.end(), process.id) != listed.end();
        // With processes 5, 6 and 7 and a list of just 5, a plain tap picks 5 and an exclusive one
        // picks 6 and 7. Two taps that pick the same process add it twice.
        if (named != tap.description.exclusive) tapped.push_back(process.id);
      }
    }
  }
  return tapped;
}

const SimulatedDevice* SimulatedAudioHardware::find(AudioObjectID id) const {
  for (const SimulatedDevice& device : devices_)
    if (device.id == id) return &device;
  return nullptr;
}

// Builds the bytes of numeric and list properties for has_property and the two data getters, which
// hold lock_. Text properties come out as unknown here and are handled by get_property_string. The
// id is tried as system object, process, tap, aggregate and device in that order; an id that
// matches none of them gives kAudioHardwareBadObjectError.
SimulatedAudioHardware::Value SimulatedAudioHardware::property(AudioObjectID object,
                                                               const AudioObjectPropertyAddress& address) const {
  const Value unknown{kAudioHardwareUnknownPropertyError, {}, false};
  if (object == kAudioObjectSystemObject) {
    if (address.mSelector == kAudioHardwarePropertyDevices) {
      // Ids are packed one after another, 4 bytes each, so three devices give 12 bytes. Having no
      // devices is a success with no bytes.
      std::vector<std::uint8_t> bytes;
      for (const SimulatedDevice& device : devices_) {
        auto id = bytes_of(device.id);
        bytes.insert(bytes.end(), id.begin(), id.end());
      }
      return {noErr, std::move(bytes), true};
    }
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice) {
      // An unset default has its own error, so a reader can tell it from a selector that is not
      // known; has_property says false to both.
      if (!default_input_) return {kAudioHardwareUnspecifiedError, {}, false};
      return {noErr, bytes_of(*default_input_), false};
    }
    if (address.mSelector == kAudioHardwarePropertyProcessObjectList) {
      std::vector<std::uint8_t> bytes;
      for (const SimulatedProcess& process : processes_) {
        auto id = bytes_of(process.id);
        bytes.insert(bytes.end(), id.begin(), id.end());
      }
      return {noErr, std::move(bytes), true};
    }
    if (address.mSelector == kAudioHardwarePropertyDefaultOutputDevice) {
      if (!default_output_) return {kAudioHardwareUnspecifiedError, {}, false};
      return {noErr, bytes_of(*default_output_), false};
    }
    return unknown;
  }
  if (const SimulatedProcess* process = find_process(object)) {
    switch (address.mSelector) {
      case kAudioProcessPropertyPID:
        // An entry without a pid stays in the process list but its pid cannot be read.
        if (!process->pid) return unknown;
        return {noErr, bytes_of(*process->pid), false};
      case kAudioProcessPropertyIsRunningOutput:
        return {noErr, bytes_of(static_cast<std::uint32_t>(process->runningOutput ? 1 : 0)), false};
      case kAudioProcessPropertyIsRunningInput:
        return {noErr, bytes_of(static_cast<std::uint32_t>(process->runningInput ? 1 : 0)), false};
      default:
        return unknown;
    }
  }
  if (taps_.count(object)) {
    if (address.mSelector != kAudioTapPropertyFormat || !tap_behaviour_.formatReadable) return unknown;
    return {noErr, bytes_of(tap_format()), false};
  }
  if (auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
    if (address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
      // Once the script has run out, or if there never was one, an aggregate reads as alive.
      if (alive_readings_.empty()) return {noErr, bytes_of(std::uint32_t{1}), false};
      // Looked at without removing it, because size queries and has_property also come through
      // here and must not use up a reading.
      const std::optional<bool> reading = alive_readings_.front();  // taken by get_property_data
      if (!reading) return {kAudioHardwareUnspecifiedError, {}, false};
      return {noErr, bytes_of(static_cast<std::uint32_t>(*reading ? 1 : 0)), false};
    }
    // The rate is the aggregate's own, and without one the property counts as unknown.
    if (address.mSelector != kAudioDevicePropertyNominalSampleRate || !aggregate->second.rate) return unknown;
    return {noErr, bytes_of(*aggregate->second.rate), false};
  }
  const SimulatedDevice* device = find(object);
  if (!device) return {kAudioHardwareBadObjectError, {}, false};
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      // A device without input streams answers as if the property did not exist, and so does a
      // query in another scope.
      if (!is_input_scope(address) || device->input_stream_channels.empty()) return unknown;
      return {noErr, encode_stream_configuration(device->input_stream_channels), true};
    case kAudioDevicePropertyTransportType:
      if (!device->transport) return unknown;
      return {noErr, bytes_of(*device->transport), false};
    case kAudioDevicePropertyNominalSampleRate:
      if (!device->nominal_rate) return unknown;
      return {noErr, bytes_of(*device->nominal_rate), false};
    case kAudioDevicePropertyDeviceIsAlive:
      return {noErr, bytes_of(static_cast<std::uint32_t>(device->alive ? 1 : 0)), false};
    case kAudioStreamPropertyVirtualFormat: {
      if (!is_input_scope(address) || !device->input_format) return unknown;
      std::uint32_t channels = 0;
      // The format covers the streams together: streams of 2 and 1 channels give 3, and at 24 bits
      // a frame is 24 / 8 * 3 = 9 bytes.
      for (int stream : device->input_stream_channels) channels += static_cast<std::uint32_t>(stream);
      AudioStreamBasicDescription format;
      // An unset rate is reported as 0 rather than failing the whole format.
      format.mSampleRate = device->nominal_rate.value_or(0.0);
      format.mFormatID = kAudioFormatLinearPCM;
      format.mFormatFlags = kAudioFormatFlagIsPacked | (device->input_format->isFloat ? kAudioFormatFlagIsFloat : 0u);
      format.mBitsPerChannel = device->input_format->bits;
      format.mChannelsPerFrame = channels;
      format.mFramesPerPacket = 1;
      format.mBytesPerFrame = format.mBitsPerChannel / 8 * channels;
      format.mBytesPerPacket = format.mBytesPerFrame;
      return {noErr, bytes_of(format), false};
    }
    default:
      return unknown;
  }
}

// Text properties are answered first, from whether the text is there, because property() would
// call them unknown. What is left exists exactly when property() can read it at this moment, so a
// scripted read failure also makes the aggregate's alive property look absent.
bool SimulatedAudioHardware::has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  std::lock_guard guard(lock_);
  if (const SimulatedProcess* process = find_process(object); process && address.mSelector == kAudioProcessPropertyBundleID)
    return process->bundleId.has_value();
  if (taps_.count(object) && address.mSelector == kAudioTapPropertyUID) return tap_behaviour_.uidReadable;
  if (aggregates_.count(object) &&
      (address.mSelector == kAudioDevicePropertyDeviceUID || address.mSelector == kAudioObjectPropertyName))
    return true;
  if (object != kAudioObjectSystemObject && !find_process(object) && !taps_.count(object) && !aggregates_.count(object)) {
    const SimulatedDevice* device = find(object);
    if (!device) return false;
    if (address.mSelector == kAudioDevicePropertyDeviceUID) return device->uid.has_value();
    if (address.mSelector == kAudioObjectPropertyName) return device->name.has_value();
  }
  return property(object, address).status == noErr;
}

// On failure size keeps its old value. The lock is released before the caller reads the data, so a
// list may have changed length by then.
OSStatus SimulatedAudioHardware::get_property_data_size(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address,
                                                        std::uint32_t& size) const {
  std::lock_guard guard(lock_);
  Value value = property(object, address);
  if (value.status == noErr) size = static_cast<std::uint32_t>(value.bytes.size());
  return value.status;
}

OSStatus SimulatedAudioHardware::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t& size, void* data) const {
  std::lock_guard guard(lock_);
  Value value = property(object, address);
  // Each data read of an aggregate's alive state uses up one scripted reading, even one that
  // reports an error or finds too little room. The value was already built above, so removing the
  // reading cannot change it.
  if (aggregates_.count(object) && address.mSelector == kAudioDevicePropertyDeviceIsAlive && !alive_readings_.empty())
    alive_readings_.erase(alive_readings_.begin());
  if (value.status != noErr) return value.status;
  // A fixed-size value needs all its room; an array is cut to what fits.
  if (!value.is_array && size < value.bytes.size()) return kAudioHardwareBadPropertySizeError;
  // With room for 8 bytes, a list of three 4-byte ids yields the first two and size stays 8; with
  // room for 64 it yields all three and size becomes 12.
  size = static_cast<std::uint32_t>(std::min<std::size_t>(size, value.bytes.size()));
  std::memcpy(data, value.bytes.data(), size);
  return noErr;
}

// Tries the same kinds of object in the same order as property(), and leaves text untouched on
// failure. Once an id is matched the search ends there, so a process asked for a device property
// gets an unknown-property error and is not looked up as a device.
OSStatus SimulatedAudioHardware::get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                     std::optional<std::string>& text) const {
  std::lock_guard guard(lock_);
  if (const SimulatedProcess* process = find_process(object)) {
    if (address.mSelector != kAudioProcessPropertyBundleID || !process->bundleId)
      return kAudioHardwareUnknownPropertyError;
    text = process->bundleId;
    return noErr;
  }
  if (auto tap = taps_.find(object); tap != taps_.end()) {
    if (address.mSelector != kAudioTapPropertyUID || !tap_behaviour_.uidReadable)
      return kAudioHardwareUnknownPropertyError;
    text = tap->second.uid;
    return noErr;
  }
  if (auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
    const char* key = address.mSelector == kAudioDevicePropertyDeviceUID ? "uid"
                      : address.mSelector == kAudioObjectPropertyName   ? "name"
                                                                        : nullptr;
    // An aggregate has no text of its own: both answers come from the description it was created
    // with, and a missing or non-string member is an unknown property.
    const JsonValue* value = key ? find_member(aggregate->second.description, key) : nullptr;
    if (!value || !value->as_string()) return kAudioHardwareUnknownPropertyError;
    text = *value->as_string();
    return noErr;
  }
  const SimulatedDevice* device = object == kAudioObjectSystemObject ? nullptr : find(object);
  if (!device) return kAudioHardwareBadObjectError;
  if (address.mSelector == kAudioDevicePropertyDeviceUID && device->uid) {
    text = device->uid;
    return noErr;
  }
  if (address.mSelector == kAudioObjectPropertyName && device->name) {
    text = device->name;
    return noErr;
  }
  return kAudioHardwareUnknownPropertyError;
}

// Registers a block for one object and address. The object must exist now, but the listener stays
// registered after the object goes away, until it is removed. A tap's id is not accepted here.
OSStatus SimulatedAudioHardware::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                       std::shared_ptr<DispatchQueue> queue,
                                                       AudioObjectPropertyListenerBlock block) {
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  std::lock_guard guard(lock_);
  if (object != kAudioObjectSystemObject && !find(object) && !find_process(object) && !aggregates_.count(object))
    return kAudioHardwareBadObjectError;
  // Duplicates are kept, so a block added twice is called twice for each change and needs two
  // removals.
  listeners_.push_back({object, address, std::move(queue), std::move(block)});
  return noErr;
}

// Object, address, queue and block must all equal those given when adding, so the caller has to
// keep the same block. One match is removed for each call. A notification already queued holds its
// own copy of the block and still runs afterwards.
OSStatus SimulatedAudioHardware::remove_property_listener(AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          std::shared_ptr<DispatchQueue> queue,
                                                          AudioObjectPropertyListenerBlock block) {
  std::lock_guard guard(lock_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->object == object && it->address == address && it->queue == queue && it->block == block) {
      listeners_.erase(it);
      return noErr;
    }
  }
  return kAudioHardwareUnknownPropertyError;
}

// Compares the selector alone, as notify does, so the count is the number of blocks one such
// change would post.
int SimulatedAudioHardware::listener_count(AudioObjectID object, std::uint32_t selector) const {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const Listener& listener : listeners_)
    if (listener.object == object && listener.address.mSelector == selector) ++count;
  return count;
}

// Called with lock_ held; the blocks run later on their own queues.
void SimulatedAudioHardware::notify(AudioObjectID object, AudioObjectPropertyAddress address) {
  for (const Listener& listener : listeners_) {
    // Scope and element are ignored, so a listener hears of a change to its selector whatever
    // scope it registered for.
    if (listener.object != object || listener.address.mSelector != address.mSelector) continue;
    // The block gets the address of the change, not the one it registered. The span points into
    // this closure and is good only during the call.
    listener.queue->async([block = listener.block, object, address] { (*block)(object, {&address, 1}); });
  }
}

// Replaces the whole device list. Going from devices 1 and 2 to 2 and 3 posts an alive change for
// 1 and then one list change; the list change is posted even if nothing differs.
void SimulatedAudioHardware::set_devices(std::vector<SimulatedDevice> devices) {
  std::lock_guard guard(lock_);
  std::set<AudioObjectID> kept;
  for (const SimulatedDevice& device : devices) kept.insert(device.id);
  std::vector<AudioObjectID> gone;
  for (const SimulatedDevice& device : devices_)
    if (!kept.count(device.id)) gone.push_back(device.id);
  // The missing ids had to be worked out before this line overwrites the old list. Listeners that
  // read a gone device back get kAudioHardwareBadObjectError, since reading waits for lock_ and
  // finds the new list.
  devices_ = std::move(devices);
  // A device that goes away stops delivering and reports itself dead first.
  for (AudioObjectID id : gone) {
    // Only the timers end. The procedures stay registered and still count as running until their
    // owner stops or destroys them.
    for (auto& [proc_id, proc] : procs_)
      if (proc.device == id && proc.signal_timer) proc.signal_timer->cancel();
    notify(id, {kAudioDevicePropertyDeviceIsAlive});
  }
  notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDevices});
}

// The id is stored without checking that such a device exists, and listeners hear of it even when
// it is the same as before.
void SimulatedAudioHardware::set_default_input(std::optional<AudioObjectID> id) {
  std::lock_guard guard(lock_);
  default_input_ = id;
  notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultInputDevice});
}

// Marking a device dead cancels its signal timers. Marking it alive again does not bring them
// back; that takes another device_start.
void SimulatedAudioHardware::set_alive(AudioObjectID id, bool alive) {
  std::lock_guard guard(lock_);
  for (SimulatedDevice& device : devices_)
    if (device.id == id) device.alive = alive;
  if (!alive)
    for (auto& [proc_id, proc] : procs_)
      if (proc.device == id && proc.signal_timer) proc.signal_timer->cancel();
  notify(id, {kAudioDevicePropertyDeviceIsAlive});
}

// A signal already running took its rate when it started and keeps it, so the new value shows in
// property reads now and in the sound from the next start.
void SimulatedAudioHardware::set_nominal_rate(AudioObjectID id, double rate) {
  std::lock_guard guard(lock_);
  for (SimulatedDevice& device : devices_)
    if (device.id == id) device.nominal_rate = rate;
  notify(id, {kAudioDevicePropertyNominalSampleRate});
}

std::vector<SimulatedDevice> SimulatedAudioHardware::devices() const {
  std::lock_guard guard(lock_);
  return devices_;
}

// Registers a block without starting it. proc is 0 after any failure. Aggregates skip the alive
// check and the scripted status, which belong to plain devices.
OSStatus SimulatedAudioHardware::create_io_proc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                                                AudioDeviceIOBlock block, AudioDeviceIOProcID& proc) {
  std::lock_guard guard(lock_);
  proc = 0;
  const SimulatedDevice* found = find(device);
  const bool aggregate = aggregates_.count(device) > 0;
  if (!aggregate && (!found || !found->alive)) return kAudioHardwareBadDeviceError;
  if (found && found->io_proc_status != noErr) return found->io_proc_status;
  if (!queue || !block) return kAudioHardwareIllegalOperationError;
  // The gate lives apart from the Proc so that cycles still waiting on the queue can find out that
  // the procedure has been stopped or destroyed.
  auto gate = std::make_shared<ProcGate>();
  gate->block = std::move(block);
  proc = next_proc_++;
  procs_[proc] = Proc{device, std::move(queue), std::move(gate), nullptr};
  return noErr;
}

// A procedure can be started only on the device it was created for. Aggregates get the mixed sound
// of their tapped processes, plain devices their own configured signal.
OSStatus SimulatedAudioHardware::device_start(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard guard(lock_);
  auto it = procs_.find(id);
  if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadDeviceError;
  if (aggregates_.count(device)) {
    it->second.gate->running = true;
    start_tap_signal(id, it->second, device);
    return noErr;
  }
  const SimulatedDevice* found = find(device);
  if (!found) return kAudioHardwareBadDeviceError;
  // A scripted start failure returns before the gate is marked running, so the procedure does not
  // count as started.
  if (found->start_status != noErr) return found->start_status;
  it->second.gate->running = true;
  start_signal(id, it->second, *found);
  return noErr;
}

// Stops new cycles and makes queued ones skip the block, as they check the gate when they run. It
// does not wait for a block already in progress; destroy_io_proc does.
OSStatus SimulatedAudioHardware::device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard guard(lock_);
  auto it = procs_.find(id);
  if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadDeviceError;
  if (it->second.signal_timer) it->second.signal_timer->cancel();
  it->second.signal_timer.reset();
  it->second.gate->running = false;
  return noErr;
}

OSStatus SimulatedAudioHardware::destroy_io_proc(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<ProcGate> gate;
  {
    std::lock_guard guard(lock_);
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadDeviceError;
    if (it->second.signal_timer) it->second.signal_timer->cancel();
    // The gate is kept alive past the erase, and lock_ is released before waiting on it. A block
    // in progress may call back into this object, and waiting with lock_ held would leave both
    // sides stuck.
    gate = it->second.gate;
    procs_.erase(it);
  }
  // Waits for a cycle in progress, so the block is never called after this returns.
  std::lock_guard closing(gate->lock);
  // Cycles still on the queue share this gate, find it closed and do nothing. Dropping the block
  // also frees what it captured.
  gate->open = false;
  gate->running = false;
  gate->block = nullptr;
  return noErr;
}

// Goes by the gate, not the timer, so a started procedure whose device has no signal still counts.
int SimulatedAudioHardware::running_procs(AudioObjectID device) const {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const auto& [id, proc] : procs_)
    if (proc.device == device && proc.gate->running) ++count;
  return count;
}

// Queues one buffer cycle on the procedure's own queue. Callers hold lock_, but the block runs
// without it and so can call back into this object. channels needs an entry for each stream.
void SimulatedAudioHardware::post_cycle(const Proc& proc, std::vector<std::vector<float>> streams,
                                        std::vector<std::uint32_t> channels, AudioTimeStamp time) {
  proc.queue->async([gate = proc.gate, streams = std::move(streams), channels = std::move(channels), time]() mutable {
    std::vector<AudioBuffer> buffers(streams.size());
    for (std::size_t k = 0; k < streams.size(); ++k) {
      buffers[k].mNumberChannels = channels[k];
      // 512 frames of two channels are 1024 floats, or 4096 bytes.
      buffers[k].mDataByteSize = static_cast<std::uint32_t>(streams[k].size() * sizeof(float));
      // The data belongs to this closure, so the block must copy what it wants to keep beyond the
      // call.
      buffers[k].mData = streams[k].empty() ? nullptr : streams[k].data();
    }
    std::lock_guard guard(gate->lock);
    // The gate stays locked during the call, which is what lets destroy_io_proc wait for the block
    // to finish.
    if (gate->open && gate->running && gate->block) gate->block(buffers, time);
  });
}

// Hands given samples to the procedures of one device, outside any timer. An unknown device is
// ignored. Procedures that are not started also get a cycle queued, and their gate turns it away.
void SimulatedAudioHardware::deliver(AudioObjectID device, std::vector<std::vector<float>> streams,
                                     AudioTimeStamp time) {
  std::lock_guard guard(lock_);
  const SimulatedDevice* found = find(device);
  const bool aggregate = aggregates_.count(device) > 0;
  if (!found && !aggregate) return;
  std::vector<std::uint32_t> channels;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    if (aggregate) channels.push_back(tap_format().mChannelsPerFrame);
    else channels.push_back(k < found->input_stream_channels.size()
                                ? static_cast<std::uint32_t>(found->input_stream_channels[k])
                                : 1u);
  }
  for (const auto& [id, proc] : procs_)
    if (proc.device == device) post_cycle(proc, streams, channels, time);
}

// Called with lock_ held.
void SimulatedAudioHardware::start_signal(AudioDeviceIOProcID id, Proc& proc, const SimulatedDevice& device) {
  const SimulatedSignal signal = device.signal;
  const double rate = device.nominal_rate.value_or(0.0);
  // No signal is a valid setup: the procedure counts as started but receives only what deliver
  // sends. The negated test also catches a rate that is not a number.
  if (signal.kind == SimulatedSignal::Kind::none || !(rate > 0) || signal.bufferFrames == 0) return;
  std::vector<std::uint32_t> channels;
  for (int stream : device.input_stream_channels) channels.push_back(static_cast<std::uint32_t>(stream));
  start_generator(id, proc, rate, signal.bufferFrames, channels,
                  [signal, rate, channels](std::uint64_t frame, std::vector<std::vector<float>>& streams) {
                    // Kinds other than sine leave the buffers as they came, filled with zeros, so
                    // they deliver silence at the normal pace.
                    if (signal.kind != SimulatedSignal::Kind::sine) return;
                    // The phase gained in one frame: 480 Hz at 48000 frames a second repeats after
                    // 100 frames.
                    const double step = 2.0 * std::numbers::pi * signal.frequency / rate;
                    for (std::uint32_t i = 0; i < signal.bufferFrames; ++i) {
                      const auto value = static_cast<float>(
                          signal.amplitude * std::sin(step * static_cast<double>((frame + i) % 1000000000)));
                      for (std::size_t k = 0; k < streams.size(); ++k)
                        for (std::uint32_t c = 0; c < channels[k]; ++c) streams[k][i * channels[k] + c] = value;
                    }
                  });
}

// Called with lock_ held. The tap delivers what its processes play right now, mixed.
void SimulatedAudioHardware::start_tap_signal(AudioDeviceIOProcID id, Proc& proc, AudioObjectID aggregate) {
  const double rate = tap_behaviour_.rate;
  const std::uint32_t frames = tap_behaviour_.bufferFrames;
  if (!(rate > 0) || frames == 0) return;
  // The channel count is settled at the start, so describing a tap anew later changes who is heard
  // but not the buffer layout.
  std::uint32_t channels = 2;
  for (const auto& [tap_id, tap] : taps_)
    if (tap.description.mono) channels = 1;
  // The timer belongs to this object and its handler holds this closure, so a strong pointer here
  // would keep the object alive in a circle.
  std::weak_ptr<SimulatedAudioHardware> weak = weak_from_this();
  start_generator(id, proc, rate, frames, {channels},
                  [weak, aggregate, rate, frames, channels](std::uint64_t frame,
                                                            std::vector<std::vector<float>>& streams) {
                    auto self = weak.lock();
                    if (!self) return;
                    // Looked up again for each buffer, so a process that starts playing, or a
                    // changed tap description, is heard from the next buffer made. The tick
                    // already holds lock_, hence the helpers that do not take it.
                    for (AudioObjectID tapped : self->tapped_processes(aggregate)) {
                      const SimulatedProcess* process = self->find_process(tapped);
                      if (!process || !process->runningOutput) continue;
                      const double step = 2.0 * std::numbers::pi * process->frequency / rate;
                      for (std::uint32_t i = 0; i < frames; ++i) {
                        const auto value = static_cast<float>(
                            process->amplitude * std::sin(step * static_cast<double>((frame + i) % 1000000000)));
                        // Adding relies on the buffer starting at zero. The sum is not limited:
                        // two processes with amplitude 0.75 can reach 1.5.
                        for (std::uint32_t c = 0; c < channels; ++c) streams[0][i * channels + c] += value;
                      }
                    }
                  });
}

// Called with lock_ held. Each tick hands on every period that has passed since the start,
// stamped on one gapless timeline, so a late tick loses nothing.
void SimulatedAudioHardware::start_generator(AudioDeviceIOProcID id, Proc& proc, double rate, std::uint32_t frames,
                                             std::vector<std::uint32_t> channels, Generator generate) {
  // One serial queue serves the timers of all instances in the program, so their ticks run one
  // after another, apart from the queues the blocks run on.
  static const auto signal_queue = make_serial_queue("quillmarsh-audio.simulated.signal");
  // 480 frames at 48000 a second give 10 ms. Other sizes lose the fraction: 512 frames give
  // 10666666 ns.
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * frames / rate));
  struct Timeline {
    std::uint64_t startNs = 0;
    std::uint64_t frame = 0;
  };
  // Shared with the handler because it must remember, from one tick to the next, how many frames
  // have been handed on.
  auto timeline = std::make_shared<Timeline>(Timeline{time_->now_ns(), 0});
  // This object must be owned by a shared_ptr; otherwise the weak pointer is empty and the ticks
  // deliver nothing.
  std::weak_ptr<SimulatedAudioHardware> weak = weak_from_this();
  // Times are worked out from the total frame count and not by adding up rounded periods, so
  // rounding does not build up over a long run.
  const auto at = [rate](const Timeline& line, std::uint64_t frame) {
    return line.startNs + static_cast<std::uint64_t>(static_cast<double>(frame) * 1e9 / rate);
  };
  proc.signal_timer = time_->every(*signal_queue, period, [weak, id, frames, channels, generate, timeline, at] {
    // Declared before the guard, so if this tick ends up holding the last reference, lock_ is
    // released before the object is destroyed.
    auto self = weak.lock();
    if (!self) return;
    const std::uint64_t now = self->time_->now_ns();
    std::lock_guard guard(self->lock_);
    // Looked up by id because the procedure may have been destroyed since this tick was scheduled;
    // a captured reference could dangle.
    auto it = self->procs_.find(id);
    if (it == self->procs_.end()) return;
    // A buffer is due once its last frame has passed. With 10 ms buffers, a first tick at 35 ms
    // hands on three, stamped 0, 10 and 20 ms. With 512 frames at 48000, the second tick comes at
    // 21333332 ns, just before that buffer ends at 21333333, so the third tick delivers it.
    while (at(*timeline, timeline->frame + frames) <= now) {
      std::vector<std::vector<float>> streams;
      for (std::uint32_t count : channels) streams.emplace_back(std::size_t{count} * frames, 0.0f);
      generate(timeline->frame, streams);
      post_cycle(it->second, std::move(streams), channels,
                 {at(*timeline, timeline->frame), kAudioTimeStampHostTimeValid});
      timeline->frame += frames;
    }
  });
}

// Replaces the process list and compares it with the old one by id. A process in both lists with a
// changed running flag gets its own notification; one that is new or gone shows up only through
// the list change posted at the end.
void SimulatedAudioHardware::set_processes(std::vector<SimulatedProcess> processes) {
  std::lock_guard guard(lock_);
  std::vector<SimulatedProcess> before = std::move(processes_);
  processes_ = std::move(processes);
  for (const SimulatedProcess& now : processes_) {
    for (const SimulatedProcess& was : before) {
      if (was.id != now.id) continue;
      if (was.runningOutput != now.runningOutput) notify(now.id, {kAudioProcessPropertyIsRunningOutput});
      if (was.runningInput != now.runningInput) notify(now.id, {kAudioProcessPropertyIsRunningInput});
    }
  }
  notify(kAudioObjectSystemObject, {kAudioHardwarePropertyProcessObjectList});
}

// Changes the running flags of one process, with no list notification. An unknown id changes
// nothing and tells nobody.
void SimulatedAudioHardware::set_process_running(AudioObjectID id, bool output, bool input) {
  std::lock_guard guard(lock_);
  for (SimulatedProcess& process : processes_) {
    if (process.id != id) continue;
    // Posting before the flags are stored is fine because lock_ is held: a listener that reads the
    // flag waits and sees the new value.
    if (process.runningOutput != output) notify(id, {kAudioProcessPropertyIsRunningOutput});
    if (process.runningInput != input) notify(id, {kAudioProcessPropertyIsRunningInput});
    process.runningOutput = output;
    process.runningInput = input;
  }
}

std::vector<SimulatedProcess> SimulatedAudioHardware::processes() const {
  std::lock_guard guard(lock_);
  return processes_;
}

void SimulatedAudioHardware::set_default_output(std::optional<AudioObjectID> id) {
  std::lock_guard guard(lock_);
  default_output_ = id;
  notify(kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice});
}

// Applies to later calls and starts. Aggregates that exist keep the rate they were created with, a
// running tap signal keeps its rate and buffer size, and no listener is told.
void SimulatedAudioHardware::set_tap_behaviour(SimulatedTapBehaviour behaviour) {
  std::lock_guard guard(lock_);
  tap_behaviour_ = behaviour;
}

// Unlike set_tap_behaviour, this reaches the aggregates that already exist as well as later ones,
// and tells their listeners. Passing no rate makes the property unreadable. The pace of a running
// tap signal comes from another setting and does not change.
void SimulatedAudioHardware::set_aggregate_rate(std::optional<double> rate) {
  std::lock_guard guard(lock_);
  tap_behaviour_.aggregateRate = rate;
  for (auto& [id, aggregate] : aggregates_) {
    aggregate.rate = rate;
    notify(id, {kAudioDevicePropertyNominalSampleRate});
  }
}

std::vector<SimulatedTap> SimulatedAudioHardware::taps() const {
  std::lock_guard guard(lock_);
  std::vector<SimulatedTap> live;
  for (const auto& [id, tap] : taps_) live.push_back(tap);
  return live;
}

// Sets the answers to the next alive reads, replacing those left over. A script of true, empty,
// false gives 1, then an error, then 0, and after that 1 again. Aggregates share the one script,
// so reads of different aggregates draw from the same list.
void SimulatedAudioHardware::script_aggregate_alive(std::vector<std::optional<bool>> readings) {
  std::lock_guard guard(lock_);
  alive_readings_ = std::move(readings);
}

std::size_t SimulatedAudioHardware::scripted_alive_readings_left() const {
  std::lock_guard guard(lock_);
  return alive_readings_.size();
}

// Tells listeners that the alive state of each aggregate may have changed. Passing false sends the
// same notice while the sound goes on, as a false alarm would. What a listener then reads comes
// from the script, not from this argument.
void SimulatedAudioHardware::announce_aggregate_death(bool dead) {
  std::lock_guard guard(lock_);
  if (dead)
    for (auto& [id, proc] : procs_)
      if (aggregates_.count(proc.device) && proc.signal_timer) proc.signal_timer->cancel();
  for (const auto& [id, aggregate] : aggregates_) notify(id, {kAudioDevicePropertyDeviceIsAlive});
}

std::vector<JsonObject> SimulatedAudioHardware::aggregates() const {
  std::lock_guard guard(lock_);
  std::vector<JsonObject> live;
  for (const auto& [id, aggregate] : aggregates_) live.push_back(aggregate.description);
  return live;
}

// Only a tap's description can be written. A rejected write changes neither the description nor
// the write count.
OSStatus SimulatedAudioHardware::set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t size, const void* data) {
  std::lock_guard guard(lock_);
  auto tap = taps_.find(object);
  if (tap == taps_.end()) return kAudioHardwareBadObjectError;
  if (address.mSelector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
  // The data is a pointer to the description, not the description itself, so size is that of a
  // pointer.
  if (size != sizeof(const CATapDescription*) || data == nullptr) return kAudioHardwareBadPropertySizeError;
  if (tap_behaviour_.describeStatus != noErr) return tap_behaviour_.describeStatus;
  const CATapDescription* description = nullptr;
  std::memcpy(&description, data, sizeof description);
  if (description == nullptr) return kAudioHardwareIllegalOperationError;
  // Copied, so the caller's object may go away afterwards. A running signal picks up the new
  // process list with the next buffer it makes.
  tap->second.description = *description;
  ++tap->second.descriptionWrites;
  return noErr;
}

OSStatus SimulatedAudioHardware::create_process_tap(const CATapDescription& description, AudioObjectID& tap) {
  std::lock_guard guard(lock_);
  tap = 0;
  if (tap_behaviour_.createStatus != noErr) return tap_behaviour_.createStatus;
  // Taps and aggregates draw ids from the same counter, so a tap and an aggregate do not get the
  // same id.
  tap = next_object_++;
  // The description's uuid becomes the uid by which an aggregate's tap list refers to this tap.
  taps_[tap] = SimulatedTap{tap, description.uuid, description, 0};
  return noErr;
}

// An aggregate that lists this tap is left alone; it goes on delivering buffers, without the sound
// this tap brought in.
OSStatus SimulatedAudioHardware::destroy_process_tap(AudioObjectID tap) {
  std::lock_guard guard(lock_);
  return taps_.erase(tap) ? noErr : kAudioHardwareBadObjectError;
}

// Stores the description as given. Its tap list is not checked here, because the uids are looked
// up when sound is made, so a tap may also be created afterwards.
OSStatus SimulatedAudioHardware::create_aggregate_device(const JsonObject& description, AudioObjectID& device) {
  std::lock_guard guard(lock_);
  device = 0;
  if (tap_behaviour_.aggregateStatus != noErr) return tap_behaviour_.aggregateStatus;
  device = next_object_++;
  aggregates_[device] = Aggregate{description, tap_behaviour_.aggregateRate};
  return noErr;
}

OSStatus SimulatedAudioHardware::destroy_aggregate_device(AudioObjectID device) {
  std::lock_guard guard(lock_);
  if (!aggregates_.erase(device)) return kAudioHardwareBadDeviceError;
  // Its IO procedures stop with it.
  for (auto& [id, proc] : procs_) {
    // The procedures stay registered, so their owner can still call destroy_io_proc and get a
    // success, but device_start now fails because the aggregate is gone.
    if (proc.device != device) continue;
    if (proc.signal_timer) proc.signal_timer->cancel();
    proc.gate->running = false;
  }
  return noErr;
}

}  // namespace qmaudio::platform
