// The decoding of chunk probabilities into offline segments and streaming events.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/audio/channel_layout.h"
#include "engine/models/vad/silero/silero_vad_runtime.h"
#include "engine/models/vad/silero/silero_vad_timing.h"

namespace engine::models::silero_vad {
namespace {

// Milliseconds at `rate` samples per second. In 64 bits: large option values must not wrap.
std::int64_t samples_for_ms(std::int32_t rate, std::int32_t ms) {
    // Multiplying before dividing keeps the precision: 30 ms at 16000 gives 480, and 10 ms at
    // 22050 gives 220 after truncating 220.5.
    return static_cast<std::int64_t>(rate) * static_cast<std::int64_t>(ms) / 1000;
}

// A float product truncated toward zero, saturating at the 64-bit limits (NaN gives 0).
std::int64_t saturating_i64(float value) {
    // NaN fails both range tests below, and casting it to an integer would be undefined.
    if (std::isnan(value)) return 0;
    // The literal is 2^63, one past the largest 64-bit value, so equality must saturate too.
    if (value >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    // The builtin returns true on overflow and leaves a wrapped value in result, which must then
    // not be used.
    if (__builtin_sub_overflow(a, b, &result)) {
        // Subtracting a positive number can only overflow downwards, a negative one only upwards,
        // so the sign of b picks the limit.
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

float negative_threshold(const SileroVADConfig& config) {
    // A negative option asks for a derived value: threshold 0.5 gives 0.35, while 0.1 is held at
    // the floor of 0.01. The gap between both thresholds keeps a wavering probability from
    // toggling speech on and off.
    return config.neg_threshold >= 0.0f ? config.neg_threshold : std::max(config.threshold - 0.15f, 0.01f);
}

// A window of 512 samples per probability.
constexpr std::int64_t kWindow = kSileroChunkSamples;

// A pause inside running speech that was long enough to serve as a split point if the segment
// later exceeds the maximum length.
struct PossibleEnd {
    std::int64_t silence_start = 0;
    std::int64_t silence_length = 0;
};

}  // namespace

SileroSampleLimits silero_sample_limits(const SileroVADConfig& config, std::int32_t sample_rate) {
    SileroSampleLimits limits;
    limits.pad = samples_for_ms(sample_rate, config.speech_pad_ms);
    limits.min_speech = samples_for_ms(sample_rate, config.min_speech_duration_ms);
    limits.min_silence = samples_for_ms(sample_rate, config.min_silence_duration_ms);
    limits.min_silence_at_max = samples_for_ms(sample_rate, config.min_silence_at_max_speech_ms);
    // Both pads and one window are taken off because the length test fires only once the limit is
    // passed, up to a window late. At 16 kHz, 30 s with a 30 ms pad gives 480000 - 960 - 512 =
    // 478528. An infinite duration saturates and so never forces a split.
    limits.max_speech = saturating_sub(
        saturating_sub(saturating_i64(config.max_speech_duration_s * static_cast<float>(sample_rate)), 2 * limits.pad),
        kWindow);
    limits.neg_threshold = negative_threshold(config);
    return limits;
}

// Works in two passes: the loop finds unpadded segments in window steps, then the padding is added
// with all neighbours known. Padding inside the loop would distort the length and silence tests.
std::vector<SileroSpeechTimestamp> SileroRuntime::decode_speech_timestamps(const std::vector<float>& probabilities,
                                                                          std::int64_t audio_length,
                                                                          std::int32_t sample_rate,
                                                                          const SileroVADConfig& config) const {
    std::vector<SileroSpeechTimestamp> speeches;
    if (probabilities.empty()) return speeches;

    const SileroSampleLimits limits = silero_sample_limits(config, sample_rate);
    const std::int64_t pad = limits.pad;
    const std::int64_t min_speech = limits.min_speech;
    const std::int64_t min_silence = limits.min_silence;
    const std::int64_t min_silence_at_max = limits.min_silence_at_max;
    const std::int64_t max_speech = limits.max_speech;
    const float neg = limits.neg_threshold;

    bool triggered = false;
    std::int64_t start = 0;
    std::int64_t pending_end = 0;  // 0: no silence pending
    std::int64_t previous_end = 0;
    std::int64_t next_start = 0;
    std::vector<PossibleEnd> possible_ends;
    // Goes back to waiting for speech; the split bookkeeping must go too, or a later segment could
    // be cut at an old pause.
    const auto clear = [&] {
        triggered = false;
        start = pending_end = previous_end = next_start = 0;
        possible_ends.clear();
    };
    // After a split the segment goes on from `from`.
    const auto restart_at = [&](std::int64_t from) {
        // Unlike clear, this leaves triggered set, so the rest of the current window is judged as
        // part of the new segment.
        start = from;
        pending_end = previous_end = next_start = 0;
        possible_ends.clear();
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float x = probabilities[i];
        const std::int64_t cur = static_cast<std::int64_t>(i) * kWindow;

        if (x >= config.threshold && pending_end != 0) {
            // Speech has resumed, so the pause length is now final. Silence from 5120 to speech at
            // 7168 is 2048 samples, which is recorded when the limit is 1568 (98 ms at 16 kHz).
            if (cur - pending_end > min_silence_at_max) possible_ends.push_back({pending_end, cur - pending_end});
            pending_end = 0;
            // A restart point older than the latest split candidate is stale, so this window
            // replaces it. While no candidate exists both are 0 and nothing is stored.
            if (next_start < previous_end) next_start = cur;
        }
        if (!triggered) {
            if (x >= config.threshold) {
                triggered = true;
                start = cur;
            }
            continue;
        }

        // Tested before the silence check, so an overlong segment is split even when the current
        // window is itself silent. Pieces made by a split are not held to min_speech.
        if (cur - start > max_speech) {
            if (config.use_max_poss_sil_at_max_speech && !possible_ends.empty()) {
                // The longest pause; the earliest among equals.
                const PossibleEnd best = *std::max_element(
                    possible_ends.begin(), possible_ends.end(),
                    [](const PossibleEnd& a, const PossibleEnd& b) { return a.silence_length < b.silence_length; });
                // The pause itself belongs to neither piece: this one ends where it begins and the
                // next starts where it ends.
                speeches.push_back({start, best.silence_start});
                if (best.silence_length >= cur) {
                    clear();
                    continue;
                }
                restart_at(best.silence_start + best.silence_length);
            } else if (previous_end == 0) {
                // With no usable pause the cut falls at the current window, which is then skipped.
                // If the next window is speech, the gap is 512 samples, and a pad of 480 closes it
                // below with 256 on each side.
                speeches.push_back({start, cur});
                clear();
                continue;
            } else {
                speeches.push_back({start, previous_end});
                // Speech has not resumed since the candidate pause began, so there is nowhere to
                // restart yet and the loop waits for a new onset.
                if (next_start < previous_end) {
                    clear();
                    continue;
                }
                restart_at(next_start);
            }
        }

        if (x < neg) {
            // Zero can stand for no pending silence because the window at 0 can at most start
            // speech; the earliest silent window begins at 512. Values between the two thresholds
            // leave a running pause untouched.
            if (pending_end == 0) pending_end = cur;
            // The pause is measured to the start of the current window. With 1600 required and
            // silence from 5120, the window at 6656 (1536) still waits and the one at 7168 (2048)
            // ends the segment.
            if (cur - pending_end < min_silence) {
                if (!config.use_max_poss_sil_at_max_speech && cur - pending_end > min_silence_at_max) {
                    // Remembers the pause while it is still running, so the length check can cut
                    // there even before speech resumes.
                    previous_end = pending_end;
                }
                continue;
            }
            // The trailing silence is not counted as speech. With a minimum of 4000 samples, 3584
            // is dropped and 4096 kept.
            if (pending_end - start > min_speech) speeches.push_back({start, pending_end});
            clear();
        }
    }
    // Speech still open at the end runs to the true signal length, not to the end of the
    // zero-padded last window.
    if (triggered && audio_length - start > min_speech) speeches.push_back({start, audio_length});

    if (speeches.empty()) return speeches;
    speeches.front().start = std::max<std::int64_t>(0, speeches.front().start - pad);
    for (std::size_t i = 0; i + 1 < speeches.size(); ++i) {
        SileroSpeechTimestamp& a = speeches[i];
        SileroSpeechTimestamp& b = speeches[i + 1];
        const std::int64_t gap = b.start - a.end;
        // Neighbours too close for two full pads share the gap, so they meet without overlapping.
        if (gap < 2 * pad) {
            a.end += gap / 2;
            b.start = std::max<std::int64_t>(0, b.start - gap / 2);
        } else {
            a.end = std::min(a.end + pad, audio_length);
            b.start = std::max<std::int64_t>(0, b.start - pad);
        }
    }
    speeches.back().end = std::min(speeches.back().end + pad, audio_length);
    return speeches;
}

runtime::TaskResult SileroRuntime::build_offline_result(const std::vector<float>& samples, std::int32_t sample_rate,
                                                        const SileroVADConfig& config) {
    const auto length = static_cast<std::int64_t>(samples.size());
    const std::vector<float> probabilities = audio_forward(samples, 1, length, sample_rate);
    runtime::TaskResult result;
    for (const SileroSpeechTimestamp& speech : decode_speech_timestamps(probabilities, length, sample_rate, config)) {
        // Offline segments carry a constant 1.0 here, not a window probability.
        result.segments.push_back({speech.start, speech.end, 1.0f, {}});
    }
    return result;
}

runtime::TaskResult SileroRuntime::run_offline(const runtime::AudioBuffer& audio, const SileroVADConfig& config) {
    const auto start = SileroClock::now();
    if (audio.sample_rate < 1) throw std::runtime_error("Silero VAD offline run requires a positive sample rate");
    if (audio.channels < 1) throw std::runtime_error("Silero VAD offline run requires a positive channel count");

    auto step = SileroClock::now();
    std::vector<float> mixed;
    if (audio.channels > 1) {
        mixed = audio::mixdown_interleaved_to_mono_average(audio.samples, audio.channels,
                                                           audio::MonoMixAccumulation::float_sum);
    }
    // Mono input is used in place; mixed is declared outside the branch so that this reference
    // outlives the mixdown.
    const std::vector<float>& mono = audio.channels > 1 ? mixed : audio.samples;
    log_elapsed_ms("silero_vad.offline.audio_prepare_ms", step);

    step = SileroClock::now();
    runtime::TaskResult result = build_offline_result(mono, audio.sample_rate, config);
    log_elapsed_ms("silero_vad.offline.infer_total_ms", step);
    log_elapsed_ms("silero_vad.offline.total_ms", start);
    return result;
}

runtime::StreamEvent SileroRuntime::build_stream_event(float probability, const SileroVADConfig& config,
                                                       std::int64_t chunk_start) {
    runtime::StreamEvent event;
    // Stream positions are in 16 kHz samples, hence 16 per millisecond: 100 ms is 1600.
    const std::int64_t pad16 = static_cast<std::int64_t>(config.speech_pad_ms) * 16;
    const std::int64_t silence16 = static_cast<std::int64_t>(config.min_silence_duration_ms) * 16;

    if (probability >= config.threshold) {
        pending_silence_end_ = 0;
        if (!triggered_) {
            triggered_ = true;
            // The start is padded when speech begins, since the event reports it at once and later
            // chunks cannot move it.
            speech_start_ = std::max<std::int64_t>(0, chunk_start - pad16);
            event.voice_activity.push_back({0, speech_start_, probability, std::nullopt});
        }
        return event;
    }
    // A probability between the thresholds neither ends speech nor cancels a pending silence.
    if (probability >= negative_threshold(config) || !triggered_) return event;

    const std::int64_t chunk_end = chunk_start + kSileroChunkSamples;
    if (pending_silence_end_ == 0) {
        // Silence is timed from chunk end to chunk end, which equals the offline timing. If the
        // first silent chunk starts at 5120, this holds 5632; with 1600 required, the chunk ending
        // at 7680 closes the segment, and a pad of 480 puts its end at 5600.
        pending_silence_end_ = chunk_end;
        if (silence16 > 0) return event;
    } else if (chunk_end - pending_silence_end_ < silence16) {
        return event;
    }
    // Speech ended at the first silent chunk's start, plus the padding.
    const std::int64_t end = pending_silence_end_ - kSileroChunkSamples + pad16;
    const std::int64_t start = speech_start_;
    triggered_ = false;
    pending_silence_end_ = 0;
    speech_start_ = 0;
    // Kept for finalize_stream. The maximum prevents a negative length, which a negative pad could
    // otherwise produce.
    finished_segments_.push_back({start, std::max(start, end)});
    event.voice_activity.push_back(
        {1, end, probability, runtime::SpeechSegment{start, std::max(start, end), probability, {}}});
    return event;
}

runtime::StreamEvent SileroRuntime::process_chunk(const runtime::AudioChunk& chunk, const SileroVADConfig& config) {
    const auto start = SileroClock::now();
    if (chunk.channels != 1) throw std::runtime_error("Silero VAD streaming currently requires mono audio");
    if (chunk.sample_rate < 1) throw std::runtime_error("Silero VAD streaming requires a positive sample rate");
    if (chunk.samples.size() != static_cast<std::size_t>(kSileroChunkSamples)) {
        throw std::runtime_error("Silero VAD streaming chunk must contain exactly 512 samples");
    }
    // Zero means no position is expected yet, so the first chunk may start anywhere. The checks
    // come before inference because that advances the recurrent state.
    if (next_expected_sample_ != 0 && chunk.start != next_expected_sample_) {
        throw std::runtime_error("Silero VAD streaming chunks must be contiguous");
    }
    float probability = 0.0f;
    infer_chunk_into(chunk.samples.data(), 1, chunk.sample_rate, &probability);

    const auto step = SileroClock::now();
    runtime::StreamEvent event = build_stream_event(probability, config, chunk.start);
    // Moved on only after inference and decoding, so a chunk that throws leaves the expected
    // position unchanged.
    next_expected_sample_ = chunk.start + kSileroChunkSamples;
    log_elapsed_ms("silero_vad.streaming.postprocess_ms", step);
    log_elapsed_ms("silero_vad.streaming.chunk.total_ms", start);
    return event;
}

runtime::TaskResult SileroRuntime::finalize_stream(const SileroVADConfig& config) const {
    const auto start = SileroClock::now();
    runtime::TaskResult result;
    for (const SileroSpeechTimestamp& speech : finished_segments_) {
        // Closed segments get the configured threshold as their score; the probability seen at
        // closing went out only with the event.
        result.segments.push_back({speech.start, speech.end, config.threshold, {}});
    }
    // Speech still open is reported up to the end of the last chunk. Its start already includes
    // the pad, which therefore counts towards the minimum. Nothing is changed here, so a repeated
    // call gives the same result.
    if (triggered_ &&
        next_expected_sample_ - speech_start_ > static_cast<std::int64_t>(config.min_speech_duration_ms) * 16) {
        result.segments.push_back({speech_start_, next_expected_sample_, config.threshold, {}});
    }
    log_elapsed_ms("silero_vad.streaming.finalize_ms", start);
    return result;
}

}  // namespace engine::models::silero_vad
