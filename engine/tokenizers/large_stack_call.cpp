/*
 * Starts a POSIX thread with the requested stack size and joins it, passing the function in and
 * any exception out through a record on the caller's stack.
 */
#include "engine/tokenizers/large_stack_call.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace engine::tokenizers {
namespace {

struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* run_job(void* arg) {
    Job* job = static_cast<Job*>(arg);
    try {
        (*job->fn)();
    } catch (...) {
        // An exception leaving a thread's start function would end the process, so it is kept for
        // the rethrow after the join.
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void call_with_large_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        throw std::runtime_error("failed to prepare a large-stack thread");
    }
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    // May live in this frame because the join below outlasts the thread's use of it.
    Job job{&fn, nullptr};
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, run_job, &job);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        throw std::runtime_error("failed to start a thread with a " + std::to_string(stack_bytes >> 20) +
                                 " MiB stack: " + std::strerror(rc));
    }
    pthread_join(thread, nullptr);
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

}  // namespace engine::tokenizers
