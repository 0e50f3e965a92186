/*
 * Refuses speech requests that have nothing to say, and cuts a long text into an ordered list of
 * requests that differ only in their text.
 */
#include "engine/runtime/task_request.h"

#include <stdexcept>

#include "engine/options/invalid_request_error.h"
#include "engine/text/blank_text.h"

namespace engine::runtime {

void require_text_to_speak(const std::optional<Transcript>& text, const std::string& requirement) {
    if (!text || text->text.empty()) throw InvalidRequestError(requirement);
    if (text::is_blank_text(text->text)) throw InvalidRequestError(requirement + ": the text holds only whitespace");
}

std::vector<TaskRequest> chunk_text_request(const TaskRequest& request, std::int64_t max_chars) {
    return chunk_text_request(request, max_chars, text::TextChunkMode::default_mode);
}

std::vector<TaskRequest> chunk_text_request(const TaskRequest& request, std::int64_t max_chars,
                                            text::TextChunkMode mode) {
    if (!request.text) {
        return {request};
    }
    std::vector<std::string> chunks = text::split_text_chunks(request.text->text, max_chars, mode);
    if (chunks.empty()) {
        return {request};
    }
    std::vector<TaskRequest> pieces;
    pieces.reserve(chunks.size());
    for (std::string& chunk : chunks) {
        TaskRequest& piece = pieces.emplace_back(request);
        // The copy made above already holds a text, so the optional can be dereferenced. A text
        // cut into 3 chunks gives 3 requests, each with its own copy of the audio, voice and
        // options.
        piece.text->text = std::move(chunk);
    }
    return pieces;
}

}  // namespace engine::runtime
