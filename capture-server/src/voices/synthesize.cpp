/*
 * Speaks text into a WAV file through the system synthesiser and lists the installed voices. run()
 * starts the synthesis on a background queue; take_buffer() converts each buffer with int16Mono()
 * and appends it to a partial file, while run() waits on a semaphore up to the time limit. Both
 * sides share a SynthesisState whose stopped flag ends the use of the file. Only after a complete
 * synthesis does run() commit the file with its real header. voicesInNewProcess() gets the list
 * from a child process, read on a queue under a time limit of its own.
 */
#include "capture-server/src/voices/synthesize.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unistd.h>

#include "capture-server/src/files/mono_wav.h"
#include "capture-server/src/files/partial_file.h"
#include "capture-server/src/json/json_reader.h"
#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/process.h"

namespace qmaudio::Synthesize {

namespace {

constexpr auto kListingTimeout = std::chrono::seconds(10);
// The provisional header's rate until the synthesiser has told its own.
constexpr std::uint32_t kProvisionalRate = 22050;
// An exclusive bound: mono 16-bit audio takes rate * 2 bytes per second, which fits the header's
// 32-bit field only below 2^31.
constexpr std::int64_t kMaxHeaderRate = std::int64_t{1} << 31;

// Identifier prefixes of the system's novelty voice families.
constexpr std::array<std::string_view, 2> kNoveltyPrefixes{"com.apple.eloquence.", "com.apple.speech.synthesis.voice."};

std::string quality_word(int quality) {
  if (quality == 3) return "premium";
  if (quality == 2) return "enhanced";
  return "default";
}

// Either sign is enough: the trait reported by the system or a known identifier prefix.
bool is_novelty(const SpeechVoice& voice) {
  if ((voice.traits & kSpeechVoiceTraitNovelty) != 0) return true;
  for (std::string_view prefix : kNoveltyPrefixes)
    if (voice.identifier.starts_with(prefix)) return true;
  return false;
}

// Used by voices() to hide these voices and by run() to refuse them, so that an unlisted voice
// cannot be reached by its identifier.
bool is_personal(const SpeechVoice& voice) { return (voice.traits & kSpeechVoiceTraitPersonal) != 0; }

// System-voice syntheses run one at a time in the process.
std::mutex& synthesis_lock() {
  static std::mutex lock;
  return lock;
}

// What the synthesiser's callback and the waiting caller share; it outlives a call that
// timed out while the synthesiser still hands over buffers.
struct SynthesisState {
  // Guards the fields below except the semaphore. The descriptor is borrowed from run()'s partial
  // file and may be used only while stopped is false.
  std::mutex lock;
  int fd = -1;
  std::int64_t total = 0;
  std::int64_t sampleRate = 0;
  bool stopped = false;
  bool failed = false;
  DispatchSemaphore finished;
};

// Runs on the synthesiser's side for each buffer. The lock is held across the file write, so once
// run() has set stopped under the same lock, no write is in progress or can follow.
void take_buffer(SynthesisState& state, const SpeechBuffer& buffer) {
  std::lock_guard guard(state.lock);
  if (state.stopped || !buffer.pcm) return;
  // An empty buffer marks the end. It is handled before the failed check, so that a synthesis that
  // went wrong earlier still wakes run() instead of using up the whole time limit.
  if (buffer.frameLength == 0) {
    state.stopped = true;
    state.finished.signal();
    return;
  }
  const auto rate = static_cast<std::int64_t>(buffer.sampleRate);
  if (state.sampleRate == 0) state.sampleRate = rate;
  if (state.failed) return;
  // One header describes the whole file, so a change of rate midway cannot be stored.
  if (rate != state.sampleRate) {
    state.failed = true;
    return;
  }
  auto bytes = int16Mono(buffer);
  if (!bytes || !writeAll(state.fd, *bytes)) {
    state.failed = true;
    return;
  }
  // Counts frames only after they were written in full; the data size in the final header comes
  // from this.
  state.total += buffer.frameLength;
}

}  // namespace

// For example, 33075 frames at 22050 Hz give 1500 ms.
std::int64_t Result::durationMs() const {
  if (sampleRate <= 0) return 0;
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1000.0 / static_cast<double>(sampleRate)));
}

JsonArray voices(const ISpeechService& speech) {
  JsonArray records;
  for (const SpeechVoice& voice : speech.speech_voices()) {
    if (is_personal(voice)) continue;
    JsonObject record;
    record["id"] = voice.identifier;
    record["name"] = voice.name;
    record["language"] = voice.language;
    record["quality"] = quality_word(voice.quality);
    record["novelty"] = is_novelty(voice);
    records.emplace_back(std::move(record));
  }
  return records;
}

std::optional<JsonArray> voicesInNewProcess(const std::string& executable) {
  auto child = ChildProcess::launch(executable, {"voices"});
  if (!child) return std::nullopt;

  // Shared with the reader so that it survives a time-out here. It needs no lock: bytes is read
  // only after done was signalled, and the reader does not touch it after that.
  struct Listing {
    int fd = -1;
    std::string bytes;
    DispatchSemaphore done;
  };
  auto listing = std::make_shared<Listing>();
  listing->fd = child->take_output();
  // Reading on a queue drains the pipe while the child runs, so a long listing cannot block it,
  // and lets the caller give up on time. The reader owns the descriptor and closes it.
  global_queue(QualityOfService::default_level).async([listing] {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(listing->fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of output and a read error both end the loop; a listing cut short is left to the exit
      // status and the JSON parser.
      if (n <= 0) break;
      listing->bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(listing->fd);
    listing->done.signal();
  });
  if (!listing->done.wait_for(kListingTimeout)) {
    child->terminate();
    return std::nullopt;
  }
  if (child->wait_until_exit() != 0) return std::nullopt;

  auto document = read_json_object(listing->bytes);
  if (!document) return std::nullopt;
  const JsonValue* list = find_member(*document, "voices");
  if (!list || !list->as_array()) return std::nullopt;
  // One entry that is no object rejects the whole list. An empty array is a valid result and
  // differs from nothing.
  for (const JsonValue& entry : *list->as_array())
    if (!entry.as_object()) return std::nullopt;
  return *list->as_array();
}

float avRate(const ISpeechService& speech, double speed) {
  const double value = std::isfinite(speed) ? std::clamp(speed, 0.5, 2.0) : 1.0;
  // Starting at 1 ensures a lower neighbour, and the loop stops at the last point. Speed 0.5 stays
  // in the first segment and yields its lower rate, 0.0.
  std::size_t i = 1;
  while (i + 1 < measuredPace.size() && measuredPace[i].speed < value) ++i;
  const PacePoint& low = measuredPace[i - 1];
  const PacePoint& high = measuredPace[i];
  const double rate = low.rate + (value - low.speed) * (high.rate - low.rate) / (high.speed - low.speed);
  return std::clamp(static_cast<float>(rate), speech.minimum_speech_rate(), speech.maximum_speech_rate());
}

std::variant<Result, Failure> run(ISpeechService& speech, const std::string& text, const std::string& voiceId,
                                  double rate, const std::string& output, double timeout) {
  // Checked before the lock, so an unknown voice is reported without waiting for another
  // synthesis.
  auto voice = speech.voice_with_identifier(voiceId);
  if (!voice || is_personal(*voice)) return Failure::voiceNotFound;

  // Held until return, including the wait for the synthesiser. Time spent queuing for this lock
  // does not count against the timeout.
  std::lock_guard one_at_a_time(synthesis_lock());
  auto file = PartialFile::create(output);
  if (!file) return Failure::failed;
  // Reserves the 44 bytes before the samples; the length and rate are not known yet.
  if (!writeAll(file->fd(), header(0, kProvisionalRate))) return Failure::failed;

  SpeechUtterance utterance{text, *voice, avRate(speech, rate)};
  auto state = std::make_shared<SynthesisState>();
  state->fd = file->fd();
  std::shared_ptr<ISpeechSynthesizer> synthesizer = speech.make_synthesizer();
  // The closure holds the synthesiser and the state by shared pointer, so both stay alive if this
  // call returns first.
  global_queue(QualityOfService::user_initiated).async([synthesizer, utterance, state] {
    synthesizer->write_utterance(utterance, [state](const SpeechBuffer& buffer) { take_buffer(*state, buffer); });
  });

  const bool finished =
      state->finished.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout)));
  std::int64_t total = 0;
  std::int64_t sampleRate = 0;
  bool failed = false;
  {
    // Has to happen before the partial file is destroyed on any return below, because
    // take_buffer() writes to its descriptor. The totals are copied under the same lock and are
    // final from here on.
    std::lock_guard guard(state->lock);
    state->stopped = true;  // buffers still on their way are dropped
    total = state->total;
    sampleRate = state->sampleRate;
    failed = state->failed;
  }
  if (!finished) {
    synthesizer->stop_speaking();
    return Failure::failed;
  }
  // The size is checked in 64 bits before it is narrowed to the header's 32-bit field. Silence of
  // zero frames counts as a failure too.
  if (failed || total <= 0 || sampleRate <= 0 || sampleRate >= kMaxHeaderRate ||
      static_cast<std::uint64_t>(total) * 2 >= kWavDataLimit)
    return Failure::failed;
  if (!file->commit(header(static_cast<std::uint32_t>(total * 2), static_cast<std::uint32_t>(sampleRate))))
    return Failure::failed;
  return Result{total, sampleRate};
}

// Takes every stride-th sample: interleaved stereo with stride 2 reads samples 0, 2, 4 and so on.
// A stride of 0 counts as 1.
std::optional<std::vector<std::uint8_t>> int16Mono(const SpeechBuffer& buffer) {
  const std::size_t frames = buffer.frameLength;
  const std::size_t stride = std::max<std::size_t>(buffer.stride, 1);
  std::vector<std::uint8_t> bytes(frames * 2);
  // Samples are stored as they lie in memory: WAV data is little-endian.
  static_assert(std::endian::native == std::endian::little);
  // Copied bytewise, since the target is a byte buffer and not an array of 16-bit values.
  auto put = [&](std::size_t i, std::int16_t value) { std::memcpy(bytes.data() + 2 * i, &value, sizeof value); };
  // Channel 0 sample by sample; a compile-time stride of 1 (the usual planar buffer)
  // lets the compiler vectorise the loop.
  auto convert = [&](auto step, const auto* samples, auto to_int16) {
    for (std::size_t i = 0; i < frames; ++i) put(i, to_int16(samples[i * step]));
  };
  auto each = [&](const auto* samples, auto to_int16) {
    if (stride == 1) convert(std::integral_constant<std::size_t, 1>{}, samples, to_int16);
    else convert(stride, samples, to_int16);
  };
  if (buffer.format == SpeechSampleFormat::float32 && buffer.floatChannelData != nullptr) {
    each(buffer.floatChannelData, [](float sample) {
      // Limiting comes before the scaling, as converting an out-of-range float to an integer is
      // undefined. The scale is symmetric and truncates towards zero: -1.0 becomes -32767 and 0.5
      // becomes 16383.
      const float limited = sample >= 1.0f ? 1.0f : std::max(sample, -1.0f);
      // A NaN carries no sound: silence, never a full-scale click.
      return static_cast<std::int16_t>((sample == sample ? limited : 0.0f) * 32767.0f);
    });
    return bytes;
  }
  if (buffer.format == SpeechSampleFormat::int16 && buffer.int16ChannelData != nullptr) {
    each(buffer.int16ChannelData, [](std::int16_t sample) { return sample; });
    return bytes;
  }
  return std::nullopt;
}

std::array<std::uint8_t, 44> header(std::uint32_t dataBytes, std::uint32_t rate) {
  return mono16_wav_header(dataBytes, rate);
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) { return write_all(fd, bytes); }

}  // namespace qmaudio::Synthesize
