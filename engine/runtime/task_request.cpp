#include "engine/runtime/task_request.h"

namespace engine::runtime {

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
        piece.text->text = std::move(chunk);
    }
    return pieces;
}

}  // namespace engine::runtime
