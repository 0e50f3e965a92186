/*
 * Gives C callers read access to the output of a run or a stream. The getters copy no text,
 * samples or bytes: they return pointers into the result, which end when it is freed. Lists are
 * read by asking for the count and then fetching entries by index. Out parameters are optional,
 * and on failure they are left unwritten, so callers must look at the status first.
 */
#include "engine/capi/vocalith_handles.h"

using namespace engine::capi;

namespace {

// Shared by the main and the named audio. Null targets are skipped, so a caller can ask for the
// sample rate alone. For an empty buffer the sample pointer may be null.
void write_audio(const rt::AudioBuffer& audio, const float** out_samples, std::size_t* out_frames,
                 int* out_sample_rate, int* out_channels) {
    if (out_samples != nullptr) *out_samples = audio.samples.data();
    if (out_frames != nullptr) *out_frames = audio.frame_count();
    if (out_sample_rate != nullptr) *out_sample_rate = audio.sample_rate;
    if (out_channels != nullptr) *out_channels = audio.channels;
}

// The result's artifacts as one list: the primary one first when present.
const rt::VoiceArtifact* artifact_at(const rt::TaskResult& result, std::size_t index) {
    // With a primary artifact and two in the list, index 0 is the primary, 1 and 2 are list
    // entries 0 and 1, and 3 gives null. Without a primary the index addresses the list directly.
    if (result.artifact) {
        if (index == 0) return &*result.artifact;
        // Can't wrap below zero, since index 0 has returned already.
        --index;
    }
    return index < result.artifacts.size() ? &result.artifacts[index] : nullptr;
}

}  // namespace

extern "C" {

// ---- Results ------------------------------------------------------------------------------

void vocalith_result_free(vocalith_result* result) {
    // A result can also sit inside another object, as the part of a stream event does. The owned
    // flag tells the two cases apart, because deleting a result that was not allocated by itself
    // would corrupt the heap.
    if (result != nullptr && result->owned) delete result;
}

vocalith_status vocalith_result_audio(const vocalith_result* result, const float** out_samples, size_t* out_frames,
                                      int* out_sample_rate, int* out_channels) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    // Missing audio is a normal outcome, for example for a task that yields text, so it has its
    // own status apart from a bad argument.
    if (!result->result.audio) return fail(VOCALITH_NOT_AVAILABLE, "result carries no audio output");
    write_audio(*result->result.audio, out_samples, out_frames, out_sample_rate, out_channels);
    return VOCALITH_OK;
}

vocalith_status vocalith_result_text(const vocalith_result* result, const char** out_text, const char** out_language) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    // A transcript that is present but empty still succeeds and gives empty strings; this status
    // is for a result with no transcript at all.
    if (!result->result.transcript) return fail(VOCALITH_NOT_AVAILABLE, "result carries no text output");
    if (out_text != nullptr) *out_text = result->result.transcript->text.c_str();
    if (out_language != nullptr) *out_language = result->result.transcript->language.c_str();
    return VOCALITH_OK;
}

// Null counts as zero, so a loop over the segments simply does not start. The other count
// functions treat null the same way.
size_t vocalith_result_segment_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.segments.size();
}

vocalith_status vocalith_result_segment(const vocalith_result* result, size_t index, int64_t* out_start,
                                        int64_t* out_end, float* out_score, const char** out_text) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.segments.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "segment index out of range");
    }
    // Start and end are passed on as stored, without unit conversion. The score comes from the
    // segment's confidence and the text from its label.
    const rt::SpeechSegment& segment = result->result.segments[index];
    if (out_start != nullptr) *out_start = segment.start;
    if (out_end != nullptr) *out_end = segment.end;
    if (out_score != nullptr) *out_score = segment.confidence;
    if (out_text != nullptr) *out_text = segment.label.c_str();
    return VOCALITH_OK;
}

size_t vocalith_result_speaker_turn_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.speaker_turns.size();
}

vocalith_status vocalith_result_speaker_turn(const vocalith_result* result, size_t index, int64_t* out_start,
                                             int64_t* out_end, const char** out_speaker, float* out_score,
                                             const char** out_text) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.speaker_turns.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "speaker turn index out of range");
    }
    // Speaker turns are a list of their own, so an index here has no tie to the segment or word
    // with the same index.
    const rt::SpeakerTurn& turn = result->result.speaker_turns[index];
    if (out_start != nullptr) *out_start = turn.start;
    if (out_end != nullptr) *out_end = turn.end;
    if (out_speaker != nullptr) *out_speaker = turn.speaker.c_str();
    if (out_score != nullptr) *out_score = turn.confidence;
    if (out_text != nullptr) *out_text = turn.text.c_str();
    return VOCALITH_OK;
}

size_t vocalith_result_word_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.words.size();
}

vocalith_status vocalith_result_word(const vocalith_result* result, size_t index, const char** out_text,
                                     int64_t* out_start, int64_t* out_end, float* out_score) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.words.size()) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "word index out of range");
    // The reference avoids a copy, and it also matters for correctness: the text pointer given out
    // below must lead into the result, not into a local that ends with this call.
    const rt::WordTiming& word = result->result.words[index];
    if (out_text != nullptr) *out_text = word.word.c_str();
    if (out_start != nullptr) *out_start = word.start;
    if (out_end != nullptr) *out_end = word.end;
    if (out_score != nullptr) *out_score = word.confidence;
    return VOCALITH_OK;
}

// Counts the named buffers alone; the main audio is fetched through vocalith_result_audio and is
// not included.
size_t vocalith_result_named_audio_count(const vocalith_result* result) {
    return result == nullptr ? 0 : result->result.named_audio.size();
}

vocalith_status vocalith_result_named_audio(const vocalith_result* result, size_t index, const char** out_name,
                                            const float** out_samples, size_t* out_frames, int* out_sample_rate,
                                            int* out_channels) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    if (index >= result->result.named_audio.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "named audio index out of range");
    }
    const rt::NamedAudioBuffer& named = result->result.named_audio[index];
    if (out_name != nullptr) *out_name = named.name.c_str();
    // The name and samples come from the same entry, so both pointers last as long as the result.
    write_audio(named.audio, out_samples, out_frames, out_sample_rate, out_channels);
    return VOCALITH_OK;
}

size_t vocalith_result_artifact_count(const vocalith_result* result) {
    if (result == nullptr) return 0;
    // Must agree with artifact_at: a primary and two list entries make 3, and indexes 0 to 2 are
    // then valid there.
    return (result->result.artifact ? 1 : 0) + result->result.artifacts.size();
}

vocalith_status vocalith_result_artifact(const vocalith_result* result, size_t index, int* out_kind,
                                         const char** out_id, const void** out_data, size_t* out_size) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    const rt::VoiceArtifact* artifact = artifact_at(result->result, index);
    if (artifact == nullptr) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact index out of range");
    const auto kind = static_cast<std::int32_t>(artifact->kind);
    // Kinds 0 to 7 are reported unchanged and everything else as 8, so 3 stays 3 while -1 and 12
    // both become 8. Callers thus see a value from 0 to 8 whatever the enum holds.
    if (out_kind != nullptr) *out_kind = kind >= 0 && kind <= 7 ? kind : 8;
    if (out_id != nullptr) *out_id = artifact->name.c_str();
    // Size is in bytes. An artifact without data has size 0, and its pointer may then be null, so
    // test the size and not the pointer.
    if (out_data != nullptr) *out_data = artifact->bytes.data();
    if (out_size != nullptr) *out_size = artifact->bytes.size();
    return VOCALITH_OK;
}

// Zero can mean a null result, an artifact index out of range or an artifact without entries. The
// index follows the same primary-first numbering as vocalith_result_artifact.
size_t vocalith_result_artifact_meta_count(const vocalith_result* result, size_t artifact_index) {
    if (result == nullptr) return 0;
    const rt::VoiceArtifact* artifact = artifact_at(result->result, artifact_index);
    return artifact == nullptr ? 0 : artifact->metadata.size();
}

vocalith_status vocalith_result_artifact_meta(const vocalith_result* result, size_t artifact_index,
                                              size_t entry_index, const char** out_key, const char** out_value) {
    if (result == nullptr) return fail(VOCALITH_INVALID_ARGUMENT, "result must be non-null");
    const rt::VoiceArtifact* artifact = artifact_at(result->result, artifact_index);
    if (artifact == nullptr) return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact index out of range");
    // Both indexes fail with the same status, and the message tells which one was wrong. This
    // check also keeps the advance below from running past the end.
    if (entry_index >= artifact->metadata.size()) {
        return fail(VOCALITH_INDEX_OUT_OF_RANGE, "artifact meta index out of range");
    }
    auto entry = artifact->metadata.begin();
    // Map iterators have no random access, so this steps from the start on each call. The index is
    // a position in the map's own order, which need not be the order in which entries were added.
    std::advance(entry, static_cast<std::ptrdiff_t>(entry_index));
    if (out_key != nullptr) *out_key = entry->first.c_str();
    if (out_value != nullptr) *out_value = entry->second.c_str();
    return VOCALITH_OK;
}

}  // extern "C"
