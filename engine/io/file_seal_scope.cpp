/*
 * Queues files in the calling thread's innermost scope, or seals them at once when there is none,
 * through a thread-local chain of scopes.
 */
#include "engine/io/file_seal_scope.h"

#include <utility>

namespace engine::io {

namespace {

thread_local FileSealScope* t_innermost_scope = nullptr;

}  // namespace

FileSealScope::FileSealScope() : outer_(t_innermost_scope) {
    t_innermost_scope = this;
}

FileSealScope::~FileSealScope() {
    // Scopes must end in reverse order on their own thread, or this restores the wrong one.
    t_innermost_scope = outer_;
}

std::vector<std::weak_ptr<const OpenFile>> FileSealScope::take() {
    return std::exchange(files_, {});
}

void seal_when_loaded(const std::shared_ptr<const OpenFile>& file) {
    if (t_innermost_scope != nullptr) {
        t_innermost_scope->files_.push_back(file);
        return;
    }
    file->seal();
}

void seal_all(const std::vector<std::weak_ptr<const OpenFile>>& files) {
    for (const std::weak_ptr<const OpenFile>& held : files) {
        if (const std::shared_ptr<const OpenFile> file = held.lock()) file->seal();
    }
}

}  // namespace engine::io
