#pragma once
// A hardware audio layer whose devices a test describes: names, UIDs, transports,
// rates, input streams and formats, a default input, scripted failures of the IO calls,
// property-change notifications when the description changes, and IO procedures fed
// either by the test (deliver) or by a generated signal while the device runs.
// It also holds audio processes (pid, bundle id, whether they play or record, the tone
// they play), a default output, and process taps with their private aggregate devices,
// which deliver the mix of the tapped processes' tones. Generated signals run on a time
// source, so a test may drive them with a clock of its own.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture-server/src/os/audio_hardware.h"
#include "capture-server/src/os/time_source.h"

namespace qmaudio::platform {

struct SimulatedStreamFormat {
  bool isFloat = true;
  std::uint32_t bits = 32;
};

// What a running device delivers by itself, one buffer of `bufferFrames` per period.
struct SimulatedSignal {
  enum class Kind { none, silence, sine };
  Kind kind = Kind::none;
  double frequency = 440.0;
  double amplitude = 0.25;
  std::uint32_t bufferFrames = 512;
};

// Device ids start at 2: 1 is the system object.
struct SimulatedDevice {
  SimulatedDevice() = default;
  SimulatedDevice(AudioObjectID device_id, std::vector<int> streams, std::optional<std::string> device_uid = {},
                  std::optional<std::string> device_name = {}, std::optional<std::uint32_t> transport_code = {},
                  std::optional<double> rate = {})
      : id(device_id),
        input_stream_channels(std::move(streams)),
        uid(std::move(device_uid)),
        name(std::move(device_name)),
        transport(transport_code),
        nominal_rate(rate) {}

  AudioObjectID id = 0;
  // Channels of each input stream; empty when the stream configuration is unreadable.
  std::vector<int> input_stream_channels;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<std::uint32_t> transport;  // four-character transport code
  std::optional<double> nominal_rate;
  std::optional<SimulatedStreamFormat> input_format = SimulatedStreamFormat{};  // nothing: unreadable
  bool alive = true;
  OSStatus io_proc_status = noErr;  // what creating an IO procedure answers
  OSStatus start_status = noErr;    // what starting the device answers
  SimulatedSignal signal;
};

// An audio process object; ids share the device id space, so keep them apart.
struct SimulatedProcess {
  AudioObjectID id = 0;
  std::optional<std::int32_t> pid;  // nothing: unreadable
  std::optional<std::string> bundleId;
  bool runningOutput = false;
  bool runningInput = false;
  // The sine it plays while running output.
  double frequency = 440.0;
  double amplitude = 0.25;
  std::int32_t ppid = 1;  // its parent in the simulated process table
};

// How process taps and their aggregate devices behave; statuses other than noErr refuse
// the call.
struct SimulatedTapBehaviour {
  OSStatus createStatus = noErr;     // creating a tap
  OSStatus aggregateStatus = noErr;  // creating an aggregate device
  OSStatus describeStatus = noErr;   // writing a tap's description
  SimulatedStreamFormat format{};    // the tap's sample format
  bool formatReadable = true;
  bool uidReadable = true;
  double rate = 48000.0;                     // the tap format's rate
  std::optional<double> aggregateRate = 48000.0;  // an aggregate's nominal rate; nothing: unreadable
  std::uint32_t bufferFrames = 480;
};

// A live tap as the layer holds it.
struct SimulatedTap {
  AudioObjectID id = 0;
  std::string uid;
  CATapDescription description;
  int descriptionWrites = 0;
};

class SimulatedAudioHardware final : public IAudioHardware,
                                     public std::enable_shared_from_this<SimulatedAudioHardware> {
 public:
  explicit SimulatedAudioHardware(std::shared_ptr<TimeSource> time = TimeSource::host());
  ~SimulatedAudioHardware() override;

  // Each change notifies the listeners of the properties it touches: the device list,
  // the default input, a device's liveness or nominal rate.
  void set_devices(std::vector<SimulatedDevice> devices);
  void set_default_input(std::optional<AudioObjectID> id);  // nothing: the query fails
  void set_alive(AudioObjectID device, bool alive);
  void set_nominal_rate(AudioObjectID device, double rate);
  std::vector<SimulatedDevice> devices() const;

  // The process list; changes notify the list and the running flags that changed.
  void set_processes(std::vector<SimulatedProcess> processes);
  void set_process_running(AudioObjectID process, bool output, bool input);
  std::vector<SimulatedProcess> processes() const;
  void set_default_output(std::optional<AudioObjectID> id);  // nothing: the query fails
  void set_tap_behaviour(SimulatedTapBehaviour behaviour);
  // Changes the nominal rate of every aggregate device (nothing: unreadable) and notifies.
  void set_aggregate_rate(std::optional<double> rate);
  std::vector<SimulatedTap> taps() const;
  // The description dictionaries of the live aggregate devices.
  std::vector<JsonObject> aggregates() const;
  // What the next readings of an aggregate device's liveness answer, in turn (nothing: the
  // read fails with an unspecified error); once used up, every aggregate is alive.
  void script_aggregate_alive(std::vector<std::optional<bool>> readings);
  std::size_t scripted_alive_readings_left() const;
  // A notice that the aggregate devices may have died, to their liveness listeners; with
  // `dead` their IO procedures deliver nothing more, as a device that has really gone.
  void announce_aggregate_death(bool dead = false);

  // Hands one cycle to every running IO procedure of the device (or aggregate device),
  // on its queue: one interleaved sample list per input stream (an empty list leaves that
  // buffer's samples absent), stamped with the given time.
  void deliver(AudioObjectID device, std::vector<std::vector<float>> streams, AudioTimeStamp time);
  // Running IO procedures of the device.
  int running_procs(AudioObjectID device) const;
  // Registered listeners for the object and selector.
  int listener_count(AudioObjectID object, std::uint32_t selector) const;

  bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address) const override;
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  std::uint32_t& size) const override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size,
                             void* data) const override;
  OSStatus get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::optional<std::string>& text) const override;
  OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::shared_ptr<DispatchQueue> queue, AudioObjectPropertyListenerBlock block) override;
  OSStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::shared_ptr<DispatchQueue> queue,
                                    AudioObjectPropertyListenerBlock block) override;
  OSStatus create_io_proc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue, AudioDeviceIOBlock block,
                          AudioDeviceIOProcID& proc) override;
  OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus destroy_io_proc(AudioObjectID device, AudioDeviceIOProcID proc) override;
  OSStatus set_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                             const void* data) override;
  OSStatus create_process_tap(const CATapDescription& description, AudioObjectID& tap) override;
  OSStatus destroy_process_tap(AudioObjectID tap) override;
  OSStatus create_aggregate_device(const JsonObject& description, AudioObjectID& device) override;
  OSStatus destroy_aggregate_device(AudioObjectID device) override;

 private:
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::shared_ptr<DispatchQueue> queue;
    AudioObjectPropertyListenerBlock block;
  };
  // Guards a procedure's block: once destroyed, a queued cycle finds it closed.
  struct ProcGate {
    std::recursive_mutex lock;
    bool open = true;
    std::atomic<bool> running{false};  // read without the lock: blocks may call back in
    AudioDeviceIOBlock block;
  };
  struct Proc {
    AudioObjectID device;
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<ProcGate> gate;
    std::shared_ptr<ScheduledWork> signal_timer;
  };
  struct Aggregate {
    JsonObject description;
    std::optional<double> rate;
  };
  // Fills one period's buffers (one list per stream) from the frame index on.
  using Generator = std::function<void(std::uint64_t frame, std::vector<std::vector<float>>& streams)>;

  struct Value {
    OSStatus status = noErr;
    std::vector<std::uint8_t> bytes;
    bool is_array = false;
  };
  Value property(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
  const SimulatedDevice* find(AudioObjectID id) const;
  void notify(AudioObjectID object, AudioObjectPropertyAddress address);
  void start_signal(AudioDeviceIOProcID id, Proc& proc, const SimulatedDevice& device);
  void start_tap_signal(AudioDeviceIOProcID id, Proc& proc, AudioObjectID aggregate);
  void start_generator(AudioDeviceIOProcID id, Proc& proc, double rate, std::uint32_t frames,
                       std::vector<std::uint32_t> channels, Generator generate);
  const SimulatedProcess* find_process(AudioObjectID id) const;
  std::vector<AudioObjectID> tapped_processes(AudioObjectID aggregate) const;
  AudioStreamBasicDescription tap_format() const;
  static void post_cycle(const Proc& proc, std::vector<std::vector<float>> streams, std::vector<std::uint32_t> channels,
                         AudioTimeStamp time);

  const std::shared_ptr<TimeSource> time_;
  mutable std::mutex lock_;
  std::vector<SimulatedDevice> devices_;
  std::vector<SimulatedProcess> processes_;
  std::optional<AudioObjectID> default_output_;
  SimulatedTapBehaviour tap_behaviour_;
  std::map<AudioObjectID, SimulatedTap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  mutable std::vector<std::optional<bool>> alive_readings_;  // read from the front
  AudioObjectID next_object_ = 0x10000;  // taps and aggregate devices
  std::optional<AudioObjectID> default_input_;
  std::vector<Listener> listeners_;
  std::map<AudioDeviceIOProcID, Proc> procs_;
  AudioDeviceIOProcID next_proc_ = 1;
};

// The layout of a stream configuration value: one buffer per stream.
std::vector<std::uint8_t> encode_stream_configuration(const std::vector<int>& stream_channels);

}  // namespace qmaudio::platform
