#pragma once
// The hardware audio layer: audio objects with properties read by four-character
// selector, property-change listener blocks, and IO procedures that deliver input
// buffers on a queue. Property values keep the layer's own byte layouts (a stream
// configuration is an audio buffer list, a stream format a 40-byte description), so the
// code that reads them is the same whatever stands behind this interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/os/dispatch.h"

namespace qmaudio {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
// Identifies an installed IO procedure; 0 is none.
using AudioDeviceIOProcID = std::uint64_t;

constexpr std::uint32_t four_char_code(const char (&text)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(four_char_code("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(four_char_code("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(four_char_code("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(four_char_code("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(four_char_code("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(four_char_code("!dev"));

inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = four_char_code("glob");
inline constexpr std::uint32_t kAudioDevicePropertyScopeInput = four_char_code("inpt");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

inline constexpr std::uint32_t kAudioHardwarePropertyDevices = four_char_code("dev#");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = four_char_code("dIn ");
inline constexpr std::uint32_t kAudioDevicePropertyStreamConfiguration = four_char_code("slay");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = four_char_code("uid ");
inline constexpr std::uint32_t kAudioObjectPropertyName = four_char_code("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyTransportType = four_char_code("tran");
inline constexpr std::uint32_t kAudioDevicePropertyNominalSampleRate = four_char_code("nsrt");
inline constexpr std::uint32_t kAudioStreamPropertyVirtualFormat = four_char_code("sfmt");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsAlive = four_char_code("livn");

// Process objects, process taps and the system's default output.
inline constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = four_char_code("prs#");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = four_char_code("dOut");
inline constexpr std::uint32_t kAudioProcessPropertyPID = four_char_code("ppid");
inline constexpr std::uint32_t kAudioProcessPropertyBundleID = four_char_code("pbid");
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningOutput = four_char_code("piro");
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningInput = four_char_code("piri");
inline constexpr std::uint32_t kAudioHardwarePropertyServiceRestarted = four_char_code("srst");
inline constexpr std::uint32_t kAudioTapPropertyFormat = four_char_code("tfmt");
inline constexpr std::uint32_t kAudioTapPropertyUID = four_char_code("tuid");
inline constexpr std::uint32_t kAudioTapPropertyDescription = four_char_code("tdsc");

inline constexpr std::uint32_t kAudioFormatLinearPCM = four_char_code("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector = 0;
  std::uint32_t mScope = kAudioObjectPropertyScopeGlobal;
  std::uint32_t mElement = kAudioObjectPropertyElementMain;
  bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// One buffer of an audio buffer list: interleaved 32-bit float samples of its channels.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// The head of an audio buffer list: a count, then that many AudioBuffer records.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];
};

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioTimeStamp {
  std::uint64_t mHostTime = 0;  // host-clock ticks
  std::uint32_t mFlags = 0;
};

// What a process tap listens to: the output of exactly these process objects, mixed to
// stereo or mono. A private tap is seen only by its creator; an unmuted one leaves the
// processes audible on their own output. The tap-description property (written with
// set_property_data) carries the address of such an object, as the layer's object
// references do; the layer copies it during the call.
struct CATapDescription {
  std::vector<AudioObjectID> processes;
  bool mono = false;       // false: a stereo mixdown
  bool exclusive = false;  // true: every process except those listed
  bool isPrivate = false;
  int muteBehavior = 0;  // 0: unmuted
  std::string uuid;      // canonical upper-case text
  std::string name;
};

// Called with the object and the addresses that changed.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(AudioObjectID, std::span<const AudioObjectPropertyAddress>)>>;

// Called once per hardware cycle with the input buffers and their time stamp.
using AudioDeviceIOBlock = std::function<void(std::span<const AudioBuffer> input, const AudioTimeStamp& input_time)>;

class IAudioHardware {
 public:
  virtual ~IAudioHardware() = default;

  virtual bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) const = 0;
  virtual OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t& size) const = 0;
  // `size` holds the room at `data` and is set to the bytes written.
  virtual OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::uint32_t& size, void* data) const = 0;
  // Text properties are objects rather than bytes in every hardware layer, so they are
  // read on their own; `text` is left empty when the value holds no text.
  virtual OSStatus get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::optional<std::string>& text) const = 0;

  // A listener block is identified by its pointer: removal names the same block and queue.
  virtual OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::shared_ptr<DispatchQueue> queue,
                                         AudioObjectPropertyListenerBlock block) = 0;
  virtual OSStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::shared_ptr<DispatchQueue> queue,
                                            AudioObjectPropertyListenerBlock block) = 0;

  virtual OSStatus create_io_proc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue, AudioDeviceIOBlock block,
                                  AudioDeviceIOProcID& proc) = 0;
  virtual OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  virtual OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  // Once this returns, the procedure's block is never called again.
  virtual OSStatus destroy_io_proc(AudioObjectID device, AudioDeviceIOProcID proc) = 0;

  // Writes a settable property; `size` bytes at `data`.
  virtual OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::uint32_t size, const void* data) = 0;
  // A process tap is an audio object of its own (format, UID, description properties).
  virtual OSStatus create_process_tap(const CATapDescription& description, AudioObjectID& tap) = 0;
  virtual OSStatus destroy_process_tap(AudioObjectID tap) = 0;
  // An aggregate device from its description dictionary (the layer's aggregate-device
  // keys: "name", "uid", "private", "stacked", "tapautostart", "taps", ...); it runs IO
  // procedures like any device.
  virtual OSStatus create_aggregate_device(const JsonObject& description, AudioObjectID& device) = 0;
  virtual OSStatus destroy_aggregate_device(AudioObjectID device) = 0;
};

}  // namespace qmaudio
