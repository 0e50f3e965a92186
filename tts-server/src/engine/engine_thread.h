#pragma once

// The one thread on which the facade's loads and syntheses run, for the facade's whole life.
//
// The allocator gives every thread that allocates an arena of its own, and of such an arena it
// returns the free top only once the top exceeds a threshold that a model's large blocks raise;
// no trim returns it. A load or a synthesis run on whichever HTTP worker took the request would
// leave what it freed in that worker's arena, so request after request the remainders would add
// up, one for each of the workers (a Chatterbox synthesis leaves a few hundred megabytes). On one
// thread they stay in one arena, which every request reuses.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "engine/core/sized_thread.h"

namespace qmtts {

class EngineThread {
public:
    EngineThread();
    // Ends the thread once the task under way, if any, is done.
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Runs the task on the thread and waits for it; what it throws is thrown here. Tasks from
    // several callers run one after another.
    void run(const std::function<void()>& task);

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* task_ = nullptr;  // the task waiting or under way
    bool stopping_ = false;
    engine::core::SizedThread thread_;  // last: started once the rest is ready
};

}  // namespace qmtts
