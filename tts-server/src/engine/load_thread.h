#pragma once

// The one thread on which the facade's loads run, for the facade's whole life.
//
// The allocator gives every thread that allocates an arena of its own, and of such an arena it
// returns the free top only once the top exceeds a threshold that a model's large blocks raise;
// no trim returns it. A load run on whichever HTTP worker took the request would leave what it
// freed in that worker's arena, so load after load the remainders would add up, one for each
// of the workers. On one thread they stay in one arena, which every load reuses.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qmtts {

class LoadThread {
public:
    LoadThread();
    // Ends the thread once the task under way, if any, is done.
    ~LoadThread();
    LoadThread(const LoadThread&) = delete;
    LoadThread& operator=(const LoadThread&) = delete;

    // Runs the task on the thread and waits for it; what it throws is thrown here. Tasks from
    // several callers run one after another.
    void run(const std::function<void()>& task);

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* task_ = nullptr;  // the task waiting or under way
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qmtts
