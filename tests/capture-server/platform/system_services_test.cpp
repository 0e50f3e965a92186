/*
 * Checks the layer between the server and its operating system, once through a simulated machine
 * and once through the Linux services. A simulated machine starts as JSON text: the reader parses
 * it, from_scenario returns either a shared system or an error string, and the tests then query
 * that system through the same CA helpers that take the Linux audio object. Answers, scripted
 * changes and process exits arrive by callback, so a test waits on a semaphore with a time limit
 * before it reads what the callback wrote. The child process tests run real programs and real
 * signals.
 */
#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture-server/platform/linux/linux_system.h"
#include "capture-server/platform/simulated/simulated_system.h"
#include "capture-server/src/devices/core_audio.h"
#include "capture-server/src/devices/hal_input.h"
#include "capture-server/src/devices/input_device.h"
#include "capture-server/src/devices/process_objects.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/host_clock.h"
#include "capture-server/src/os/process.h"

namespace qmaudio {
namespace {

using namespace std::chrono_literals;

// Parsing takes the leading dotted numbers and stops at the first other character, so
// "6.8.0-40-generic" gives 6.8.0 and the 40 is never seen. A missing part counts as 0 ("5.15" is
// 5.15.0), and text without a leading number gives 0.0.0 instead of an error.
TEST(LinuxSystem, ReadsKernelReleases) {
  const std::pair<const char*, OSVersion> cases[] = {
      {"6.8.0-40-generic", {6, 8, 0}},
      {"6.18.44-fc-v1478", {6, 18, 44}},
      {"5.15", {5, 15, 0}},
      {"14.2.0", {14, 2, 0}},
      {"weird", {0, 0, 0}},
  };
  for (const auto& [text, want] : cases) {
    OSVersion got = platform::parse_kernel_release(text);
    EXPECT_EQ(got.text(), want.text()) << text;
  }
  // The minor number decides before the patch: 14.1.99 stays below 14.2 however high its patch is.
  EXPECT_TRUE((OSVersion{14, 2, 0}.at_least(14, 2)));
  EXPECT_FALSE((OSVersion{14, 1, 99}.at_least(14, 2)));
}

TEST(SimulatedSystem, ReadsAScenario) {
  auto scenario = read_json_object(R"({
    "os": "14.1.2", "microphone": "denied", "camera": "not_determined", "answers": {"camera": true},
    "inputs": [{"id": 5, "uid": "u", "name": "Mic", "transport": "usb ", "nominalRate": 44100, "streams": [1, 2]}],
    "defaultInput": 5,
    "applications": [{"pid": 10, "bundleId": "com.x", "name": "X", "policy": 1}]})");
  // The raw text must be valid JSON before the scenario can be judged; stopping here keeps the
  // dereference below from touching an empty optional.
  ASSERT_TRUE(scenario);
  auto made = platform::SimulatedSystem::from_scenario(*scenario);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::SimulatedSystem>>(made));
  auto system = std::get<std::shared_ptr<platform::SimulatedSystem>>(made);
  EXPECT_EQ(system->os_version().text(), "14.1.2");
  EXPECT_EQ(system->status(MediaType::audio), authorization_denied);
  EXPECT_EQ(CA::defaultInputDevice(*system->audio()), 5u);
  ASSERT_EQ(system->audio()->devices().size(), 1u);
  // "streams" holds the channel count of each stream, so [1, 2] is one device with two streams and
  // three channels in all.
  EXPECT_EQ(system->audio()->devices()[0].input_stream_channels, (std::vector<int>{1, 2}));
  // The transport word is packed one character per byte: 'u' 75, 's' 73, 'b' 62, blank 20. The
  // trailing blank in "usb " is needed to make up the four characters.
  EXPECT_EQ(system->audio()->devices()[0].transport, 0x75736220u);
  ASSERT_EQ(system->running_applications().size(), 1u);
  EXPECT_EQ(system->running_applications()[0].activation_policy, activation_accessory);

  DispatchSemaphore answered;
  bool granted = false;
  // The callback writes into locals by reference, so granted may be read only after the semaphore
  // has been signalled.
  system->request(MediaType::video, [&](bool value) {
    granted = value;
    answered.signal();
  });
  ASSERT_TRUE(answered.wait_for(5s));
  EXPECT_TRUE(granted);
  // The scripted answer also moves the stored status from not determined to authorized, and the
  // request is counted.
  EXPECT_EQ(system->status(MediaType::video), authorization_authorized);
  EXPECT_EQ(system->requests(MediaType::video), 1);
}

// Each text is a valid JSON object, so the refusal comes from from_scenario and not from the
// reader: a number for the version, an unknown permission word, an object where a list belongs,
// and a list item that is no object.
TEST(SimulatedSystem, RefusesMalformedScenarios) {
  for (const char* text : {R"({"os": 14})", R"({"microphone": "maybe"})", R"({"inputs": {}})", R"({"inputs": [1]})"}) {
    auto made = platform::SimulatedSystem::from_scenario(*read_json_object(text));
    EXPECT_TRUE(std::holds_alternative<std::string>(made)) << text;
  }
  // A file that cannot be read gives an error string too, so callers handle one kind of failure
  // for both.
  EXPECT_TRUE(std::holds_alternative<std::string>(platform::load_scenario_file("/nonexistent/scenario.json")));
}

TEST(SimulatedSystem, ScenarioDescribesDeviceFormatsFailuresAndChanges) {
  auto scenario = read_json_object(R"({
    "inputs": [{"id": 3, "uid": "a", "nominalRate": 48000, "streams": [2], "format": {"float": false, "bits": 16},
                "startStatus": "nope", "signal": {"kind": "sine", "bufferFrames": 64}},
               {"id": 4, "uid": "b", "nominalRate": 16000, "streams": [1], "format": null, "alive": false}],
    "openSettings": false, "answerDelayMs": 5, "answers": {"microphone": false},
    "changes": [{"afterMs": 10, "defaultInput": 4}, {"afterMs": 10, "removeDevice": 3}]})");
  ASSERT_TRUE(scenario);
  auto made = platform::SimulatedSystem::from_scenario(*scenario);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::SimulatedSystem>>(made));
  auto system = std::get<std::shared_ptr<platform::SimulatedSystem>>(made);
  auto devices = system->audio()->devices();
  ASSERT_EQ(devices.size(), 2u);
  // Device 3 describes its format and gets one; device 4 says null, which leaves the optional
  // empty.
  ASSERT_TRUE(devices[0].input_format);
  EXPECT_FALSE(devices[0].input_format->isFloat);
  EXPECT_EQ(devices[0].input_format->bits, 16u);
  // The status is written as four characters and compared after a cast, because OSStatus is signed
  // while the code is built from raw bytes.
  EXPECT_EQ(devices[0].start_status, static_cast<OSStatus>(four_char_code("nope")));
  EXPECT_EQ(devices[0].signal.kind, platform::SimulatedSignal::Kind::sine);
  EXPECT_EQ(devices[0].signal.bufferFrames, 64u);
  EXPECT_FALSE(devices[1].input_format);
  EXPECT_FALSE(devices[1].alive);
  EXPECT_FALSE(system->open_location("x"));

  // The scripted changes arrive on their own, and listeners hear of them.
  auto queue = make_serial_queue("test.changes");
  // Declared before the listener, so it is destroyed after it; the listener's callback holds a
  // reference to this semaphore.
  DispatchSemaphore changed;
  // The listener watches the device list, which changes when device 3 is removed. The new default
  // input is a different property, so it is polled for below.
  auto listener = CA::Listener::make(system->audio(), kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                                     kAudioObjectPropertyScopeGlobal, queue, [&] { changed.signal(); });
  ASSERT_TRUE(listener);
  ASSERT_TRUE(changed.wait_for(5s));
  // At most 500 rounds of 2 ms, about one second; the loop ends early once device 4 is the
  // default.
  for (int k = 0; k < 500 && CA::defaultInputDevice(*system->audio()) != 4u; ++k) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(CA::defaultInputDevice(*system->audio()), 4u);
  EXPECT_EQ(system->audio()->devices().size(), 1u);

  DispatchSemaphore answered;
  // Setting the status back to not determined makes the request a fresh question, which the
  // scenario answers with false after its delay; the status then ends as denied.
  system->set_status(MediaType::audio, authorization_not_determined);
  system->request(MediaType::audio, [&](bool granted) {
    EXPECT_FALSE(granted);
    answered.signal();
  });
  ASSERT_TRUE(answered.wait_for(5s));
  EXPECT_EQ(system->status(MediaType::audio), authorization_denied);
}

TEST(SimulatedSystem, ScenarioDescribesProcessesTapsAndTheirChanges) {
  // The text has no outer braces, so it can be closed at once for the first scenario and extended
  // with "changes" for the second.
  const std::string processes_and_tap = R"("processes": [{"id": 100, "pid": 501, "bundleId": "com.x", "runningOutput": true, "frequency": 660},
                  {"id": 101, "pid": 502}],
    "defaultOutput": 7,
    "tap": {"createStatus": "nope", "rate": 44100, "aggregateRate": 44100, "bufferFrames": 441})";
  // The two flags are running output and then running input. Process 101 gives no bundle id, which
  // reads as an empty string, and no flags, which read as false.
  const std::vector<AudioProcessInfo> before{{100, 501, "com.x", true, false}, {101, 502, "", false, false}};
  const std::vector<AudioProcessInfo> after{{101, 502, "", false, true}, {102, 503, "com.y", false, false}};
  {
    auto scenario = read_json_object("{" + processes_and_tap + "}");
    ASSERT_TRUE(scenario);
    auto made = platform::SimulatedSystem::from_scenario(*scenario);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::SimulatedSystem>>(made));
    auto system = std::get<std::shared_ptr<platform::SimulatedSystem>>(made);
    // Without "os" the version is the running kernel's, as on the real system.
    EXPECT_EQ(system->os_version().text(), platform::kernel_version().text());
    EXPECT_EQ(CA::getUInt32(*system->audio(), kAudioObjectSystemObject, {kAudioHardwarePropertyDefaultOutputDevice}), 7u);
    EXPECT_EQ(CoreAudioProcesses(system->audio(), true).processes(), before);
    EXPECT_EQ(system->audio()->processes().at(0).frequency, 660.0);
    // The tap's "createStatus" is returned by the call itself, so a scenario can script a refusal
    // without any change to the code under test.
    CATapDescription description;
    AudioObjectID tap = 0;
    EXPECT_EQ(system->audio()->create_process_tap(description, tap), static_cast<OSStatus>(four_char_code("nope")));
  }

  // The changes come one after another, in their order, however slowly the listing is asked
  // for: it sees each state on the way at most in turn, and ends at the last.
  auto scenario = read_json_object("{" + processes_and_tap + R"(,
    "changes": [{"afterMs": 10, "process": 101, "runningInput": true}, {"afterMs": 10, "removeProcess": 100},
                {"afterMs": 10, "addProcess": {"id": 102, "pid": 503, "bundleId": "com.y"}}]})");
  ASSERT_TRUE(scenario);
  auto made = platform::SimulatedSystem::from_scenario(*scenario);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::SimulatedSystem>>(made));
  auto system = std::get<std::shared_ptr<platform::SimulatedSystem>>(made);
  // The four states are the start, 101 gaining input, 100 removed, and 102 added. Each differs
  // from the one before by exactly one change.
  const std::vector<std::vector<AudioProcessInfo>> states{
      before, {{100, 501, "com.x", true, false}, {101, 502, "", false, true}}, {{101, 502, "", false, true}}, after};
  CoreAudioProcesses processes(system->audio(), true);
  std::size_t reached = 0;
  for (int k = 0; k < 2500 && reached + 1 < states.size(); ++k) {
    // The search begins at the last state reached, so seeing the same state again or skipping one
    // is fine, but going back is not: with reached at 1, a listing equal to the first state is not
    // found and the test fails.
    const auto at = std::find(states.begin() + static_cast<std::ptrdiff_t>(reached), states.end(), processes.processes());
    ASSERT_NE(at, states.end()) << "a listing out of the changes' order";
    reached = static_cast<std::size_t>(at - states.begin());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(processes.processes(), after);

  // Refused here are a process without an id, an object in place of the process list, a number as
  // the tap, and a change to process 100 in a scenario that lists no processes.
  for (const char* text : {R"({"processes": [{"pid": 1}]})", R"({"processes": {}})", R"({"tap": 3})",
                           R"({"changes": [{"afterMs": 1, "process": 100}]})"}) {
    auto refused = platform::SimulatedSystem::from_scenario(*read_json_object(text));
    EXPECT_TRUE(std::holds_alternative<std::string>(refused)) << text;
  }
}

TEST(LinuxSystem, HasNoInputDevicesAndOpensNoSettings) {
  SystemServices services = platform::make_linux_services();
  EXPECT_TRUE(CoreAudioInputs(services.audio).inputs().empty());
  EXPECT_EQ(CA::defaultInputDevice(*services.audio), std::nullopt);
  HALInput input(services.audio);
  // The device is made up, so starting must report an error, and the input must not count as
  // running afterwards.
  auto error = input.start(InputDevice{2, "x", "x", "usb", 48000.0, 1}, [](std::vector<float>, double, std::uint64_t) {});
  ASSERT_TRUE(error);
  EXPECT_FALSE(input.isRunning());
  EXPECT_FALSE(services.workspace->open_location("x-apple.systempreferences:x"));
  // No process does audio here, and nothing taps one.
  EXPECT_TRUE(CoreAudioProcesses(services.audio, true).processes().empty());
  // Starts at 7 so that the 0 checked below shows that the failed call cleared the id.
  AudioObjectID tap = 7;
  EXPECT_NE(services.audio->create_process_tap(CATapDescription{}, tap), noErr);
  EXPECT_EQ(tap, 0u);
  EXPECT_EQ(services.authorization->status(MediaType::video), authorization_authorized);
}

TEST(ChildProcess, ReportsExitStatusAndEndsOnRequest) {
  auto child = ChildProcess::launch("/bin/sh", {"-c", "echo out; exit 3"});
  ASSERT_TRUE(child);
  // The caller takes over the descriptor and closes it itself. The read returns 4 bytes: "out" and
  // the newline from echo.
  int fd = child->take_output();
  char buffer[16] = {};
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 4);
  ::close(fd);
  EXPECT_EQ(child->wait_until_exit(), 3);

  // The server holds SIGTERM blocked; its children start without that.
  sigset_t termination, previous;
  // A blocked signal stays blocked across fork and exec, so a child launched while SIGTERM is
  // blocked would not react to terminate() unless launch resets its mask. The test's own mask is
  // restored right after the launch.
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &termination, &previous);
  auto hanging = ChildProcess::launch("/bin/sh", {"-c", "sleep 30"});
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(hanging);
  auto start = std::chrono::steady_clock::now();
  hanging->terminate();
  // Death by a signal is reported as 128 plus its number, as a shell does: SIGTERM is 15, so 143.
  // The time limit below tells this apart from the sleep ending by itself after 30 seconds.
  EXPECT_EQ(hanging->wait_until_exit(), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A program that does not exist makes launch itself return nothing, not a child that fails
  // later.
  EXPECT_FALSE(ChildProcess::launch("/nonexistent/program", {}));
}

TEST(HostClock, CountsNanosecondsForward) {
  std::uint64_t first = host_time_ns();
  std::this_thread::sleep_for(5ms);
  std::uint64_t second = host_time_ns();
  // A sleep lasts at least the time asked for, so 5 ms must show as 5000000 or more. The values
  // are unsigned: a clock running backwards would wrap to a huge difference and fail the upper
  // bound, which is otherwise wide enough for a busy machine.
  EXPECT_GE(second - first, 5000000u);
  EXPECT_LT(second - first, 5000000000u);
}

TEST(ProcessWatch, ReportsAnExitedProcess) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(probe_process(child), ProcessProbe::alive);
  auto queue = make_serial_queue("test.watch");
  DispatchSemaphore exited;
  auto watch = watch_process_exit(child, *queue, [&] { exited.signal(); });
  // Nothing may be reported while the child is still paused.
  EXPECT_FALSE(exited.wait_for(50ms));
  ::kill(child, SIGKILL);
  // The exit is reported before waitpid has collected the child, so the watch does not depend on
  // its parent doing so.
  EXPECT_TRUE(exited.wait_for(5s));
  ::waitpid(child, nullptr, 0);
  // An exited child keeps its pid until it is waited for, so this check comes after waitpid.
  EXPECT_EQ(probe_process(child), ProcessProbe::gone);

  DispatchSemaphore already_gone;
  // Watching a process that has already gone still calls back, so a caller that starts late does
  // not wait forever.
  auto late = watch_process_exit(child, *queue, [&] { already_gone.signal(); });
  EXPECT_TRUE(already_gone.wait_for(5s));
}

}  // namespace
}  // namespace qmaudio
