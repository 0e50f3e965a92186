/*
 * Owns the chain of hardware objects behind a tap: the process tap, the private aggregate device
 * that wraps it, and the IO procedure on that device. `create` builds the first two, `startIO`
 * adds the third, and `destroy` takes down whatever exists. Each id is recorded as soon as its
 * object is made, so teardown works from any half-built state.
 */
#include "capture-server/src/devices/tap_device.h"

#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/text/uuid_text.h"

namespace qmaudio {

std::string TapDevice::statusText(OSStatus status) { return CA::fourCC(static_cast<std::uint32_t>(status)); }

std::optional<CaptureError> TapDevice::create(const CATapDescription& description) {
  destroy();
  AudioObjectID tap = 0;
  OSStatus status = hardware_->create_process_tap(description, tap);
  if (status != noErr) return CaptureError{"AudioHardwareCreateProcessTap: " + statusText(status)};
  tapID_ = tap;
  description_ = description;

  AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof format;
  // A failed or short read leaves a zeroed format, which lacks the float flag and is therefore
  // refused by the next check.
  if (hardware_->get_property_data(tapID_, {kAudioTapPropertyFormat}, size, &format) != noErr || size != sizeof format)
    format = AudioStreamBasicDescription{};
  format_ = format;
  // The code that consumes the buffers casts them to float pointers, so any other sample format
  // must be turned away here.
  if ((format_.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || format_.mBitsPerChannel != 32) {
    destroy();
    return CaptureError{"unexpected tap format " + CA::fourCC(format.mFormatID) + " " +
                        std::to_string(format.mBitsPerChannel) + "-bit"};
  }

  // The aggregate refers to the tap by UID; if the tap's own cannot be read, the one asked for in
  // the description is used.
  const std::string tapUID = CA::string(*hardware_, tapID_, kAudioTapPropertyUID).value_or(description.uuid);
  const JsonObject aggregate{
      {"name", description.name},
      {"uid", std::string(kAggregateUIDPrefix) + random_uuid_text(true).value_or("")},
      {"private", true},
      {"stacked", false},
      {"tapautostart", true},
      {"taps", JsonArray{JsonObject{{"drift", true}, {"uid", tapUID}}}},
  };
  AudioObjectID device = 0;
  status = hardware_->create_aggregate_device(aggregate, device);
  if (status != noErr) {
    // Releases the tap made above, so a failed `create` leaves nothing behind.
    destroy();
    return CaptureError{"AudioHardwareCreateAggregateDevice: " + statusText(status)};
  }
  aggregateID_ = device;
  return std::nullopt;
}

std::optional<CaptureError> TapDevice::startIO(std::shared_ptr<DispatchQueue> queue, AudioDeviceIOBlock block) {
  AudioDeviceIOProcID proc = 0;
  OSStatus status = hardware_->create_io_proc(aggregateID_, std::move(queue), std::move(block), proc);
  if (status != noErr || proc == 0) return CaptureError{"AudioDeviceCreateIOProcIDWithBlock: " + statusText(status)};
  // Recorded before the device starts, so `destroy` also removes the procedure when `device_start`
  // fails. This method cleans up nothing itself; the caller must.
  procID_ = proc;
  status = hardware_->device_start(aggregateID_, proc);
  if (status != noErr) return CaptureError{"AudioDeviceStart: " + statusText(status)};
  return std::nullopt;
}

OSStatus TapDevice::describe(const std::vector<AudioObjectID>& processes) {
  if (!hasDescription()) return kAudioHardwareBadObjectError;
  CATapDescription changed = *description_;
  changed.processes = processes;
  // The property's value is a reference to a description, so the call passes the address of this
  // pointer and the size of a pointer, not of the struct.
  const CATapDescription* reference = &changed;
  const OSStatus status =
      hardware_->set_property_data(tapID_, {kAudioTapPropertyDescription}, sizeof reference, &reference);
  // Kept only on success, so the next change builds on the last description the hardware accepted.
  if (status == noErr) description_ = std::move(changed);
  return status;
}

void TapDevice::destroy() {
  // Teardown runs in reverse order of creation, as the procedure belongs to the aggregate and the
  // aggregate uses the tap. Cleared ids make a second call do nothing.
  if (procID_) {
    hardware_->device_stop(aggregateID_, *procID_);
    hardware_->destroy_io_proc(aggregateID_, *procID_);
    procID_.reset();
  }
  if (aggregateID_ != 0) {
    hardware_->destroy_aggregate_device(aggregateID_);
    aggregateID_ = 0;
  }
  if (tapID_ != 0) {
    hardware_->destroy_process_tap(tapID_);
    tapID_ = 0;
  }
  description_.reset();
}

TapDevice::Rates TapDevice::rates() const {
  const double nominal =
      CA::getFloat64(*hardware_, aggregateID_, {kAudioDevicePropertyNominalSampleRate}).value_or(0.0);
  // With a nominal 48000 and a tap format of 44100 the rate used is 48000; if the nominal rate
  // cannot be read it counts as 0 and 44100 is used.
  return {nominal, nominal > 0 ? nominal : format_.mSampleRate};
}

}  // namespace qmaudio
