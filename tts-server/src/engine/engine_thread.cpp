/*
 * Hands callers' tasks to a single worker through a one-pointer slot: run fills it, serve executes
 * what it points at and empties it, and a shared condition variable announces each change.
 */
#include "tts-server/src/engine/engine_thread.h"

#include <exception>

namespace qmtts {

EngineThread::EngineThread() : thread_([this] { serve(); }) {}

EngineThread::~EngineThread() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void EngineThread::run(const std::function<void()>& task) {
    std::exception_ptr thrown;
    const std::function<void()> guarded = [&] {
        try {
            task();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return task_ == nullptr; });
    task_ = &guarded;
    changed_.notify_all();
    // Compares with this call's own address, not null: another caller may refill the emptied slot
    // before this one wakes.
    changed_.wait(lock, [&] { return task_ != &guarded; });
    lock.unlock();
    if (thrown) std::rethrow_exception(thrown);
}

void EngineThread::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || task_ != nullptr; });
        // The slot is empty here only when stopping, so a task already posted still runs first.
        if (task_ == nullptr) return;
        const std::function<void()>* task = task_;
        lock.unlock();
        (*task)();
        lock.lock();
        task_ = nullptr;
        changed_.notify_all();
    }
}

}  // namespace qmtts
