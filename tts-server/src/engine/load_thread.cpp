/*
 * Passes one task at a time from blocked callers to a dedicated thread; the mutex guards the slot
 * and the stop flag, and is released while a task executes.
 */
#include "tts-server/src/engine/load_thread.h"

#include <exception>

namespace qmtts {

LoadThread::LoadThread() : thread_([this] { serve(); }) {}

LoadThread::~LoadThread() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void LoadThread::run(const std::function<void()>& task) {
    std::exception_ptr thrown;
    // Catches here because an exception leaving the thread's function would end the process; the
    // waiting caller rethrows it.
    const std::function<void()> guarded = [&] {
        try {
            task();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return task_ == nullptr; });
    // Only the address is stored; it stays valid because run does not return until serve has
    // cleared it.
    task_ = &guarded;
    changed_.notify_all();
    changed_.wait(lock, [&] { return task_ != &guarded; });
    lock.unlock();
    if (thrown) std::rethrow_exception(thrown);
}

void LoadThread::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || task_ != nullptr; });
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
